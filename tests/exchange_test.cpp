// The shared wait: AwaitAck, TakeModuleError, the send step and the node-ID check.
#include "link/exchange.h"

#include <gtest/gtest.h>

#include "link/queues.h"
#include "support/scripted_module.h"

namespace tarnix::link {
namespace {

using test::ScriptedModule;

TEST(AwaitAck, AcknowledgementWinsOverAnErrorWaitingAtTheSameLook) {
  ScriptedModule module;
  // The error arrives first, so arrival order does not decide: a look prefers the acknowledgement.
  ScriptedModule::deliver("R05");
  ScriptedModule::deliver(">");
  const Outcome outcome = await_ack(25001, kYield);
  EXPECT_EQ(outcome.answer, Answer::kReply);
  EXPECT_EQ(outcome.result, RES_OK);
  EXPECT_EQ(module.pauses(), 1u);  // the first look comes after the first pause
  EXPECT_FALSE(queues().ack.has_records());
  // The error stays queued for a later wait to take.
  EXPECT_TRUE(queues().error.has_records());
}

TEST(AwaitAck, MakesExactlyItsBudgetOfPausesAndLooks) {
  struct Row {
    const char *name;
    uint32_t budget;
    uint32_t pause;
    uint64_t reply_at_pause;
    Answer answer;
    int result;
    uint64_t pauses;
  };
  // A look follows each pause. With a budget of 25001, a reply at pause 25001 is still taken,
  // while one set for pause 25002 never arrives because the wait has already ended.
  const Row rows[] = {
      {"reply at the last look", 25001, kYield, 25001, Answer::kReply, RES_OK, 25001},
      {"reply one look too late", 25001, kYield, 25002, Answer::kNone, RES_TIMEOUT, 25001},
      {"1 ms pauses", 2001, kOneMs, 2002, Answer::kNone, RES_TIMEOUT, 2001},
      {"shutdown budget", 50001, kYield, 50002, Answer::kNone, RES_TIMEOUT, 50001},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    module.deliver_at_pause(row.reply_at_pause, ">");
    const Outcome outcome = await_ack(row.budget, row.pause);
    EXPECT_EQ(outcome.answer, row.answer);
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(module.pauses(), row.pauses);
    EXPECT_EQ(module.pauses_of(row.pause), row.pauses);
  }
}

TEST(AwaitAck, ErrorLinesGiveTheirNumberTensFirst) {
  struct Row {
    const char *line;
    int number;
  };
  // The number is the first digit times 10 plus the second, with A to F worth 10 to 15 in either
  // case and other characters 16: 1A is 10 + 10 = 20, GG is 160 + 16 = 176. R21 equals
  // RES_TIMEOUT, so only the Answer tells them apart.
  const Row rows[] = {{"R07", 7},   {"R21", 21},  {"R1A", 20},  {"R00", 0},
                      {"Raf", 115}, {"RGG", 176}, {"R9Z", 106}, {"R 1", 161}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.line);
    ScriptedModule module;
    ScriptedModule::deliver(row.line);
    const Outcome outcome = await_ack(25001, kYield);
    EXPECT_EQ(outcome.answer, Answer::kModuleError);
    EXPECT_EQ(outcome.result, row.number);
    EXPECT_FALSE(queues().error.has_records());
  }
}

// A late acknowledgement, or a late error line, waits in its queue until the next command is
// sent: that send drops it, and the next command takes its own answer.
TEST(SendStep, AnswersFromBeforeTheSendAreDropped) {
  const struct {
    const char *name;
    const char *late;
    std::vector<std::string> own;
    int result;
    uint64_t pauses;
  } rows[] = {
      {"late acknowledgement, own error", ">", {"R04"}, 4, 1},
      {"late error line, own acknowledgement", "R04", {">"}, RES_OK, 1},
      {"late acknowledgement, no answer", ">", {}, RES_TIMEOUT, 25001},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    ScriptedModule::deliver(row.late);  // the answer to a command that timed out
    module.answer("R05", row.own);
    EXPECT_EQ(send_and_await_ack("R05", 25001, kYield), row.result);
    EXPECT_EQ(module.pauses(), row.pauses);
    EXPECT_FALSE(queues().ack.has_records());
    EXPECT_FALSE(queues().error.has_records());
  }
}

TEST(AwaitAck, ConsumingAtTheLastSlotWrapsTheReadIndex) {
  ScriptedModule module;
  // Emptying keeps the indices where they were, so walk them up to the last slot first.
  while (queues().ack.read_index() != 49) {
    // A record is already waiting, so a budget of one look is enough to take it and move the index
    // one slot.
    ScriptedModule::deliver(">");
    ASSERT_EQ(await_ack(1, kYield).result, RES_OK);
  }
  while (queues().error.read_index() != 19) {
    ScriptedModule::deliver("R01");
    ASSERT_EQ(await_ack(1, kYield).result, 1);
  }
  ScriptedModule::deliver(">");
  ScriptedModule::deliver("R02");
  EXPECT_EQ(await_ack(1, kYield).result, RES_OK);
  EXPECT_EQ(queues().ack.read_index(), 0);
  // The first wait took only the acknowledgement, so the error is still there for this one.
  EXPECT_EQ(await_ack(1, kYield).result, 2);
  EXPECT_EQ(queues().error.read_index(), 0);
}

// The send drops what waits in the queues of the wait before it goes out, whatever its result;
// the other queues stay as they are.
TEST(SendStep, FailedSendTimesOutAtOnce) {
  const int failures[] = {1, -1, 0x10000 + 1};
  for (const int failure : failures) {
    ScriptedModule module;
    module.send_result = failure;
    for (const char *line : {">", "R05", ">M0505"})
      ScriptedModule::deliver(line);
    EXPECT_EQ(send_and_await_ack("R05", 25001, kYield), RES_TIMEOUT);
    EXPECT_EQ(module.sent(), std::vector<std::string>{"R05"});
    EXPECT_EQ(module.pauses(), 0u);
    EXPECT_FALSE(queues().ack.has_records());
    EXPECT_FALSE(queues().error.has_records());
    EXPECT_TRUE(queues().state.has_records());
  }
}

TEST(SendStep, OnlyTheLow16BitsOfTheSendResultCount) {
  ScriptedModule module;
  // The low 16 bits are zero, so this counts as a successful send and the wait goes ahead.
  module.send_result = 0x10000;
  module.answer("R05", {">"});
  EXPECT_EQ(send_and_await_ack("R05", 25001, kYield), RES_OK);
}

TEST(NodeIdCheck, RefusesBit7) {
  // 127 is 0x7F, the highest ID accepted; 128 is 0x80, the first with bit 7 set.
  EXPECT_TRUE(node_id_ok(0));
  EXPECT_TRUE(node_id_ok(127));
  EXPECT_FALSE(node_id_ok(128));
  EXPECT_FALSE(node_id_ok(255));
}

}  // namespace
}  // namespace tarnix::link
