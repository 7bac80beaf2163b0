// Network management against the scripted module: command texts, budgets, the pause after a
// reset of all nodes, the state reader's dropping rule and the scan's error-queue wait.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/queues.h"
#include "support/scripted_module.h"
#include "tarnix.h"

namespace tarnix {
namespace {

using link::queues;
using test::ScriptedModule;
using Strings = std::vector<std::string>;

/// A call answered by the module at once: the text sent, the result, the pauses made.
struct AnsweredRow {
  // Shown through SCOPED_TRACE when an expectation in the row fails.
  const char *name;
  // Some calls capture the test's state variable by reference, so the rows must be run within the
  // test that builds them.
  std::function<int()> call;
  const char *command;
  // Lines the module gives back once it sees the command; a leading ">" acknowledges, an "R" line
  // carries an error number.
  Strings lines;
  int result;
  // Each look at the queues follows a pause, so an answer that is already there costs one pause,
  // not none.
  uint64_t pauses;
};

// Number fields are hex with fixed minimum widths: guarding node 3 with 1000 and 3 sends "g",
// "03", "03E8", "03". The period of SYNC is sent only when the flag isn't 0, and then any flag
// value will do. Error numbers are read as tens and ones, with A counting 10, so "R1A" gives 1 *
// 10 + 10 = 20 and not 26.
TEST(Nmt, CommandTextsAndResults) {
  uint8_t state = 0;
  const AnsweredRow rows[] = {
      {"add node 5", [] { return Tarnix_AddNode(5); }, "A05", {">"}, RES_OK, 1},
      {"add node 0 is passed on", [] { return Tarnix_AddNode(0); }, "A00", {">"}, RES_OK, 1},
      {"add node 127", [] { return Tarnix_AddNode(127); }, "A7F", {"R03"}, 3, 1},
      {"remove node", [] { return Tarnix_RemoveNode(0x2A); }, "R2A", {">"}, RES_OK, 1},
      {"remove node error", [] { return Tarnix_RemoveNode(5); }, "R05", {"R1A"}, 20, 1},
      {"start", [] { return Tarnix_ChangeState(5, 1); }, "M0501", {">"}, RES_OK, 1},
      {"stop", [] { return Tarnix_ChangeState(5, 2); }, "M0502", {">"}, RES_OK, 1},
      {"pre-operational", [] { return Tarnix_ChangeState(5, 128); }, "M0580", {">"}, RES_OK, 1},
      {"reset node", [] { return Tarnix_ChangeState(5, 129); }, "M0581", {">"}, RES_OK, 1},
      {"reset communication",
       [] { return Tarnix_ChangeState(127, 130); },
       "M7F82",
       {">"},
       RES_OK,
       1},
      {"get state", [&] { return Tarnix_GetState(5, &state); }, "M05", {">M0505"}, RES_OK, 1},
      {"guarding", [] { return Tarnix_Guarding(3, 1000, 3); }, "g0303E803", {">"}, RES_OK, 1},
      {"guarding full widths",
       [] { return Tarnix_Guarding(0x7F, 0xFFFF, 0xFF); },
       "g7FFFFFFF",
       {">"},
       RES_OK,
       1},
      {"sync without period",
       [] { return Tarnix_SendSYNC(0x80, 0, 100); },
       "Y080",
       {">"},
       RES_OK,
       1},
      {"sync with period",
       [] { return Tarnix_SendSYNC(0x80, 1, 100); },
       "Y0800064",
       {">"},
       RES_OK,
       1},
      {"sync any flag",
       [] { return Tarnix_SendSYNC(0x80, 0xFF, 0); },
       "Y0800000",
       {">"},
       RES_OK,
       1},
      {"sync wide cob-id", [] { return Tarnix_SendSYNC(0x1234, 0, 0); }, "Y1234", {">"}, RES_OK, 1},
      {"sync error", [] { return Tarnix_SendSYNC(0x80, 0, 0); }, "Y080", {"R21"}, 21, 1},
      {"scan finished", [] { return Tarnix_ScanNodeList(); }, "Ea", {"R00"}, RES_OK, 1},
      {"scan number", [] { return Tarnix_ScanNodeList(); }, "Ea", {"R05"}, 5, 1},
  };
  for (const AnsweredRow &row : rows) {
    SCOPED_TRACE(row.name);
    // A new module for each row: the counts of sent texts and pauses start at zero, and the row
    // relies on finding empty queues.
    ScriptedModule module;
    module.answer(row.command, row.lines);
    EXPECT_EQ(row.call(), row.result);
    // Comparing the whole list also proves that the command was sent once and nothing else went
    // with it.
    EXPECT_EQ(module.sent(), Strings{row.command});
    EXPECT_EQ(module.pauses(), row.pauses);
  }
}

// Node numbers above 127 and unknown state commands are turned down before anything reaches the
// line. The row with node 200 and command 0 breaks both rules and gets RES_NODE_ID, which fixes
// the order of the checks.
TEST(Nmt, RefusedArgumentsSendNothing) {
  // A marker value: if a refused call wrote to its output, the check after the loop would see it.
  uint8_t state = 0x55;
  const struct {
    const char *name;
    std::function<int()> call;
    int result;
  } rows[] = {
      {"add node 128", [] { return Tarnix_AddNode(128); }, RES_NODE_ID},
      {"remove node 255", [] { return Tarnix_RemoveNode(255); }, RES_NODE_ID},
      {"change state node 128", [] { return Tarnix_ChangeState(128, 1); }, RES_NODE_ID},
      {"node check before command check", [] { return Tarnix_ChangeState(200, 0); }, RES_NODE_ID},
      {"get state node 128", [&] { return Tarnix_GetState(128, &state); }, RES_NODE_ID},
      {"guarding node 128", [] { return Tarnix_Guarding(128, 1000, 3); }, RES_NODE_ID},
      {"command 0", [] { return Tarnix_ChangeState(5, 0); }, RES_PARAMETER},
      {"command 3", [] { return Tarnix_ChangeState(5, 3); }, RES_PARAMETER},
      {"command 127", [] { return Tarnix_ChangeState(5, 127); }, RES_PARAMETER},
      {"command 131", [] { return Tarnix_ChangeState(0, 131); }, RES_PARAMETER},
      {"command 255", [] { return Tarnix_ChangeState(0, 255); }, RES_PARAMETER},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    // An acknowledgement is left waiting on purpose. A call that went on to wait would take it and
    // return RES_OK, and one that emptied the queues first would lose it; the row expects it to be
    // still there.
    ScriptedModule::deliver(">");
    EXPECT_EQ(row.call(), row.result);
    EXPECT_TRUE(module.sent().empty());
    EXPECT_EQ(module.pauses(), 0u);
    EXPECT_TRUE(queues().ack.has_records());
  }
  EXPECT_EQ(state, 0x55);
}

/// Every export waits exactly its budget of polls, and a failed send waits not at all. The
/// send drops only what waits in the queues the export takes its answer from.
TEST(Nmt, BudgetsAndFailedSends) {
  uint8_t state = 0x55;
  const struct {
    const char *name;
    std::function<int()> call;
    const char *command;
    uint32_t pause;
    uint64_t budget;
    bool ack_kept;
    bool state_kept;
  } rows[] = {
      {"add node", [] { return Tarnix_AddNode(5); }, "A05", 1, 2001, false, true},
      {"remove node", [] { return Tarnix_RemoveNode(5); }, "R05", 0, 25001, false, true},
      {"change state", [] { return Tarnix_ChangeState(5, 1); }, "M0501", 0, 25001, false, true},
      {"reset all nodes", [] { return Tarnix_ChangeState(0, 129); }, "M0081", 0, 25001, false,
       true},
      {"get state", [&] { return Tarnix_GetState(5, &state); }, "M05", 0, 25001, true, false},
      {"guarding", [] { return Tarnix_Guarding(5, 1, 1); }, "g05000101", 0, 25001, false, true},
      {"sync", [] { return Tarnix_SendSYNC(0x80, 0, 0); }, "Y080", 0, 25001, false, true},
      {"scan", [] { return Tarnix_ScanNodeList(); }, "Ea", 0, 25001, true, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    {
      ScriptedModule module;
      EXPECT_EQ(row.call(), RES_TIMEOUT);
      EXPECT_EQ(module.sent(), Strings{row.command});
      EXPECT_EQ(module.pauses(), row.budget);
      EXPECT_EQ(module.pauses_of(row.pause), row.budget);
    }
    {
      ScriptedModule module;
      module.send_result = 1;
      for (const char *line : {">", ">M0505", "R00"})
        ScriptedModule::deliver(line);
      EXPECT_EQ(row.call(), RES_TIMEOUT);
      EXPECT_EQ(module.sent(), Strings{row.command});
      EXPECT_EQ(module.pauses(), 0u);
      EXPECT_EQ(queues().ack.has_records(), row.ack_kept);
      EXPECT_EQ(queues().state.has_records(), row.state_kept);
      EXPECT_FALSE(queues().error.has_records());
    }
  }
  EXPECT_EQ(state, 0x55);
}

TEST(Nmt, AnswerAtTheLastLookOfTheBudgetCounts) {
  {
    ScriptedModule module;
    // The line arrives during the last pause, and the look after that pause still takes it. If the
    // budget were one poll shorter, or the last pause had no look after it, this would be a
    // timeout.
    module.deliver_at_pause(2001, ">");
    EXPECT_EQ(Tarnix_AddNode(5), RES_OK);
    EXPECT_EQ(module.pauses_of(1), 2001u);
  }
  {
    ScriptedModule module;
    // One past the budget of 25001: the pause that would deliver the line is never made, so the
    // output keeps its marker.
    module.deliver_at_pause(25002, ">M0505");
    uint8_t state = 0x55;
    EXPECT_EQ(Tarnix_GetState(5, &state), RES_TIMEOUT);
    EXPECT_EQ(module.pauses(), 25001u);
    EXPECT_EQ(state, 0x55);
  }
}

/// Only an acknowledged reset of all nodes pauses 1000 ms, after taking the acknowledgement.
TEST(Nmt, PauseAfterAResetOfAllNodes) {
  const struct {
    const char *name;
    uint8_t node;
    uint8_t command;
    const char *text;
    Strings lines;
    int result;
    // Pauses of 1000 ms only; the total below includes them. An acknowledged reset of all nodes
    // therefore shows 1 here and 2 in total: one poll, then the long pause.
    uint64_t long_pauses;
    uint64_t pauses;
  } rows[] = {
      {"reset node, all nodes", 0, 129, "M0081", {">"}, RES_OK, 1, 2},
      {"reset communication, all nodes", 0, 130, "M0082", {">"}, RES_OK, 1, 2},
      {"reset of one node", 5, 129, "M0581", {">"}, RES_OK, 0, 1},
      {"pre-operational, all nodes", 0, 128, "M0080", {">"}, RES_OK, 0, 1},
      {"start, all nodes", 0, 1, "M0001", {">"}, RES_OK, 0, 1},
      {"error line", 0, 129, "M0081", {"R05"}, 5, 0, 1},
      {"error line 00", 0, 130, "M0082", {"R00"}, RES_OK, 0, 1},
      {"no answer", 0, 129, "M0081", {}, RES_TIMEOUT, 0, 25001},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    module.answer(row.text, row.lines);
    EXPECT_EQ(Tarnix_ChangeState(row.node, row.command), row.result);
    EXPECT_EQ(module.sent(), Strings{row.text});
    EXPECT_EQ(module.pauses_of(1000), row.long_pauses);
    EXPECT_EQ(module.pauses(), row.pauses);
    EXPECT_FALSE(queues().ack.has_records());
  }
}

TEST(Nmt, GetStateDropsOtherNodesOnePerPoll) {
  const struct {
    const char *name;
    Strings queued;
    int result;
    uint8_t state;
    uint64_t pauses;
    bool error_left;
  } rows[] = {
      {"own node", {">M0504"}, RES_OK, 0x04, 1, false},
      {"bit 7 of the state cleared", {">M0585"}, RES_OK, 0x05, 1, false},
      {"bit 7 of the node cleared", {">M857F"}, RES_OK, 0x7F, 1, false},
      {"lower-case digits", {">M05ff"}, RES_OK, 0x7F, 1, false},
      {"other node, then own", {">M0704", ">M0505"}, RES_OK, 0x05, 2, false},
      {"other node, then error", {">M0704", "R07"}, 7, 0x55, 2, false},
      {"state line wins over error", {"R07", ">M0505"}, RES_OK, 0x05, 1, true},
      {"error 00 is no answer", {"R00"}, RES_TIMEOUT, 0x55, 25001, false},
      {"other node only", {">M0704"}, RES_TIMEOUT, 0x55, 25001, false},
      {"acknowledgement is no answer", {">"}, RES_TIMEOUT, 0x55, 25001, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    module.answer("M05", row.queued);
    uint8_t state = 0x55;
    EXPECT_EQ(Tarnix_GetState(5, &state), row.result);
    EXPECT_EQ(state, row.state);
    EXPECT_EQ(module.sent(), Strings{"M05"});
    EXPECT_EQ(module.pauses(), row.pauses);
    EXPECT_FALSE(queues().state.has_records());
    EXPECT_EQ(queues().error.has_records(), row.error_left);
  }
}

TEST(Nmt, ScanLooksAtTheErrorQueueAlone) {
  ScriptedModule module;
  module.answer("Ea", {">"});
  EXPECT_EQ(Tarnix_ScanNodeList(), RES_TIMEOUT);
  EXPECT_EQ(module.pauses(), 25001u);
  EXPECT_TRUE(queues().ack.has_records());
  // The acknowledgement left behind came before the next command: it does not answer it. The
  // scan that ran out is followed by the barrier, which drops it.
  module.answer("Egp", {"^20000"});
  module.answer("R05", {"R04"});
  EXPECT_EQ(Tarnix_RemoveNode(5), 4);
  EXPECT_EQ(module.pauses(), 25003u);
  EXPECT_EQ(module.sent(), (Strings{"Ea", "Egp", "R05"}));
  EXPECT_FALSE(queues().ack.has_records());
}

}  // namespace
}  // namespace tarnix
