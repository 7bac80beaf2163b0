// PDO services against the scripted module: command texts and their cuts, the argument checks,
// the budgets, the installation's whole-budget wait and the remote request's outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "link/queues.h"
#include "support/ack_rows.h"
#include "support/scripted_module.h"
#include "tarnix.h"

namespace tarnix {
namespace {

using link::queues;
using test::AckRow;
using test::ScriptedModule;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
using Later = std::vector<std::pair<uint64_t, std::string>>;

/// Marks the caller's bytes that nothing may write.
constexpr uint8_t kUntouched = 0xEE;

/// SDO replies of length 4: node 5 confirms, node 5 aborts, node 5 with bit 7 set, node 6.
const std::string kConfirm5 = ">i05460001801";
// The first data byte decides: 0x60 confirms an SDO write and 0x80 aborts it. The rest names the
// object, low byte first: 00 18 01 is index 0x1800, sub-index 1.
const std::string kAbort5 = ">i05480001801";
// Bit 7 of the node field is ignored, so 0x85 & 0x7F is node 5 again.
const std::string kConfirm85 = ">i85460001801";
const std::string kConfirm6 = ">i06460001801";
// Same abort code from another node, which must not end a wait for node 5.
const std::string kAbort6 = ">i06480001801";

// Rows that break two rules at once, such as node 0x85 with flag 2, fix the order of the checks:
// the node comes first. Refused rows expect no text and no pause.
TEST(PdoAcknowledged, CommandTextsChecksAndBudgets) {
  // The lambdas below hold both arrays by reference, so the rows must be run before this test
  // returns.
  const uint8_t two[] = {0xAB, 0x01};
  const uint8_t eight[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // Write commands are cut to the length they'd have with a three-digit COB-ID and a one-digit
  // value, which is 6 characters plus 2 for each data byte. COB-ID 0x1234 with two bytes would
  // need 11 characters; the limit is 10, so "p123402AB01" loses its last digit. With value 0x1F
  // and one byte, "p2011F1AB" is cut from 9 to 8. For removal, direction 1 is sent as t and 0 as
  // r, and a value of 0 adds no digit.
  const AckRow rows[] = {
      {"response flag 1",
       [] { return Tarnix_SetPDOResponse(5, 0x181, 1); },
       {"N0518110000"},
       {">"},
       RES_OK,
       1},
      {"response flag 0",
       [] { return Tarnix_SetPDOResponse(0x7F, 0x7FF, 0); },
       {"N7F7FF00000"},
       {">"},
       RES_OK,
       1},
      {"response four-digit COB-ID",
       [] { return Tarnix_SetPDOResponse(5, 0x1234, 1); },
       {"N05123410000"},
       {">"},
       RES_OK,
       1},
      {"response flag 2 refused",
       [] { return Tarnix_SetPDOResponse(5, 0x181, 2); },
       {},
       {},
       RES_PARAMETER,
       0},
      {"response node checked first",
       [] { return Tarnix_SetPDOResponse(0x85, 0x181, 2); },
       {},
       {},
       RES_NODE_ID,
       0},
      {"response module error",
       [] { return Tarnix_SetPDOResponse(5, 0x181, 1); },
       {"N0518110000"},
       {"R07"},
       7,
       1},
      {"response unanswered",
       [] { return Tarnix_SetPDOResponse(5, 0x181, 1); },
       {"N0518110000"},
       {},
       RES_TIMEOUT,
       25001},
      {"remove, value 0 left out",
       [] { return Tarnix_RemovePDO(5, 0x181, 1, 0); },
       {"K05181t"},
       {">"},
       RES_OK,
       1},
      {"remove, value 2",
       [] { return Tarnix_RemovePDO(5, 0x181, 1, 2); },
       {"K05181t2"},
       {">"},
       RES_OK,
       1},
      {"remove receive PDO, two-digit value",
       [] { return Tarnix_RemovePDO(5, 0x201, 0, 0x1F); },
       {"K05201r1F"},
       {">"},
       RES_OK,
       1},
      {"remove direction 2 refused",
       [] { return Tarnix_RemovePDO(5, 0x181, 2, 0); },
       {},
       {},
       RES_PARAMETER,
       0},
      {"remove node checked first",
       [] { return Tarnix_RemovePDO(0x80, 0x181, 2, 0); },
       {},
       {},
       RES_NODE_ID,
       0},
      {"remove unanswered",
       [] { return Tarnix_RemovePDO(5, 0x181, 1, 0); },
       {"K05181t"},
       {},
       RES_TIMEOUT,
       25001},
      {"write two bytes",
       [&] { return Tarnix_WritePDO(0x201, 0, 2, two); },
       {"p20102AB01"},
       {">"},
       RES_OK,
       1},
      {"write eight bytes",
       [&] { return Tarnix_WritePDO(0x181, 0xF, 8, eight); },
       {"p181F80123456789ABCDEF"},
       {">"},
       RES_OK,
       1},
      {"write four-digit COB-ID is cut",
       [&] { return Tarnix_WritePDO(0x1234, 0, 2, two); },
       {"p123402AB0"},
       {">"},
       RES_OK,
       1},
      {"write two-digit value is cut",
       [&] { return Tarnix_WritePDO(0x201, 0x1F, 1, two); },
       {"p2011F1A"},
       {">"},
       RES_OK,
       1},
      {"write length 0 refused",
       [&] { return Tarnix_WritePDO(0x201, 0, 0, two); },
       {},
       {},
       RES_DATA_LENGTH,
       0},
      {"write length 9 refused",
       [&] { return Tarnix_WritePDO(0x201, 0, 9, eight); },
       {},
       {},
       RES_DATA_LENGTH,
       0},
      {"write module error",
       [&] { return Tarnix_WritePDO(0x201, 0, 2, two); },
       {"p20102AB01"},
       {"R21"},
       21,
       1},
      {"write unanswered",
       [&] { return Tarnix_WritePDO(0x201, 0, 2, two); },
       {"p20102AB01"},
       {},
       RES_TIMEOUT,
       25001},
      {"transmission type 0xFF",
       [] { return Tarnix_PDOTxType(5, 0x181, 0xFF); },
       {"T05181FF"},
       {">"},
       RES_OK,
       1},
      {"transmission type 0",
       [] { return Tarnix_PDOTxType(0, 0x181, 0); },
       {"T0018100"},
       {">"},
       RES_OK,
       1},
      {"transmission type node refused",
       [] { return Tarnix_PDOTxType(0x85, 0x181, 1); },
       {},
       {},
       RES_NODE_ID,
       0},
      {"transmission type unanswered",
       [] { return Tarnix_PDOTxType(5, 0x181, 1); },
       {"T0518101"},
       {},
       RES_TIMEOUT,
       25001},
  };
  test::run_ack_rows(rows);
}

TEST(PdoAcknowledged, WaitingAcknowledgementWinsOverWaitingError) {
  ScriptedModule module;
  module.answer("T05181FF", {"R07", ">"});
  EXPECT_EQ(Tarnix_PDOTxType(5, 0x181, 0xFF), RES_OK);
  EXPECT_EQ(module.pauses(), 1u);
  EXPECT_TRUE(queues().error.has_records());
}

TEST(PdoServices, FailedSendTimesOutAtOnce) {
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78};
  uint8_t length = kUntouched;
  std::array<uint8_t, 16> buffer;
  buffer.fill(kUntouched);
  // The send drops what waits in the queues the export waits on, also when it fails.
  const struct {
    const char *text;
    std::function<int()> call;
    bool waits_for_ack;
  } calls[] = {
      {"N0518110000", [] { return Tarnix_SetPDOResponse(5, 0x181, 1); }, true},
      {"D05181t112345678", [&] { return Tarnix_InstallPDO(5, 0x181, 1, 1, data); }, false},
      {"K05181t", [] { return Tarnix_RemovePDO(5, 0x181, 1, 0); }, true},
      {"p201021234", [&] { return Tarnix_WritePDO(0x201, 0, 2, data); }, true},
      {"P281", [&] { return Tarnix_RemotePDO(0x281, &length, buffer.data()); }, false},
      {"T05181FF", [] { return Tarnix_PDOTxType(5, 0x181, 0xFF); }, true},
  };
  for (const auto &[text, call, waits_for_ack] : calls) {
    SCOPED_TRACE(text);
    ScriptedModule module;
    module.send_result = 1;
    ScriptedModule::deliver(">");
    ScriptedModule::deliver("R05");
    EXPECT_EQ(call(), RES_TIMEOUT);
    EXPECT_EQ(module.sent(), Strings{text});
    EXPECT_EQ(module.pauses(), 0u);
    EXPECT_EQ(queues().ack.has_records(), !waits_for_ack);
    EXPECT_FALSE(queues().error.has_records());
  }
  EXPECT_EQ(length, kUntouched);
}

struct InstallRow {
  const char *name;
  uint8_t node;
  uint16_t cob_id;
  uint8_t direction;
  uint8_t digit_value;
  const char *sent;  // nullptr: nothing sent
  Strings waiting;   // filed before the call, so dropped by its send
  // Pairs of pause number and line. The numbers count from 1, so an entry at 1 is seen by the
  // first look.
  Later later;       // filed before the look after that pause
  int result;
  uint64_t pauses;
};

TEST(InstallPdo, TextsConfirmationsAndEndings) {
  const InstallRow rows[] = {
      {"one confirmation takes the whole budget",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {},
       {{1, kConfirm5}},
       RES_OK,
       50001},
      {"four-digit COB-ID drops the last data digit",
       5,
       0x1234,
       1,
       1,
       "D051234t11234567",
       {},
       {{1, kConfirm5}},
       RES_OK,
       50001},
      {"two-digit value drops the last data digit",
       5,
       0x181,
       0,
       0x1F,
       "D05181r1F1234567",
       {},
       {{1, kConfirm5}},
       RES_OK,
       50001},
      {"confirmations keep the wait going",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {},
       {{1, kConfirm5}, {2, kConfirm5}, {50000, kConfirm5}},
       RES_OK,
       50001},
      {"confirmation at the last look",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {},
       {{50001, kConfirm5}},
       RES_OK,
       50001},
      {"no answer", 5, 0x181, 1, 1, "D05181t112345678", {}, {}, RES_TIMEOUT, 50001},
      {"confirmation then abort ends at the abort",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {},
       {{1, kConfirm5}, {10, kAbort5}},
       RES_PDO_ABORT,
       10},
      {"confirmation then module error",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {},
       {{1, kConfirm5}, {20, "R07"}},
       7,
       20},
      {"replies of other nodes are dropped",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {},
       {{1, kConfirm6}, {2, kAbort6}},
       RES_TIMEOUT,
       50001},
      {"node field with bit 7 set is the node",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {},
       {{3, kConfirm85}},
       RES_OK,
       50001},
      {"a confirmation left from an earlier call is dropped",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {kConfirm5, "R07"},
       {},
       RES_TIMEOUT,
       50001},
      {"an abort left from an earlier call is dropped",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {kAbort5},
       {{7, kConfirm5}},
       RES_OK,
       50001},
      {"a reply hides an error for one poll",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {},
       {{1, "R07"}, {1, kConfirm6}},
       7,
       2},
      {"error line 00 is no answer",
       5,
       0x181,
       1,
       1,
       "D05181t112345678",
       {},
       {{1, "R00"}, {2, kConfirm5}},
       RES_OK,
       50001},
      {"direction 2 refused", 5, 0x181, 2, 1, nullptr, {}, {}, RES_PARAMETER, 0},
      {"node checked before direction", 0x85, 0x181, 2, 1, nullptr, {}, {}, RES_NODE_ID, 0},
  };
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78};
  for (const InstallRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    for (const std::string &line : row.waiting)
      ScriptedModule::deliver(line);
    for (const auto &[pause, line] : row.later)
      module.deliver_at_pause(pause, line);
    EXPECT_EQ(Tarnix_InstallPDO(row.node, row.cob_id, row.direction, row.digit_value, data),
              row.result);
    EXPECT_EQ(module.sent(), row.sent == nullptr ? Strings{} : Strings{row.sent});
    EXPECT_EQ(module.pauses(), row.pauses);
    EXPECT_EQ(module.pauses_of(0), row.pauses);
    EXPECT_FALSE(queues().sdo_reply.has_records());
    EXPECT_FALSE(queues().error.has_records());
  }
}

struct RemoteRow {
  const char *name;
  uint16_t cob_id;
  const char *sent;
  Strings waiting;  // filed before the call, so dropped by its send
  Later later;
  int result;
  uint64_t pauses;
  // Whether a matching answer filled the outputs. It can't be told from the result: an "R00" line
  // also returns 0 but leaves both outputs alone.
  bool written;
  // Bytes expected at the start of the buffer; everything after them must keep the marker.
  Bytes data;
};

TEST(RemotePdo, AnswersOutputsAndEndings) {
  const std::string sixteen = ">P281G00112233445566778899AABBCCDDEEFF";
  const RemoteRow rows[] = {
      {"matching answer", 0x281, "P281", {}, {{1, ">P28121234"}}, RES_OK, 1, true, {0x12, 0x34}},
      {"length 0 leaves the data alone", 0x281, "P281", {}, {{1, ">P2810"}}, RES_OK, 1, true, {}},
      {"eight bytes",
       0x181,
       "P181",
       {},
       {{4,
         ">P1818"
         "0102030405060708"}},
       RES_OK,
       4,
       true,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"other COB-IDs are dropped",
       0x281,
       "P281",
       {},
       {{1, ">P1812AAAA"}, {3, ">P28110F"}},
       RES_OK,
       3,
       true,
       {0x0F}},
      {"length digit G fills the 16 bytes of room",
       0x281,
       "P281",
       {},
       {{1, sixteen}},
       RES_OK,
       1,
       true,
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
        0xFF}},
      {"a data digit that is no hex digit counts 16",
       0x281,
       "P281",
       {},
       {{1, ">P2811GF"}},
       RES_OK,
       1,
       true,
       {0x0F}},
      {"module error", 0x281, "P281", {}, {{2, "R12"}}, 12, 2, false, {}},
      {"error line 00 is no answer: the wait goes on",
       0x281,
       "P281",
       {},
       {{1, "R00"}, {3, ">P28121234"}},
       RES_OK,
       3,
       true,
       {0x12, 0x34}},
      {"an answer left from an earlier call is dropped",
       0x281,
       "P281",
       {">P28121234", "R12"},
       {{2, ">P2811AB"}},
       RES_OK,
       2,
       true,
       {0xAB}},
      {"a foreign answer hides an error for one poll",
       0x281,
       "P281",
       {},
       {{1, ">P1810"}, {1, "R12"}},
       12,
       2,
       false,
       {}},
      {"four-digit COB-ID", 0x1281, "P1281", {}, {{1, "R05"}}, 5, 1, false, {}},
      {"no answer", 0x281, "P281", {}, {}, RES_TIMEOUT, 25001, false, {}},
  };
  for (const RemoteRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    for (const std::string &line : row.waiting)
      ScriptedModule::deliver(line);
    for (const auto &[pause, line] : row.later)
      module.deliver_at_pause(pause, line);
    uint8_t length = kUntouched;
    std::array<uint8_t, 20> data;
    data.fill(kUntouched);
    EXPECT_EQ(Tarnix_RemotePDO(row.cob_id, &length, data.data()), row.result);
    EXPECT_EQ(module.sent(), Strings{row.sent});
    EXPECT_EQ(module.pauses(), row.pauses);
    Bytes expected(data.size(), kUntouched);
    std::copy(row.data.begin(), row.data.end(), expected.begin());
    EXPECT_EQ(Bytes(data.begin(), data.end()), expected);
    EXPECT_EQ(length, row.written ? row.data.size() : kUntouched);
    EXPECT_FALSE(queues().remote_pdo.has_records());
  }
}

}  // namespace
}  // namespace tarnix
