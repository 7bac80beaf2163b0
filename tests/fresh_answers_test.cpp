// Nothing that came before a command answers it: a late, doubled or made-up record waiting in a
// queue is dropped when the next command that waits on that queue is sent, and that command
// takes its own answer. The scan's "finished" line (error number 00) answers no export that
// delivers data. One table over every kind of wait, against the scripted module.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "link/queues.h"
#include "support/scripted_module.h"
#include "tarnix.h"

namespace tarnix {
namespace {

using link::queues;
using test::ScriptedModule;
using Strings = std::vector<std::string>;
using Later = std::vector<std::pair<uint64_t, std::string>>;

/// "43 18 10 01": bytes as a test reads them.
std::string hex_text(const uint8_t *bytes, std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02X", k == 0 ? "" : " ", bytes[k]);
    text += pair;
  }
  return text;
}

/// A call and what it delivered, as text; "-" where it wrote nothing.
using Call = std::function<std::pair<int, std::string>()>;

std::pair<int, std::string> read_sdo(uint8_t node, uint16_t index, uint8_t subindex) {
  uint8_t length = 0xEE;
  uint8_t data[255];
  const int result = Tarnix_ReadSDO(node, index, subindex, &length, data);
  return {result, length == 0xEE ? "-" : hex_text(data, length)};
}

std::pair<int, std::string> write_sdo(uint8_t node, uint16_t index, uint8_t subindex,
                                      uint8_t byte) {
  uint8_t reply_length = 0xEE;
  uint8_t reply[16];
  const int result = Tarnix_WriteSDO(node, index, subindex, 1, &byte, &reply_length, reply);
  return {result, reply_length == 0xEE ? "-" : hex_text(reply, reply_length)};
}

std::pair<int, std::string> get_state(uint8_t node) {
  uint8_t state = 0xEE;
  const int result = Tarnix_GetState(node, &state);
  return {result, state == 0xEE ? "-" : std::to_string(state)};
}

std::pair<int, std::string> remote_pdo(uint16_t cob_id) {
  uint8_t length = 0xEE;
  uint8_t data[16];
  const int result = Tarnix_RemotePDO(cob_id, &length, data);
  return {result, length == 0xEE ? "-" : hex_text(data, length)};
}

/// The first list entries, or "-" while the first stays as it was.
std::pair<int, std::string> pdo_list() {
  uint16_t cob_ids[33];
  cob_ids[0] = 0xEEEE;
  const int result = Tarnix_GetPDOPollingList(cob_ids);
  return {result, cob_ids[0] == 0xEEEE ? "-" : std::to_string(cob_ids[0])};
}

std::pair<int, std::string> sdo_list() {
  uint16_t indexes[16];
  uint8_t subindexes[16];
  indexes[0] = 0xEEEE;
  const int result = Tarnix_GetSDOPollingList(5, indexes, subindexes);
  return {result, indexes[0] == 0xEEEE ? "-" : std::to_string(indexes[0])};
}

std::pair<int, std::string> cob_id_list() {
  uint8_t first_bytes[25];
  uint16_t cob_ids[25];
  cob_ids[0] = 0xEEEE;
  const int result = Tarnix_GetTotalCobIdList(0, first_bytes, cob_ids);
  return {result, cob_ids[0] == 0xEEEE ? "-" : std::to_string(cob_ids[0])};
}

std::pair<int, std::string> read_di() {
  uint8_t value = 0xEE;
  const int result = Tarnix_ReadDI(5, 0, &value);
  return {result, value == 0xEE ? "-" : std::to_string(value)};
}

std::pair<int, std::string> install_pdo() {
  const uint8_t mapping[4] = {0, 0, 0, 0};
  return {Tarnix_InstallPDO(5, 0x205, 0, 0, mapping), "-"};
}

std::pair<int, std::string> plain(int result) {
  return {result, "-"};
}

/// The reply frames of node 5 used below.
constexpr const char *kHeartbeat1000 = ">i0584B171000E8030000";  // 0x1017 holds 1000
constexpr const char *kHeartbeat500 = ">i0584B171000F4010000";   // 0x1017 holds 500
constexpr const char *kInputsA5 = ">i0584F006001A5000000";       // 0x6000:01 holds 0xA5
constexpr const char *kOutputWritten = ">i0586000620100000000";  // 0x6200:01 written
constexpr const char *kNameSegment = ">s058005461726E697820";    // a segment of 0x1008
constexpr const char *kInstalled = ">i0586000140100000000";      // a confirmation of node 5

struct Row {
  const char *name;
  Call call;
  const char *command;
  Strings before;  // filed before the call: answers to earlier commands, doubled or made up
  Strings own;     // the module's answer, filed when the command is sent
  Later later;     // filed before the look after that pause
  int result;
  std::string delivered;
  uint64_t pauses;
};

TEST(FreshAnswers, WhatCameBeforeTheCommandIsDroppedAndItsOwnAnswerTaken) {
  const Row rows[] = {
      {"late acknowledgement",
       [] { return plain(Tarnix_RemoveNode(5)); },
       "R05",
       {">"},
       {"R04"},
       {},
       4,
       "-",
       1},
      {"late error line",
       [] { return plain(Tarnix_AddNode(5)); },
       "A05",
       {"R05"},
       {">"},
       {},
       RES_OK,
       "-",
       1},
      {"late acknowledgement of a command that was not acknowledged in time",
       [] { return plain(Tarnix_SavePollingListToEEP()); },
       "EW",
       {">"},
       {},
       {},
       RES_TIMEOUT,
       "-",
       50001},
      {"doubled reply of an earlier read of the same entry",
       [] { return read_sdo(5, 0x1017, 0); },
       "S05101700",
       {kHeartbeat500, kHeartbeat500},
       {kHeartbeat1000},
       {},
       RES_OK,
       "4B 17 10 00 E8 03 00 00",
       1},
      {"waiting segment of another upload",
       [] { return read_sdo(5, 0x1017, 0); },
       "S05101700",
       {kNameSegment, kNameSegment},
       {kHeartbeat1000},
       {},
       RES_OK,
       "4B 17 10 00 E8 03 00 00",
       1},
      {"waiting segment before a download",
       [] { return write_sdo(5, 0x6200, 1, 0x3C); },
       "s0562000101d3C",
       {">s058"
        "60006201"
        "00000000"},
       {},
       {{3, kOutputWritten}},
       RES_OK,
       "60 00 62 01 00 00 00 00",
       3},
      {"waiting reply to the profile reader's earlier read",
       read_di,
       "S05600001",
       {">i0584F006001FF000000"},
       {kInputsA5},
       {},
       RES_OK,
       "165",
       1},
      {"waiting state line",
       [] { return get_state(5); },
       "M05",
       {">M0504"},
       {">M0505"},
       {},
       RES_OK,
       "5",
       1},
      {"waiting remote PDO answer",
       [] { return remote_pdo(0x185); },
       "P185",
       {">P1851FF"},
       {">P1851A5"},
       {},
       RES_OK,
       "A5",
       1},
      {"waiting list record",
       pdo_list,
       "Egp",
       {std::string("^20003") + '\1' + '\x8' + '\1'},
       {std::string("^20003") + '\2' + '\0' + '\1'},
       {},
       RES_OK,
       "513",
       1},
      {"waiting confirmation before an installation",
       install_pdo,
       "D05205r000000000",
       {kInstalled},
       {},
       {},
       RES_TIMEOUT,
       "-",
       50001},
      {"waiting error line before a scan",
       [] { return plain(Tarnix_ScanNodeList()); },
       "Ea",
       {"R05"},
       {"R00"},
       {},
       RES_OK,
       "-",
       1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    for (const std::string &line : row.before)
      ScriptedModule::deliver(line);
    module.answer(row.command, row.own);
    for (const auto &[pause, line] : row.later)
      module.deliver_at_pause(pause, line);
    const auto [result, delivered] = row.call();
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(delivered, row.delivered);
    ASSERT_FALSE(module.sent().empty());
    EXPECT_EQ(module.sent().front(), row.command);
    EXPECT_EQ(module.pauses(), row.pauses);
  }
}

TEST(FreshAnswers, ErrorLine00IsNoAnswerToAnExportThatDeliversData) {
  const Row rows[] = {
      {"state", [] { return get_state(5); }, "M05", {}, {"R00"}, {{4, ">M0505"}}, RES_OK, "5", 4},
      {"upload",
       [] { return read_sdo(5, 0x1017, 0); },
       "S05101700",
       {},
       {"R00"},
       {{4, kHeartbeat1000}},
       RES_OK,
       "4B 17 10 00 E8 03 00 00",
       4},
      {"profile input", read_di, "S05600001", {}, {"R00"}, {{4, kInputsA5}}, RES_OK, "165", 4},
      {"download",
       [] { return write_sdo(5, 0x6200, 1, 0x3C); },
       "s0562000101d3C",
       {},
       {"R00"},
       {{4, kOutputWritten}},
       RES_OK,
       "60 00 62 01 00 00 00 00",
       4},
      {"remote PDO",
       [] { return remote_pdo(0x185); },
       "P185",
       {},
       {"R00"},
       {{4, ">P1851A5"}},
       RES_OK,
       "A5",
       4},
      {"SDO polling list",
       sdo_list,
       "Egs05",
       {},
       {"R00"},
       {{4, std::string("^10006") + '\6' + '\0' + '\0' + '\0' + '\0' + '\1'}},
       RES_OK,
       "24576",
       4},
      {"PDO polling list",
       pdo_list,
       "Egp",
       {},
       {"R00"},
       {{4, std::string("^20003") + '\1' + '\x8' + '\5'}},
       RES_OK,
       "389",
       4},
      {"COB-ID list",
       cob_id_list,
       "Egc00",
       {},
       {"R00"},
       {{4, std::string("^30004") + '\2' + '\0' + '\x8' + '\0'}},
       RES_OK,
       "128",
       4},
      {"installation: a module error after it still ends the wait",
       install_pdo,
       "D05205r000000000",
       {},
       {"R00", kInstalled},
       {{4, "R05"}},
       5,
       "-",
       4},
      {"state, nothing else: a timeout, nothing written",
       [] { return get_state(5); },
       "M05",
       {},
       {"R00"},
       {},
       RES_TIMEOUT,
       "-",
       25001},
      {"acknowledged command: still the number 00, which reads as RES_OK",
       [] { return plain(Tarnix_RemoveNode(5)); },
       "R05",
       {},
       {"R00"},
       {},
       RES_OK,
       "-",
       1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    module.answer(row.command, row.own);
    for (const auto &[pause, line] : row.later)
      module.deliver_at_pause(pause, line);
    const auto [result, delivered] = row.call();
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(delivered, row.delivered);
    ASSERT_FALSE(module.sent().empty());
    EXPECT_EQ(module.sent().front(), row.command);
    EXPECT_EQ(module.pauses(), row.pauses);
    EXPECT_FALSE(queues().error.has_records());
  }
}

// The resend keeps what the first wait left: an answer to the first send that comes late is
// the answer to the same request, and it ends the second wait.
TEST(FreshAnswers, TheResentUploadTakesALateAnswerToItsFirstSend) {
  ScriptedModule module;
  module.deliver_at_pause(20003, kHeartbeat1000);
  const auto [result, delivered] = read_sdo(5, 0x1017, 0);
  EXPECT_EQ(result, RES_OK);
  EXPECT_EQ(delivered, "4B 17 10 00 E8 03 00 00");
  EXPECT_EQ(module.sent(), Strings(2, "S05101700"));
  EXPECT_EQ(module.pauses(), 20003u);
}

// A call that gave up leaves the link out of step: the next call's barrier takes the late
// answer, which so reaches no call, and the next call takes its own.
TEST(FreshAnswers, ALateAcknowledgementIsTakenByTheBarrierAndReachesNoCall) {
  ScriptedModule module;
  module.deliver_at_pause(25002, ">");  // the first call's answer, just after it gave up
  EXPECT_EQ(Tarnix_RemoveNode(5), RES_TIMEOUT);
  module.answer("Egp", {"^20000"}, 3);
  module.answer("R06", {"R04"});
  EXPECT_EQ(Tarnix_RemoveNode(6), 4) << "its own answer, not the late acknowledgement";
  EXPECT_EQ(module.sent(), (Strings{"R05", "Egp", "R06"}));
  EXPECT_EQ(module.pauses(), 25001u + 3 + 1);
  EXPECT_FALSE(queues().ack.has_records());
}

}  // namespace
}  // namespace tarnix
