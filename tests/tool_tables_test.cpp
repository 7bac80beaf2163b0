// The tables a person reads that tarnix.hpp does not hold: emergency codes, the error
// register, NMT names; a C result explained for its call, and an error code as its C result.
#include <gtest/gtest.h>

#include "canopen.h"
#include "results.h"
#include "tarnix.hpp"

namespace tarnix::tool {
namespace {

// The rows hold codes with a text of their own and codes that fall back to their class. 0x8110 has
// its own text, while its neighbour 0x8111 gets only "communication"; 0x8250 is named, while
// 0x82AA falls to "protocol error". A class can be narrow: 0x1000 is a generic error, but 0x1100
// is unknown.
TEST(EmcyCodes, NameExactCodesFirstThenTheirClass) {
  struct Row {
    uint16_t code;
    const char *meaning;
  };
  const Row rows[] = {
      {0x0000, "error reset or no error"},
      {0x8130, "life guard error or heartbeat error"},
      {0x8110, "CAN overrun (objects lost)"},
      {0x8111, "communication"},
      {0x8250, "RPDO timeout"},
      {0x82AA, "protocol error"},
      {0x8F00, "monitoring"},
      {0x1000, "generic error"},
      {0x2310, "current, device output side"},
      {0x2400, "current"},
      {0x3210, "voltage inside the device"},
      {0x4210, "device temperature"},
      {0x5030, "device hardware"},
      {0x6100, "internal software"},
      {0x6400, "device software"},
      {0x7000, "additional modules"},
      {0x9000, "external error"},
      {0xF001, "additional functions"},
      {0xFF10, "device specific"},
      {0x1100, "unknown error code"},
      {0xA000, "unknown error code"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(emcy_code_meaning(row.code), row.meaning);
  }
}

// Set bits are joined with a comma and a space, from bit 0 up. 0xA4 is 1010 0100 in binary, so
// bits 2, 5 and 7 give voltage, device profile and manufacturer.
TEST(ErrorRegister, ListsItsBitsLowestFirst) {
  EXPECT_EQ(error_register_bits(0x00), "none");
  EXPECT_EQ(error_register_bits(0x01), "generic");
  EXPECT_EQ(error_register_bits(0x11), "generic, communication");
  EXPECT_EQ(error_register_bits(0xA4), "voltage, device profile, manufacturer");
}

TEST(Nmt, NamesStatesAndCommands) {
  EXPECT_EQ(nmt_state_name(0x00), "boot-up");
  EXPECT_EQ(nmt_state_name(0x04), "stopped");
  EXPECT_EQ(nmt_state_name(0x05), "operational");
  EXPECT_EQ(nmt_state_name(0x7F), "pre-operational");
  EXPECT_EQ(nmt_state_name(0x06), "unknown state");
  struct Row {
    const char *name;
    uint8_t command;
  };
  // Two names lead to 128: the short command word and the name of the state it leads to.
  const Row rows[] = {{"start", 1},   {"stop", 2},        {"preop", 128},
                      {"reset", 129}, {"resetcomm", 130}, {"pre-operational", 128}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(nmt_command(row.name), row.command);
  }
  // A word that is no command gives no value at all, so it cannot be mistaken for a command
  // number.
  EXPECT_EQ(nmt_command("go"), std::nullopt);
  EXPECT_EQ(nmt_command_name(130), "resetcomm");
  EXPECT_EQ(nmt_command_name(3), "unknown");
}

// A number can be a C result or a module error, and `codes` narrows down which. 3 is in
// `read_sdo`, so both readings are given; it is not in `add_node`, so only the module's reading is
// left there. `module` is true wherever the module's reading is possible.
TEST(ExplainResult, SaysBothNamesWhenANumberIsAmbiguousForTheCall) {
  const int read_sdo[] = {RES_DATA_LENGTH, RES_NODE_ID, RES_TIMEOUT};
  const int add_node[] = {RES_NODE_ID, RES_TIMEOUT};
  struct Row {
    const char *name;
    int result;
    // Only a view of the arrays above, which must outlive the rows.
    std::span<const int> codes;
    const char *text;
    bool module;
  };
  const Row rows[] = {
      {"ok", RES_OK, read_sdo, "RES_OK (0)", false},
      {"timeout", RES_TIMEOUT, read_sdo, "RES_TIMEOUT (21)", false},
      {"module number only", 4, read_sdo, "module error 04 node not in node list (4)", true},
      {"ambiguous", 3, read_sdo, "RES_DATA_LENGTH (3), or module error 03 link not configured",
       true},
      {"not a code of this call", 3, add_node, "module error 03 link not configured (3)", true},
      {"unnamed module number", 77, add_node, "module error 77 (77)", true},
      {"RES_NODE_ID is no module name", RES_NODE_ID, add_node, "RES_NODE_ID (9)", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const ResultMeaning meaning = explain_result(row.result, row.codes);
    EXPECT_EQ(meaning.text, row.text);
    EXPECT_EQ(meaning.module_error, row.module);
  }
}

// An empty code and two errors of the C++ side, nothing_delivered and wrong_size, all give RES_OK.
// A module error gives its own number, and a code of a foreign category, such as
// not_enough_memory, gives -1.
TEST(CResult, IsTheNumberTheCCallReturned) {
  struct Row {
    std::error_code code;
    int result;
  };
  const Row rows[] = {
      {{}, RES_OK},
      {make_error_code(errc::timeout), RES_TIMEOUT},
      {make_error_code(errc::no_message), RES_NO_MESSAGE},
      {module_error(0), 0},
      {module_error(4), 4},
      {module_error(176), 176},
      {make_error_code(errc::nothing_delivered), RES_OK},
      {make_error_code(errc::wrong_size), RES_OK},
      {std::make_error_code(std::errc::not_enough_memory), -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.code.message());
    EXPECT_EQ(c_result(row.code), row.result);
  }
}

}  // namespace
}  // namespace tarnix::tool
