// Back in step after any sign of being out of step: each sign puts the link out of step, the
// next call's wire shows the barrier first and the call takes its own answer; the barrier's
// own outcomes; the list type it uses; an SDO frame answers only a request of its kind. All
// against the scripted module.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/lifecycle.h"
#include "link/queues.h"
#include "link/step.h"
#include "support/scripted_module.h"
#include "tarnix.h"

namespace tarnix::link {
namespace {

using test::ScriptedModule;
using Strings = std::vector<std::string>;

/// The empty list message of each barrier: types 2, 3 and 1.
const std::string kEmptyPdoList = "^20000";
const std::string kEmptyCobIdList = "^30000";
const std::string kEmptySdoList = "^10000";

/// Node 5's answers for 0x1017:00 (1000 ms): upload response, download confirmation.
const std::string kHeartbeatUpload =
    ">i058"
    "4B171000"
    "E8030000";
const std::string kHeartbeatWritten =
    ">i058"
    "60171000"
    "00000000";
const std::string kHeartbeatAborted =
    ">i058"
    "80171000"
    "00000206";
/// A PDO event of COB-ID 0x181 with one byte.
const std::string kPdoEvent =
    "<P181"
    "1"
    "FF";

int read_heartbeat(std::string *value = nullptr) {
  uint8_t length = 0xEE;
  uint8_t data[255] = {};
  const int result = Tarnix_ReadSDO(5, 0x1017, 0, &length, data);
  if (value != nullptr) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X", data[4], data[5]);
    *value = length == 8 ? text : "-";
  }
  return result;
}

int write_heartbeat(uint8_t *first = nullptr) {
  const uint8_t bytes[2] = {0xE8, 0x03};
  uint8_t reply_length = 0xEE;
  uint8_t reply[16] = {};
  const int result = Tarnix_WriteSDO(5, 0x1017, 0, 2, bytes, &reply_length, reply);
  if (first != nullptr) *first = reply[0];
  return result;
}

int state_of_5() {
  uint8_t state = 0xEE;
  const int result = Tarnix_GetState(5, &state);
  return result == RES_OK ? state : -result;
}

// Each sign, then a state read: the barrier goes first (answered at once) and the state read
// takes its own answer. Rows that are no sign show the state read alone.
TEST(InStep, EachSignPutsTheNextCallBehindTheBarrier) {
  struct Row {
    const char *name;
    std::function<void(ScriptedModule &)> sign;
    Strings sign_sent;
    bool out_of_step;
  };
  const Row rows[] = {
      {"a wait that runs out",
       [](ScriptedModule &) { EXPECT_EQ(Tarnix_RemoveNode(5), RES_TIMEOUT); },
       {"R05"},
       true},
      {"an error line",
       [](ScriptedModule &m) {
         m.answer("R05", {"R04"});
         EXPECT_EQ(Tarnix_RemoveNode(5), 4);
       },
       {"R05"},
       true},
      {"an upload sent a second time",
       [](ScriptedModule &m) {
         m.answer("S05101700", {});
         m.answer("S05101700", {kHeartbeatUpload});
         EXPECT_EQ(read_heartbeat(), RES_OK);
       },
       {"S05101700", "S05101700"},
       true},
      {"a state line of another node",
       [](ScriptedModule &m) {
         m.answer("M06", {">M0505", ">M0604"});
         uint8_t state = 0;
         EXPECT_EQ(Tarnix_GetState(6, &state), RES_OK);
         EXPECT_EQ(state, 4);
       },
       {"M06"},
       true},
      {"a remote PDO answer of another COB-ID",
       [](ScriptedModule &m) {
         m.answer("P181", {">P1821AA", ">P18112B"});
         uint8_t length = 0;
         uint8_t data[16] = {};
         EXPECT_EQ(Tarnix_RemotePDO(0x181, &length, data), RES_OK);
         EXPECT_EQ(data[0], 0x2B);
       },
       {"P181"},
       true},
      {"a download confirmation offered to a read",
       [](ScriptedModule &m) {
         m.answer("S05101700", {kHeartbeatWritten, kHeartbeatUpload});
         std::string value;
         EXPECT_EQ(read_heartbeat(&value), RES_OK);
         EXPECT_EQ(value, "E8 03");
       },
       {"S05101700"},
       true},
      {"an upload response offered to a write",
       [](ScriptedModule &m) {
         m.answer("s0510170002dE803", {kHeartbeatUpload, kHeartbeatWritten});
         uint8_t first = 0;
         EXPECT_EQ(write_heartbeat(&first), RES_OK);
         EXPECT_EQ(first, 0x60);
       },
       {"s0510170002dE803"},
       true},
      {"a segment whose toggle bit is set cannot start an upload",
       [](ScriptedModule &m) {
         m.answer("S05101700", {">s058"
                                "11"
                                "22334455667788"});
         m.deliver_at_pause(m.pauses() + 2, kHeartbeatUpload);
         std::string value;
         EXPECT_EQ(read_heartbeat(&value), RES_OK);
         EXPECT_EQ(value, "E8 03");
       },
       {"S05101700"},
       true},
      {"an installation's upload response confirms nothing",
       [](ScriptedModule &m) {
         m.answer("D05185t000000000", {kHeartbeatUpload});
         const uint8_t mapping[4] = {};
         EXPECT_EQ(Tarnix_InstallPDO(5, 0x185, 1, 0, mapping), RES_TIMEOUT);
       },
       {"D05185t000000000"},
       true},
      {"an answer filed while no command is outstanding",
       [](ScriptedModule &) { ScriptedModule::arrive(">"); },
       {},
       true},
      {"an event filed while no command is outstanding: no sign",
       [](ScriptedModule &) { ScriptedModule::arrive(kPdoEvent); },
       {},
       false},
      {"the scan's end: no sign",
       [](ScriptedModule &m) {
         m.answer("Ea", {"^00004" + std::string("0005"), "R00"});
         EXPECT_EQ(Tarnix_ScanNodeList(), RES_OK);
       },
       {"Ea"},
       false},
      {"a send that fails: nothing went out, no sign",
       [](ScriptedModule &m) {
         m.send_result = 1;
         EXPECT_EQ(Tarnix_RemoveNode(5), RES_TIMEOUT);
         m.send_result = 0;
       },
       {"R05"},
       false},
      {"an abort frame answers the read: no sign",
       [](ScriptedModule &m) {
         m.answer("S05101700", {kHeartbeatAborted});
         EXPECT_EQ(read_heartbeat(), RES_OK);
       },
       {"S05101700"},
       false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    row.sign(module);
    EXPECT_EQ(out_of_step(), row.out_of_step);
    const uint64_t pauses_before = module.pauses();
    module.answer("Egp", {kEmptyPdoList});
    module.answer("M05", {">M0505"});
    EXPECT_EQ(state_of_5(), 5) << "the state read takes its own answer";
    Strings sent = row.sign_sent;
    if (row.out_of_step) sent.push_back("Egp");
    sent.push_back("M05");
    EXPECT_EQ(module.sent(), sent);
    EXPECT_EQ(module.pauses() - pauses_before, row.out_of_step ? 2u : 1u);
    EXPECT_FALSE(out_of_step());
  }
}

// The barrier drops what came before its answer in every reply queue and the error queue,
// and leaves the events.
TEST(InStep, TheBarrierDropsEveryAnswerBeforeItsOwnAndLeavesTheEvents) {
  ScriptedModule module;
  mark_out_of_step();
  const BarrierCounts before = barrier_counts();
  ScriptedModule::deliver(kPdoEvent);
  module.answer("Egp", {">", ">M0505", kHeartbeatUpload, ">s05001122334455667", ">P1811FF", "R01",
                        "^10006" + std::string("100D00"), "^300040185", kEmptyPdoList});
  module.answer("R05", {"R04"});
  EXPECT_EQ(Tarnix_RemoveNode(5), 4) << "its own answer, not the acknowledgement before it";
  EXPECT_EQ(module.sent(), (Strings{"Egp", "R05"}));
  ReplyQueues &all = queues();
  EXPECT_FALSE(all.ack.has_records() || all.state.has_records() || all.sdo_reply.has_records() ||
               all.sdo_segment.has_records() || all.remote_pdo.has_records() ||
               all.error.has_records() || all.list[kSdoPollList].has_records() ||
               all.list[kPdoPollList].has_records() || all.list[kCobIdList].has_records());
  EXPECT_TRUE(all.event.has_records());
  EXPECT_EQ(barrier_counts().sent, before.sent + 1);
  EXPECT_EQ(barrier_counts().in_step, before.in_step + 1);
}

// What the barrier gets: its answer at once, after answers still owed, late, never, or an
// error line. The call goes on in every case; the flag stays set when the barrier failed, and
// the next call tries again with a list type that the failed barrier's late answer cannot take.
TEST(InStep, TheBarriersOutcomes) {
  struct Row {
    const char *name;
    Strings lines;                                        ///< filed when the barrier is sent
    std::vector<std::pair<uint64_t, std::string>> later;  ///< filed at that pause
    uint64_t barrier_polls;
    bool in_step;
  };
  const Row rows[] = {
      {"answered at once", {kEmptyPdoList}, {}, 1, true},
      {"answered after an owed error line and acknowledgement",
       {"R02", ">", kEmptyPdoList},
       {},
       1,
       true},
      {"answered late, within its budget", {}, {{40000, kEmptyPdoList}}, 40000, true},
      {"not answered", {}, {}, kBarrierBudget, false},
      {"answered by an error line: its quiet span ends it",
       {"R01"},
       {},
       1 + kBarrierQuietPolls,
       false},
      {"an error line, then its own answer within the quiet span",
       {"R01"},
       {{kBarrierQuietPolls, kEmptyPdoList}},
       kBarrierQuietPolls,
       true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    mark_out_of_step();
    module.answer("Egp", row.lines);
    for (const auto &[pause, line] : row.later)
      module.deliver_at_pause(pause, line);
    module.answer("R05", {">"});
    EXPECT_EQ(Tarnix_RemoveNode(5), RES_OK) << "the call goes on and takes its own answer";
    EXPECT_EQ(module.sent(), (Strings{"Egp", "R05"}));
    EXPECT_EQ(module.pauses(), row.barrier_polls + 1);
    EXPECT_EQ(out_of_step(), !row.in_step);
    if (!row.in_step) {
      // The failed barrier's answer may still come as a list of type 2: the next barrier reads
      // the COB-ID list, and the one after that (both failed) the SDO polling list.
      module.answer("R06", {">"});
      EXPECT_EQ(Tarnix_RemoveNode(6), RES_OK);
      module.answer("R07", {">"});
      EXPECT_EQ(Tarnix_RemoveNode(7), RES_OK);
      EXPECT_EQ(module.sent(), (Strings{"Egp", "R05", "Egc00", "R06", "Egs01", "R07"}));
    }
  }
}

// No barrier reads the list that the coming call reads, nor one whose answer is still owed.
TEST(InStep, TheBarriersListIsNeitherTheCallsNorOneStillOwed) {
  {
    SCOPED_TRACE("a PDO polling list read while out of step");
    ScriptedModule module;
    mark_out_of_step();
    module.answer("Egc00", {kEmptyCobIdList});
    module.answer("Egp", {"^20003" + std::string("\x01\x08\x05")});
    uint16_t cob_ids[33] = {};
    EXPECT_EQ(Tarnix_GetPDOPollingList(cob_ids), RES_OK);
    EXPECT_EQ(cob_ids[0], 0x185);
    EXPECT_EQ(module.sent(), (Strings{"Egc00", "Egp"}));
  }
  {
    SCOPED_TRACE("after a PDO polling list read that ran out");
    ScriptedModule module;
    uint16_t cob_ids[33] = {};
    EXPECT_EQ(Tarnix_GetPDOPollingList(cob_ids), RES_TIMEOUT);
    // The late list, then the barrier's.
    module.answer("Egc00", {"^20003" + std::string("\x01\x08\x05"), kEmptyCobIdList});
    module.answer("R05", {">"});
    EXPECT_EQ(Tarnix_RemoveNode(5), RES_OK);
    EXPECT_EQ(module.sent(), (Strings{"Egp", "Egc00", "R05"}));
    EXPECT_FALSE(queues().list[kPdoPollList].has_records());
    EXPECT_FALSE(out_of_step());
  }
  {
    SCOPED_TRACE("a COB-ID list read, the PDO list still owed: the SDO polling list");
    ScriptedModule module;
    owe_list(kPdoPollList);
    mark_out_of_step();
    module.answer("Egs01", {kEmptySdoList});
    module.answer("Egc00", {"^30004" + std::string("\x00\x01\x08\x05", 4)});
    uint8_t kinds[25] = {};
    uint16_t cob_ids[25] = {};
    EXPECT_EQ(Tarnix_GetTotalCobIdList(0, kinds, cob_ids), RES_OK);
    EXPECT_EQ(cob_ids[0], 0x185);
    EXPECT_EQ(module.sent(), (Strings{"Egs01", "Egc00"}));
  }
}

// A configure or reconfigure acknowledged while out of step runs the barrier right after.
TEST(InStep, AnAcknowledgedConfigureRunsTheBarrierWhenOutOfStep) {
  ScriptedModule module;
  mark_out_of_step();
  module.answer("C05", {">"});
  module.answer("Egp", {kEmptyPdoList});
  EXPECT_EQ(Tarnix_Configure(5), RES_OK);
  EXPECT_FALSE(out_of_step());
  module.answer("R05", {"R03"});
  EXPECT_EQ(Tarnix_RemoveNode(5), 3);
  module.answer("C05", {">"});
  module.answer("Egp", {kEmptyPdoList});
  EXPECT_EQ(Tarnix_Reconfigure(), RES_OK);
  EXPECT_FALSE(out_of_step());
  EXPECT_EQ(module.sent(), (Strings{"C05", "Egp", "R05", "C05", "Egp"}));
  EXPECT_EQ(link_state().open_count, 1);
}

// An SDO frame answers only a request of its transfer's kind: offered alone, the other kind is
// dropped and the call waits out its budget.
TEST(InStep, AnSdoFrameOfTheOtherKindAloneAnswersNothing) {
  {
    SCOPED_TRACE("a download confirmation offered to a read");
    ScriptedModule module;
    module.answer("S05101700", {kHeartbeatWritten});
    std::string value;
    EXPECT_EQ(read_heartbeat(&value), RES_TIMEOUT);
    EXPECT_EQ(value, "-");
    EXPECT_EQ(module.sent(), Strings(2, "S05101700"));
    EXPECT_EQ(module.pauses(), 2u * 20001);
  }
  {
    SCOPED_TRACE("an upload response offered to a write");
    ScriptedModule module;
    module.answer("s0510170002dE803", {kHeartbeatUpload});
    EXPECT_EQ(write_heartbeat(), RES_TIMEOUT);
    EXPECT_EQ(module.sent(), Strings{"s0510170002dE803"});
    EXPECT_EQ(module.pauses(), 25001u);
  }
}

const ScriptedModule *g_module = nullptr;

// A second copy of the previous call's answer lands inside the next call's wait, one line's
// time after the first (or later, when the receive thread was slow, but before the call's own
// answer could have come): the call holds it and takes its own answer when that comes; a held
// answer with nothing after it is the call's own. Each row: the previous call takes `first`,
// then the call under test is sent and `lines` land at their pauses.
TEST(InStep, ADoubledAnswerIsHeldForTheCallsOwn) {
  const std::string kOther =
      ">i058"
      "4B171000"
      "D0070000";  // 2000 ms
  struct Row {
    const char *name;
    std::function<std::pair<int, std::string>()> call;  ///< result and what it delivered
    std::string first;
    std::vector<std::pair<uint64_t, std::string>> lines;
    std::pair<int, std::string> expected;
    uint64_t pauses;
    bool out_of_step;
  };
  const auto heartbeat = [] {
    std::string value;
    const int result = read_heartbeat(&value);
    return std::make_pair(result, value);
  };
  const auto state = [] { return std::make_pair(RES_OK, std::to_string(state_of_5())); };
  // Lines land at the pauses given, counted from the call's send; 0.1 ms a pause.
  const Row rows[] = {
      {"a read's copy, then its own answer",
       heartbeat,
       kHeartbeatUpload,
       {{1, kHeartbeatUpload}, {30, kOther}},
       {RES_OK, "D0 07"},
       30,
       true},
      {"a copy filed late, yet before the command and its answer could cross the line",
       heartbeat,
       kHeartbeatUpload,
       {{27, kHeartbeatUpload}, {40, kOther}},
       {RES_OK, "D0 07"},
       40,
       true},
      {"a read's copy alone: taken after the hold",
       heartbeat,
       kHeartbeatUpload,
       {{1, kHeartbeatUpload}},
       {RES_OK, "E8 03"},
       1 + kCopyHoldPolls,
       false},
      {"the same answer a line's time later is no copy",
       heartbeat,
       kHeartbeatUpload,
       {{30, kHeartbeatUpload}},
       {RES_OK, "E8 03"},
       30,
       false},
      {"another value at once is no copy",
       heartbeat,
       kHeartbeatUpload,
       {{1, kOther}},
       {RES_OK, "D0 07"},
       1,
       false},
      {"a state line's copy, then its own",
       state,
       ">M0505",
       {{1, ">M0505"}, {20, ">M0504"}},
       {RES_OK, "4"},
       20,
       true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    // A clock of pauses alone, so that a line due at a pause of the next call lands as close
    // after the first answer as those pauses make it.
    g_module = &module;
    install_clock([] { return (g_module->pauses() + 1) * ScriptedModule::kPauseNanos; });
    // The previous call: its answer lands and is taken at the first look.
    const bool state_row = row.first.starts_with(">M");
    module.answer(state_row ? "M05" : "S05101700", {row.first});
    EXPECT_EQ(row.call().first, RES_OK);
    for (const auto &[pause, line] : row.lines)
      module.deliver_at_pause(module.pauses() + pause, line);
    const uint64_t pauses_before = module.pauses();
    EXPECT_EQ(row.call(), row.expected);
    EXPECT_EQ(module.pauses() - pauses_before, row.pauses);
    EXPECT_EQ(out_of_step(), row.out_of_step);
  }
}

// A copy of the previous call's answer that the receive thread files late, when the call's own
// answer could already have come, is still told from the call's own by where its bytes stood:
// read over when they had reached the host before the command was sent; held when they came so
// soon after the send that no answer of their length could have crossed the line yet, or when
// another answer already waits behind it. Each row: the previous call takes the heartbeat's
// upload; its copy reaches the host at `copy_reaches` (pauses from the send; -1: before it) and
// is filed at `copy_filed`; the call's own answer, another value, lands at `own_at`. (On a link
// that answers at once no answer is held, and only the first rule holds.)
TEST(InStep, ACopyFiledLateIsToldByWhenItsBytesCame) {
  const std::string kOwn =
      ">i058"
      "4B171000"
      "D0070000";  // 2000 ms
  struct Row {
    const char *name;
    int64_t copy_reaches;
    uint64_t copy_filed;
    uint64_t own_at;
    uint64_t pauses;  ///< of the call under test
    bool paced;       ///< the configure acknowledged as the line carries it
  };
  const Row rows[] = {
      {"on the host before the send: read over, on any link", -1, 35, 40, 40, false},
      {"on the host early in the wait, as the line keeps its pace: held", 5, 35, 40, 40, true},
      {"filed with the call's own behind it: held, the own taken", 35, 35, 35, 36, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    g_module = &module;
    install_clock([] { return (g_module->pauses() + 1) * ScriptedModule::kPauseNanos; });
    module.deliver_at_pause(row.paced ? 6 : 1, ">");
    ASSERT_EQ(Tarnix_Configure(5), RES_OK);
    module.answer("S05101700", {kHeartbeatUpload});
    ASSERT_EQ(read_heartbeat(), RES_OK);
    const uint64_t send = module.pauses();
    if (row.copy_reaches < 0) {
      module.read_late(send, send + row.copy_filed, kHeartbeatUpload);
    } else {
      module.read_late(send + static_cast<uint64_t>(row.copy_reaches), send + row.copy_filed,
                       kHeartbeatUpload);
    }
    module.deliver_at_pause(send + row.own_at, kOwn);
    std::string value;
    EXPECT_EQ(read_heartbeat(&value), RES_OK);
    EXPECT_EQ(value, "D0 07");
    EXPECT_EQ(module.pauses() - send, row.pauses);
    EXPECT_TRUE(out_of_step());
  }
}

// A module that acknowledges the configure sooner than the line could carry it does not keep the
// line's pace: a doubled line there comes with its first, before the next command, and is
// dropped with what waits; no answer is held, so repeated reads of an unchanged value cost no
// hold. One that answers at the line's pace has its copies held.
TEST(InStep, NoAnswerIsHeldOnALinkThatDoesNotKeepTheLinesPace) {
  struct Row {
    const char *name;
    uint64_t configure_pauses;  ///< when the acknowledgement comes, 0.1 ms a pause
    uint64_t read_pauses;       ///< the read whose answer is the same text at once
  };
  const Row rows[] = {
      {"acknowledged at once: not paced", 1, 1},
      {"acknowledged after 0.6 ms, as the line carries it: paced", 6, 1 + kCopyHoldPolls},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    g_module = &module;
    install_clock([] { return (g_module->pauses() + 1) * ScriptedModule::kPauseNanos; });
    module.deliver_at_pause(row.configure_pauses, ">");
    EXPECT_EQ(Tarnix_Configure(5), RES_OK);
    module.answer("S05101700", {kHeartbeatUpload});
    EXPECT_EQ(read_heartbeat(), RES_OK);
    module.deliver_at_pause(module.pauses() + 1, kHeartbeatUpload);
    const uint64_t before = module.pauses();
    std::string value;
    EXPECT_EQ(read_heartbeat(&value), RES_OK);
    EXPECT_EQ(value, "E8 03");
    EXPECT_EQ(module.pauses() - before, row.read_pauses);
  }
}

}  // namespace
}  // namespace tarnix::link
