// The tables a person reads: SDO abort codes, emergency codes, NMT names, result and module
// numbers.
#include <gtest/gtest.h>

#include "canopen.h"
#include "results.h"
#include "tarnix.h"

namespace tarnix::tool {
namespace {

TEST(AbortCodes, NameTheCodesTheNodesSend) {
  struct Row {
    uint32_t code;
    const char *meaning;
  };
  const Row rows[] = {
      {0x06020000, "object does not exist in the object dictionary"},
      {0x06090011, "sub-index does not exist"},
      {0x06010002, "attempt to write a read-only object"},
      {0x06010001, "attempt to read a write-only object"},
      {0x06070010, "data type does not match, length of service parameter does not match"},
      {0x05030000, "toggle bit not alternated"},
      {0x08000024, "no data available"},
      {0x06090012, "unknown abort code"},
      {0, "unknown abort code"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(abort_code_meaning(row.code), row.meaning);
  }
}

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
  const Row rows[] = {{"start", 1},   {"stop", 2},        {"preop", 128},
                      {"reset", 129}, {"resetcomm", 130}, {"pre-operational", 128}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(nmt_command(row.name), row.command);
  }
  EXPECT_EQ(nmt_command("go"), std::nullopt);
  EXPECT_EQ(nmt_command_name(130), "resetcomm");
  EXPECT_EQ(nmt_command_name(3), "unknown");
}

TEST(ModuleNumbers, FollowTheModulesTable) {
  EXPECT_EQ(module_error_name(0), "scan finished");
  EXPECT_EQ(module_error_name(4), "node not in node list");
  EXPECT_EQ(module_error_name(8), "EEPROM error");
  EXPECT_EQ(module_error_name(9), std::nullopt);
  EXPECT_EQ(module_event_name(1), "node guarding lost");
  EXPECT_EQ(module_event_name(2), "node boot-up");
  EXPECT_EQ(module_event_name(4), "SYNC overrun");
  EXPECT_EQ(module_event_name(0), std::nullopt);
  EXPECT_EQ(res_name(21), "RES_TIMEOUT");
  EXPECT_EQ(res_name(49), "RES_NO_MESSAGE");
  EXPECT_EQ(res_name(4), std::nullopt);
}

TEST(ExplainResult, SaysBothNamesWhenANumberIsAmbiguousForTheCall) {
  const int read_sdo[] = {RES_DATA_LENGTH, RES_NODE_ID, RES_TIMEOUT};
  const int add_node[] = {RES_NODE_ID, RES_TIMEOUT};
  struct Row {
    const char *name;
    int result;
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

}  // namespace
}  // namespace tarnix::tool
