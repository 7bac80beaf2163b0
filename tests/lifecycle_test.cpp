// Opening and closing the link: the open count, the thread started once, the bit-rate command.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "link/lifecycle.h"
#include "link/queues.h"
#include "link/rx_thread.h"
#include "support/scripted_module.h"
#include "tarnix.h"

namespace tarnix::link {
namespace {

using test::ScriptedModule;

// The index becomes two hex digits after a C, so 5 gives "C05". One successful configure does all
// of its work here: it opens the port, starts the thread, sends one command and counts once.
TEST(Configure, SendsTheBitRateIndexAsTwoHexDigits) {
  struct Row {
    uint8_t index;
    const char *command;
  };
  for (const Row row : {Row{0, "C00"}, Row{5, "C05"}, Row{7, "C07"}}) {
    // A new module for each row: no row shuts down, so the expected count of 1 holds only if the
    // link state starts from zero again with each module.
    ScriptedModule module;
    module.answer(row.command, {">"});
    EXPECT_EQ(Tarnix_Configure(row.index), RES_OK);
    EXPECT_EQ(module.sent(), std::vector<std::string>{row.command});
    EXPECT_EQ(module.opens, 1);
    EXPECT_EQ(module.thread_starts, 1);
    EXPECT_EQ(link_state().open_count, 1);
    EXPECT_TRUE(link_state().receive_thread_started);
  }
}

TEST(Configure, IndexAbove7IsRefusedWithNothingTouched) {
  ScriptedModule module;
  // This unread acknowledgement is a marker. An accepted configure empties the queues, so finding
  // it still there shows that the index is checked before anything else happens.
  ScriptedModule::deliver(">");
  EXPECT_EQ(Tarnix_Configure(8), RES_PARAMETER);
  EXPECT_EQ(Tarnix_Configure(255), RES_PARAMETER);
  EXPECT_TRUE(module.sent().empty());
  EXPECT_EQ(module.opens, 0);
  EXPECT_EQ(module.thread_starts, 0);
  EXPECT_TRUE(queues().ack.has_records());  // no queue emptied
}

TEST(Configure, FailedOpenClosesOnceAndEmptiesTheQueues) {
  ScriptedModule module;
  // Any value whose low 16 bits are not zero reads as a failed open; 1 is the simplest.
  module.open_result = 1;
  ScriptedModule::deliver(">");
  EXPECT_EQ(Tarnix_Configure(5), RES_OPEN_FAILED);
  EXPECT_EQ(module.opens, 1);
  // The port is closed even though its open failed, while the count never leaves 0.
  EXPECT_EQ(module.closes, 1);
  EXPECT_EQ(module.thread_starts, 0);
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_FALSE(queues().ack.has_records());
  EXPECT_TRUE(module.sent().empty());
}

TEST(Configure, OnlyTheLow16BitsOfTheOpenResultCount) {
  ScriptedModule module;
  // 0x20000 is not zero as an int, but its low 16 bits are 0x0000, so the open counts as
  // successful.
  module.open_result = 0x20000;
  module.answer("C05", {">"});
  EXPECT_EQ(Tarnix_Configure(5), RES_OK);
  EXPECT_EQ(link_state().open_count, 1);
}

TEST(Configure, ThreadThatCannotStartTakesTheCountBackAndIsTriedAgain) {
  ScriptedModule module;
  // The port is already open when the thread fails to start, so the configure has to close it
  // again, and it gives up before sending a command.
  module.thread_result = 1;
  EXPECT_EQ(Tarnix_Configure(5), RES_OPEN_FAILED);
  EXPECT_EQ(module.closes, 1);
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_FALSE(link_state().receive_thread_started);
  EXPECT_TRUE(module.sent().empty());
  module.thread_result = 0;
  module.answer("C05", {">"});
  EXPECT_EQ(Tarnix_Configure(5), RES_OK);
  // Attempts are counted, not successes: the failed start and the one that worked make 2.
  EXPECT_EQ(module.thread_starts, 2);
  EXPECT_TRUE(link_state().receive_thread_started);
}

TEST(Configure, FailedSendTakesTheCountBack) {
  ScriptedModule module;
  // A failed send returns the same RES_TIMEOUT as a missing reply. The pause count tells them
  // apart: 0 here, because the wait for a reply is never entered.
  module.send_result = 1;
  EXPECT_EQ(Tarnix_Configure(5), RES_TIMEOUT);
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_EQ(module.closes, 1);
  EXPECT_EQ(module.pauses(), 0u);
}

TEST(Configure, NoReplyWithin25001PollsTakesTheCountBack) {
  ScriptedModule module;
  // The acknowledgement is due one pause after the last one the configure makes. Waiting a single
  // poll longer would find it and turn the result into RES_OK.
  module.deliver_at_pause(25002, ">");
  EXPECT_EQ(Tarnix_Configure(5), RES_TIMEOUT);
  EXPECT_EQ(module.pauses_of(0), 25001u);
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_EQ(module.closes, 1);
}

TEST(Configure, ErrorLineKeepsTheCountAndThePortOpen) {
  // "R21" gives 21 like a timeout, and "R00" gives 0 like an acknowledgement: both still count.
  struct Row {
    const char *line;
    int result;
  };
  for (const Row row : {Row{"R07", 7}, Row{"R21", 21}, Row{"R00", 0}}) {
    SCOPED_TRACE(row.line);
    ScriptedModule module;
    module.answer("C05", {row.line});
    EXPECT_EQ(Tarnix_Configure(5), row.result);
    EXPECT_EQ(link_state().open_count, 1);
    EXPECT_EQ(module.closes, 0);
    // The configure takes the error line out of its queue, so it can't be mistaken for the answer
    // to a later command.
    EXPECT_FALSE(queues().error.has_records());
  }
}

TEST(Configure, SecondConfigureEmptiesQueuesCountsAndSendsAgainWithoutOpening) {
  ScriptedModule module;
  module.answer("C05", {">"});
  module.answer("C03", {">"});
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  // An event left unread between two configures is lost, because the second one empties the queues
  // even though the port is already open.
  ScriptedModule::deliver("<P1810");
  EXPECT_EQ(Tarnix_Configure(3), RES_OK);
  EXPECT_FALSE(queues().event.has_records());
  EXPECT_EQ(module.sent(), (std::vector<std::string>{"C05", "C03"}));
  EXPECT_EQ(module.opens, 1);
  EXPECT_EQ(module.thread_starts, 1);
  EXPECT_EQ(link_state().open_count, 2);
}

TEST(Configure, TimeoutWhileOpenTakesBackOnlyItsOwnCount) {
  ScriptedModule module;
  module.answer("C05", {">"});
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  // The only scripted "C05" answer went to the first configure, so this one meets silence. Its own
  // count is taken back, leaving 1, and the port stays open for the first.
  EXPECT_EQ(Tarnix_Configure(5), RES_TIMEOUT);
  EXPECT_EQ(link_state().open_count, 1);
  EXPECT_EQ(module.closes, 0);
}

TEST(Shutdown, BalancesConfiguresAndClosesAtTheLast) {
  ScriptedModule module;
  module.answer("C05", {">"});
  module.answer("C05", {">"});
  module.answer("Q00", {">"});
  module.answer("Q00", {">"});
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  // Each shutdown sends "Q00", not just the last one, but the port closes only when the count goes
  // from 1 to 0.
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(link_state().open_count, 1);
  EXPECT_EQ(module.closes, 0);
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_EQ(module.closes, 1);
  EXPECT_EQ(module.sent(), (std::vector<std::string>{"C05", "C05", "Q00", "Q00"}));
  // The thread keeps running; the next configure reopens the port and starts none.
  module.answer("C05", {">"});
  EXPECT_EQ(Tarnix_Configure(5), RES_OK);
  EXPECT_EQ(module.opens, 2);
  EXPECT_EQ(module.thread_starts, 1);
}

TEST(Shutdown, ErrorLineTimeoutOrFailedSendLeaveCountAndPort) {
  struct Row {
    const char *name;
    const char *reply;
    int send_result;
    int result;
    uint64_t pauses;
  };
  // A shutdown waits up to 50001 pauses, against 25001 for a configure. An error line is found
  // after one pause, and a failed send doesn't wait at all.
  const Row rows[] = {{"error line", "R05", 0, 5, 1},
                      {"no reply", nullptr, 0, RES_TIMEOUT, 50001},
                      {"send fails", nullptr, 1, RES_TIMEOUT, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    module.answer("C05", {">"});
    ASSERT_EQ(Tarnix_Configure(5), RES_OK);
    // The configure above has pauses of its own, so only the difference belongs to the shutdown.
    const uint64_t before = module.pauses();
    if (row.reply != nullptr) module.answer("Q00", {row.reply});
    // Set only now, since the configure needs a working send to bring the count to 1.
    module.send_result = row.send_result;
    EXPECT_EQ(Tarnix_ShutdownMaster(), row.result);
    EXPECT_EQ(module.pauses() - before, row.pauses);
    EXPECT_EQ(link_state().open_count, 1);
    EXPECT_EQ(module.closes, 0);
  }
}

// The module's error number 00 reads as RES_OK, so it lets go of the port as an acknowledgement
// does: RES_OK from a shutdown always means the configure was balanced.
TEST(Shutdown, ErrorLine00BalancesTheConfigureAsAnAcknowledgementDoes) {
  ScriptedModule module;
  module.answer("C05", {">"});
  // A configure answered by "R00" is counted like an acknowledged one, so two shutdowns are needed
  // to go from 2 to 0.
  module.answer("C05", {"R00"});
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  ASSERT_EQ(link_state().open_count, 2);
  module.answer("Q00", {"R00"});
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(link_state().open_count, 1);
  EXPECT_EQ(module.closes, 0);
  module.answer("Q00", {"R00"});
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_EQ(module.closes, 1);
}

// An acknowledgement that came before the stop command (a late one, or one doubled) is dropped
// by its send: the module's own answer decides, and the port stays held after an error line.
TEST(Shutdown, AnAcknowledgementFromBeforeItsCommandDoesNotAnswerIt) {
  ScriptedModule module;
  module.answer("C05", {">"});
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  // If this stale acknowledgement were taken as the answer to "Q00", the shutdown would return
  // RES_OK and close a port that the module refused to let go.
  ScriptedModule::deliver(">");
  module.answer("Q00", {"R05"});
  EXPECT_EQ(Tarnix_ShutdownMaster(), 5);
  EXPECT_EQ(link_state().open_count, 1);
  EXPECT_EQ(module.closes, 0);
  EXPECT_FALSE(queues().ack.has_records());
}

TEST(Shutdown, AcknowledgedWithNothingOpenStaysAtZero) {
  ScriptedModule module;
  module.answer("Q00", {">"});
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  // The count is an unsigned byte: taking 1 from 0 would wrap to 255 and leave the port looking
  // held.
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_EQ(module.closes, 0);
}

TEST(Configure, CountStopsAt255AndIsNotTakenBackBeyondIt) {
  ScriptedModule module;
  for (int k = 0; k < 256; ++k)
    module.answer("C01", {">"});
  // The first 255 configures bring the count to 255. The 256th still succeeds but leaves it there,
  // where a plain increment would wrap to 0.
  for (int k = 0; k < 256; ++k)
    ASSERT_EQ(Tarnix_Configure(1), RES_OK);
  EXPECT_EQ(link_state().open_count, 255);
  EXPECT_EQ(Tarnix_Configure(1), RES_TIMEOUT);  // not counted, so nothing taken back
  EXPECT_EQ(link_state().open_count, 255);
  EXPECT_EQ(module.closes, 0);
}

// A reconfigure sends the bit rate of the last acknowledged configure again and leaves the
// open count as it was, whatever it gets.
TEST(Reconfigure, SendsTheLastAcknowledgedBitRateAgainAndLeavesTheCount) {
  struct Row {
    const char *name;
    std::vector<std::string> configures;  ///< the answers of Configure(5) and Configure(7)
    std::vector<std::string> answer;      ///< the answer to the reconfigure
    int result;
    std::vector<std::string> sent;  ///< after the configures
    uint64_t pauses;
  };
  // In the "R02" row the port is open and counted, yet the reconfigure fails at once with no
  // command and no pause: it needs an acknowledged bit rate, not just an open port. An empty
  // answer list means the module stays silent.
  const Row rows[] = {
      {"acknowledged", {">"}, {">"}, RES_OK, {"C05"}, 1},
      {"after a second configure, its index", {">", ">"}, {">"}, RES_OK, {"C07"}, 1},
      {"an error line", {">"}, {"R01"}, 1, {"C05"}, 1},
      {"no answer", {">"}, {}, RES_TIMEOUT, {"C05"}, 25001},
      {"the configure answered by an error line: nothing acknowledged",
       {"R02"},
       {},
       RES_OPEN_FAILED,
       {},
       0},
      {"no configure", {}, {}, RES_OPEN_FAILED, {}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    const uint8_t indexes[] = {5, 7};
    for (std::size_t k = 0; k < row.configures.size(); ++k) {
      module.answer_next({row.configures[k]});
      // The result is ignored on purpose, as one row has this configure answered by an error line.
      Tarnix_Configure(indexes[k]);
    }
    const uint8_t count = link_state().open_count;
    const auto sent_before = static_cast<std::ptrdiff_t>(module.sent().size());
    const uint64_t pauses_before = module.pauses();
    module.answer_next(row.answer);
    EXPECT_EQ(Tarnix_Reconfigure(), row.result);
    EXPECT_EQ(link_state().open_count, count);
    // Both iterators must belong to the same vector, so this relies on sent() returning a
    // reference rather than a copy.
    EXPECT_EQ(std::vector<std::string>(module.sent().begin() + sent_before, module.sent().end()),
              row.sent);
    EXPECT_EQ(module.pauses() - pauses_before, row.pauses);
    // The single open comes from the first configure; a reconfigure never opens the port itself.
    EXPECT_EQ(module.opens, row.configures.empty() ? 0 : 1);
  }
}

TEST(Version, Is1Point01BeforeAnyConfigure) {
  ScriptedModule module;
  // The version is available with the port closed and no command sent. The comparison allows for
  // rounding, as 1.01 has no exact binary form.
  EXPECT_FLOAT_EQ(Tarnix_GetVersion(), 1.01f);
  EXPECT_TRUE(module.sent().empty());
  EXPECT_EQ(module.opens, 0);
}

}  // namespace
}  // namespace tarnix::link
