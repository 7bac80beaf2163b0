// Faults of the module and of its line, end to end: the simulated module in process on a
// pseudo-terminal at line rate, reached through a symlink in TARNIX_COM0, and the real serial
// port, receive thread and waits. Each test injects one fault and runs a workload with calls of
// every family through it, then twice more once it is over:
//  - through the fault and the first pass after it, every call returns within its poll budget
//    (pauses counted on this thread) with a result its export may give, and writes nothing past
//    the room its outputs have;
//  - from the first call after the fault on, with no pause between, no call succeeds with an
//    answer other than its own: a sign that an answer may still come puts the next call behind
//    a barrier that drops everything the module sent before the barrier's own answer;
//  - passes after the fault run until one comes out clean (four at most: a call that the fault
//    cut short can leave the module changed until it runs whole again);
//  - in the pass after them every call succeeds with the module's documented answer, without a
//    new configure where the module kept its state.
// The receive thread is shared by every test here; each balances its configures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/lifecycle.h"
#include "link/platform.h"
#include "link/queues.h"
#include "sim.h"
#include "sim/node.h"
#include "soak/workload.h"
#include "support/pty.h"
#include "tarnix.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnix::soak;
using tarnix::sim::Fault;
using tarnix::sim::FaultKind;
using tarnix::test::Millis;
using tarnix::test::wait_until;

/// What a phase of a test came to, printed for the record.
struct Tally {
  uint64_t calls = 0;
  std::map<int, uint64_t> results;
  /// The calls that did not succeed, and how often.
  std::map<std::string, uint64_t> failed;
  uint64_t most_pauses = 0;
  Clock::duration longest{};
  /// Successes that carried another answer than their own.
  uint64_t wrong = 0;

  void add(const Step &step, const Call &call) {
    ++calls;
    ++results[call.result];
    if (call.result != RES_OK) ++failed[step.name];
    most_pauses = std::max(most_pauses, call.pauses);
    longest = std::max(longest, call.took);
  }
  void add(const Tally &other) {
    calls += other.calls;
    for (const auto &[code, count] : other.results)
      results[code] += count;
    for (const auto &[name, count] : other.failed)
      failed[name] += count;
    most_pauses = std::max(most_pauses, other.most_pauses);
    longest = std::max(longest, other.longest);
    wrong += other.wrong;
  }
  uint64_t timeouts() const {
    const auto found = results.find(RES_TIMEOUT);
    return found == results.end() ? 0 : found->second;
  }
};

Fault fault(FaultKind kind, std::chrono::milliseconds duration = 0ms,
            std::chrono::milliseconds delay = 0ms) {
  Fault f;
  f.kind = kind;
  f.duration = duration;
  f.delay = delay;
  return f;
}

class FaultE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    count_pauses_of_this_thread();
    ASSERT_EQ(tarnix::link::link_state().open_count, 0);
    tarnix::sim::Options options;
    options.link_path = link_.path();
    module_ = std::make_unique<tarnix::sim::Module>(options);
    std::string error;
    started_after_ = Clock::now();
    ASSERT_TRUE(module_->start(&error)) << error;
    started_by_ = Clock::now();
    setenv("TARNIX_COM0", link_.path().c_str(), 1);
    ASSERT_EQ(Tarnix_Configure(5), RES_OK);
    configures_ = 1;
    bring_up();
  }

  void TearDown() override {
    for (; configures_ > 0; --configures_)
      EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
    module_->stop();
    tarnix::link::install_platform(nullptr);
    EXPECT_EQ(tarnix::link::link_state().open_count, 0);
  }

  /// The node in the list, operational, its inputs fixed, no emergencies from its analogue
  /// inputs' limits (their sines cross them), the polling lists saved.
  void bring_up() {
    ASSERT_EQ(Tarnix_AddNode(kNode), RES_OK);
    ASSERT_EQ(Tarnix_ChangeState(kNode, 1), RES_OK);
    const uint8_t unchecked[1] = {0};
    uint8_t reply_length = 0;
    uint8_t reply[16] = {};
    ASSERT_EQ(Tarnix_WriteSDO(kNode, 0x6423, 0, 1, unchecked, &reply_length, reply), RES_OK);
    ASSERT_TRUE(module_->set_digital_inputs(kNode, kInputs));
    ASSERT_EQ(Tarnix_SetSDOPolling(kNode, 0x6000, 1, 60000, 1), RES_OK);
    ASSERT_EQ(Tarnix_SetPDOPolling(0x185, 60000, 1), RES_OK);
    ASSERT_EQ(Tarnix_SavePollingListToEEP(), RES_OK);
  }

  /// One call: its budget, its result and its outputs' room checked, the events taken after it.
  int run(const Step &step, Tally &tally) {
    SCOPED_TRACE(step.name);
    const Call call = run_step(step, out_, garbled_);
    EXPECT_EQ(call.problem, "");
    tally.add(step, call);
    if (call.result == RES_TIMEOUT) ++timeouts_;
    const std::string wrong = wrong_answer(step, call.result, out_);
    if (!wrong.empty()) ++tally.wrong;
    if (fault_over_) {
      EXPECT_EQ(wrong, "") << "a wrong answer after the fault was over";
    }
    take_events();
    return call.result;
  }

  /// Takes every event waiting.
  void take_events() {
    for (;;) {
      std::string problem;
      const auto event = take_event(problem);
      EXPECT_EQ(problem, "");
      if (!event) return;
      flood_.take(*event);
      events_.push_back(*event);
    }
  }

  /// True when every call succeeded with the module's documented answer.
  bool run_pass(const std::vector<Step> &steps, Tally &tally) {
    bool clean = true;
    for (const Step &step : steps)
      clean = run(step, tally) == RES_OK && step.check(out_).empty() && clean;
    return clean;
  }

  /// Passes after a fault, from the first call after it with no pause, until one is clean,
  /// counting how many it took: a call that the fault cut short can leave the module changed
  /// until it runs whole again. No success among them carries another answer than its own.
  void drain() {
    fault_over_ = true;
    int passes = 1;
    while (!run_pass(workload(), after_) && passes < kDrainPasses)
      ++passes;
    ++drain_passes_[passes];
    fault_over_ = false;
  }

  /// Runs the workload until the fault has come and is over, at least once, a pass every 10 ms
  /// at most.
  Tally through_fault(const std::vector<Step> &steps, const std::atomic<bool> &injected) {
    Tally tally;
    for (;;) {
      const auto next = Clock::now() + 10ms;
      run_pass(steps, tally);
      if (injected && !module_->fault_active()) return tally;
      std::this_thread::sleep_until(next);
    }
  }

  /// Every call succeeds with the module's documented answer, and nothing comes unasked but
  /// the flood's events.
  void strict_pass(const std::vector<Step> &steps) {
    Tally tally;
    const uint64_t others = flood_.others;
    for (const Step &step : steps) {
      SCOPED_TRACE(step.name);
      ASSERT_EQ(run(step, tally), RES_OK);
      EXPECT_EQ(step.check(out_), "");
    }
    EXPECT_EQ(flood_.others, others) << "events in a pass without faults";
  }

  /// Rounds of the fault, each coming the given time into the workload so that it meets
  /// another call under way (and then, when given, followed on the injecting thread by
  /// `after_injecting`), and each followed by the pass that takes what it left; then the pass
  /// that must succeed.
  void run_fault(const Fault &fault, const char *name, std::vector<Millis> moments,
                 std::vector<Step> extra = {}, const std::function<void()> &after_injecting = {}) {
    const auto start = Clock::now();
    std::vector<Step> steps = workload();
    steps.insert(steps.end(), extra.begin(), extra.end());
    for (const Millis moment : moments) {
      std::atomic<bool> injected{false};
      std::thread injector([&] {
        std::this_thread::sleep_for(moment);
        EXPECT_TRUE(module_->inject(fault));
        injected = true;
        if (after_injecting) after_injecting();
      });
      const Tally round = through_fault(steps, injected);
      injector.join();
      during_.add(round);
      drain();
    }
    strict_pass(workload());
    EXPECT_EQ(tarnix::link::link_state().open_count, configures_) << "configured again";
    report(name, start);
  }

  /// For the injecting thread, run as the fault comes: ends the faults once they have lasted
  /// `at_least` and a call has timed out since they came, so that a call under way that
  /// outlasts a fixed window (an upload whose resend comes after it, on a slow machine) cannot
  /// hide the fault.
  std::function<void()> end_once_a_call_timed_out(Millis at_least) {
    return [this, at_least] {
      const auto came = Clock::now();
      const uint64_t before = timeouts_.load();
      EXPECT_TRUE(wait_until([&] { return timeouts_.load() > before; }, Millis(60000)))
          << "no call timed out";
      std::this_thread::sleep_until(came + at_least);
      EXPECT_TRUE(module_->end_faults_now());
    };
  }

  void report(const char *name, Clock::time_point start) const {
    std::string results;
    for (const auto &[code, count] : during_.results)
      results += " " + std::to_string(code) + ":" + std::to_string(count);
    std::string failed;
    for (const auto &[step, count] : during_.failed)
      failed += " " + step + " x" + std::to_string(count);
    std::string passes;
    for (const auto &[count, rounds] : drain_passes_)
      passes += " " + std::to_string(rounds) + " after " + std::to_string(count);
    std::printf(
        "fault %s: %llu calls through it, results%s, wrong answers %llu (%llu after it);"
        " longest call %.2f s, most pauses %llu; whole test %.1f s\n  not RES_OK:%s\n  rounds"
        " clean again:%s\n",
        name, static_cast<unsigned long long>(during_.calls), results.c_str(),
        static_cast<unsigned long long>(during_.wrong),
        static_cast<unsigned long long>(after_.wrong),
        std::chrono::duration<double>(during_.longest).count(),
        static_cast<unsigned long long>(during_.most_pauses),
        std::chrono::duration<double>(Clock::now() - start).count(), failed.c_str(),
        passes.c_str());
  }

  tarnix::test::DeviceLink link_;
  std::unique_ptr<tarnix::sim::Module> module_;
  /// The module's clock starts between these two moments.
  Clock::time_point started_after_;
  Clock::time_point started_by_;
  int configures_ = 0;
  std::atomic<bool> garbled_{false};
  /// The fault is over and the line has been quiet: every success carries its own answer.
  bool fault_over_ = false;
  Outputs out_;
  Tally during_;
  Tally after_;
  std::map<int, uint64_t> drain_passes_;
  /// Calls that timed out, read by the injecting thread.
  std::atomic<uint64_t> timeouts_{0};
  FloodTally flood_;
  std::vector<Event> events_;
};

const std::atomic<bool> kInjected{true};

// ---- The faults ----------------------------------------------------------------------------

// The call under way meets the silence, for 500 ms and until a call has timed out, and waits its
// whole budget; after it the PDO table calls, the installation among them, succeed too.
TEST_F(FaultE2e, SilenceForAWhile) {
  run_fault(fault(FaultKind::kSilence, 600000ms), "silence 500 ms and until noticed",
            {20ms, 60ms, 110ms}, {}, end_once_a_call_timed_out(500ms));
  EXPECT_GE(during_.timeouts(), 3u) << "a round in which no call met the silence";
  EXPECT_GE(module_->fault_counts().commands_ignored, 1u);
  strict_pass(pdo_table_steps());
}

TEST_F(FaultE2e, RandomBytesAtLineRate) {
  garbled_ = true;
  run_fault(fault(FaultKind::kNoise, 3000ms), "noise 3000 ms", {20ms, 60ms});
  // 6 s of line is 69120 characters; the module's own lines took some of them.
  EXPECT_GT(module_->fault_counts().noise_bytes, 60000u);
}

TEST_F(FaultE2e, LinesCutInTheMiddle) {
  garbled_ = true;
  run_fault(fault(FaultKind::kCutLines, 2000ms), "cut lines 2000 ms", {20ms, 60ms});
  EXPECT_GE(module_->fault_counts().lines_cut, 1u);
}

// A doubled confirmation makes no difference to an installation, which waits its budget out.
TEST_F(FaultE2e, RepliesDoubled) {
  run_fault(fault(FaultKind::kDoubledReplies, 2000ms), "doubled replies 2000 ms", {20ms},
            pdo_table_steps());
  EXPECT_GE(module_->fault_counts().replies_doubled, 1u);
}

// The call under way when the fault comes gets its answer late, past its budget, and so do the
// commands that queue behind it. Past it in fact, not by a guess at how long polls last (longer
// on a busy machine): the module holds the answers until a call has timed out.
TEST_F(FaultE2e, RepliesAfterTheBudget) {
  run_fault(fault(FaultKind::kLateReplies, 100ms, 600000ms), "late replies past the budget",
            {20ms, 70ms}, {}, end_once_a_call_timed_out(0ms));
  EXPECT_GE(module_->fault_counts().commands_delayed, 1u);
  EXPECT_GE(during_.timeouts(), 1u);
}

// While the far end is gone (300 ms and until a call has timed out) a send fails at once and an
// answer on its way is lost; the serial port opens the link's name again by itself and finds the
// new pseudo-terminal.
TEST_F(FaultE2e, LinkUnpluggedAndPluggedBack) {
  run_fault(fault(FaultKind::kUnplugLink, 600000ms), "link unplugged 300 ms and until noticed",
            {20ms, 60ms, 110ms}, {}, end_once_a_call_timed_out(300ms));
  EXPECT_EQ(module_->fault_counts().link_unplugs, 3u);
  EXPECT_GE(during_.timeouts(), 3u) << "a round in which no call noticed the link gone";
}

// The upload gets the first two segments and, after 100 empty polls of at least 1 ms each, ends
// cut short: RES_TIMEOUT with what it has. The module sends its boot-up and answers 03 until it
// is configured again: the application configures once more and adds the node, and then every
// call succeeds.
TEST_F(FaultE2e, ResetInTheMiddleOfASegmentedUpload) {
  const auto start = Clock::now();
  ASSERT_TRUE(module_->inject(fault(FaultKind::kResetInUpload)));
  Tally tally;
  ASSERT_EQ(run(sdo_steps()[1], tally), RES_TIMEOUT);
  EXPECT_GE(tally.longest, std::chrono::milliseconds(100)) << "the gap is shorter than 100 ms";
  EXPECT_EQ(out_.data.first(out_.length),
            (std::vector<uint8_t>{0x00, 'T', 'a', 'r', 'n', 'i', 'x', ' ',  //
                                  0x10, 's', 'i', 'm', 'u', 'l', 'a', 't'}));
  EXPECT_EQ(module_->fault_counts().resets, 1u);
  ASSERT_TRUE(wait_until(
      [&] {
        take_events();
        return !events_.empty();
      },
      Millis(2000)));
  EXPECT_EQ(events_[0].result, 0x02);  // boot-up of node 00, the module itself
  EXPECT_EQ(events_[0].node, 0);
  EXPECT_EQ(events_[0].cob_id, 0xFFF);
  EXPECT_FALSE(tarnix::link::queues().sdo_segment.has_records()) << "the upload went on";
  during_ = through_fault(workload(), kInjected);
  EXPECT_EQ(during_.results[3], during_.calls) << "not configured: every call answered 03";
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  ++configures_;
  bring_up();
  strict_pass(workload());
  report("reset in a segmented upload", start);
}

// Random bytes written into the module's terminal, 20 000 at a time (1.74 s of line), three
// times, while the reads a gateway client makes run: the module takes the noise at line rate and
// answers every line it makes with an error line, and the commands behind it time out, their
// answers coming late. Through the noise a read may fail; a late answer can reach only the read
// whose wait runs when it lands. Once the module has taken the noise, every read succeeds at once
// with its own object's bytes, as they were read before the noise.
TEST_F(FaultE2e, NoiseWrittenIntoTheModulesTerminal) {
  const auto start = Clock::now();
  const auto read = [](const char *name, uint16_t index, uint8_t subindex) {
    return Step{name, "sdo", kReadCodes, kRead, [=](Outputs &o) {
                  return Tarnix_ReadSDO(kNode, index, subindex, &o.length, o.data.get());
                }};
  };
  std::vector<Step> reads = {read("ReadSDO 1017", 0x1017, 0), read("ReadSDO 6000", 0x6000, 1),
                             read("ReadSDO 1008", 0x1008, 0), read("ReadSDO 1000", 0x1000, 0)};
  // Each read's own answer is what it gave before the noise.
  for (Step &step : reads) {
    Tally tally;
    ASSERT_EQ(run(step, tally), RES_OK) << step.name;
    const std::vector<uint8_t> own = out_.data.first(out_.length);
    step.check = [own](const Outputs &o) {
      return differs<uint8_t>("bytes", o.data.first(o.length), own);
    };
  }
  // As many bytes as 1737 ms of line carries, 86.806 us a character: 20 010.
  const auto noise = fault(FaultKind::kNoiseToModule, 1737ms);
  const auto noise_bytes = static_cast<uint64_t>(noise.duration / 86806ns);
  Tally during;
  Tally after;
  Clock::duration longest_until_in_step{};
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(module_->inject(noise));
    while (module_->fault_active()) {
      for (const Step &step : reads)
        run(step, during);
    }
    // The module answers the commands that waited behind the noise, one after the other; the
    // reads that wait meanwhile take those answers. After them, the line is quiet.
    ASSERT_TRUE(wait_until([&] { return module_->caught_up(); }, Millis(20000)));
    fault_over_ = true;
    // Passes until five in a row come out clean; the first one must already be clean.
    const auto over = Clock::now();
    int clean_in_a_row = 0;
    int passes = 0;
    int first_clean = 0;
    auto in_step_at = over;
    while (clean_in_a_row < 5 && Clock::now() - over < 30s) {
      const auto pass_start = Clock::now();
      bool clean = true;
      for (const Step &step : reads) {
        const int result = run(step, after);
        clean = result == RES_OK && wrong_answer(step, result, out_).empty() && clean;
      }
      ++passes;
      if (!clean) {
        clean_in_a_row = 0;
      } else if (clean_in_a_row++ == 0) {
        first_clean = passes;
        in_step_at = pass_start;
      }
    }
    fault_over_ = false;
    EXPECT_EQ(clean_in_a_row, 5) << "round " << round << ": not back in step within 30 s";
    EXPECT_EQ(first_clean, 1) << "round " << round << ": the first pass after it was not clean";
    longest_until_in_step = std::max(longest_until_in_step, in_step_at - over);
  }
  std::printf(
      "noise into the module: 3 x %llu bytes (%llu in all); through it %llu reads, %llu failed, "
      "%llu wrong answers; after it %llu reads, %llu failed, %llu wrong answers; back in step "
      "%.3f s after the module had caught up (longest of 3); whole test %.1f s\n",
      static_cast<unsigned long long>(noise_bytes),
      static_cast<unsigned long long>(module_->fault_counts().noise_bytes_to_module),
      static_cast<unsigned long long>(during.calls),
      static_cast<unsigned long long>(during.calls - during.results[RES_OK]),
      static_cast<unsigned long long>(during.wrong), static_cast<unsigned long long>(after.calls),
      static_cast<unsigned long long>(after.calls - after.results[RES_OK]),
      static_cast<unsigned long long>(after.wrong),
      std::chrono::duration<double>(longest_until_in_step).count(),
      std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_EQ(after.wrong, 0u);
  EXPECT_EQ(after.calls, after.results[RES_OK]) << "a read failed after the noise";
  EXPECT_EQ(module_->fault_counts().noise_bytes_to_module, 3 * noise_bytes);
  strict_pass(workload());
}

// Events come back to back at line rate, about 500 a second, while the workload runs, and
// once while the application takes nothing for 300 ms: the queue of 99 overflows and drops its
// oldest. The calls all succeed meanwhile; every event sent is taken or counted as dropped,
// in order and whole.
TEST_F(FaultE2e, EventFloodAtFullLineRate) {
  const auto start = Clock::now();
  take_events();
  const uint32_t dropped_before = tarnix::link::queues().event.dropped();
  ASSERT_TRUE(module_->inject(fault(FaultKind::kEventFlood, 2000ms)));
  strict_pass(workload());
  std::this_thread::sleep_for(300ms);
  while (module_->fault_active())
    strict_pass(workload());
  const auto accounted = [&] {
    take_events();
    return flood_.taken + (tarnix::link::queues().event.dropped() - dropped_before) >=
           module_->fault_counts().flood_events;
  };
  ASSERT_TRUE(wait_until(accounted, Millis(3000)));
  const uint64_t sent = module_->fault_counts().flood_events;
  const uint64_t dropped = tarnix::link::queues().event.dropped() - dropped_before;
  std::printf(
      "fault event flood 2000 ms: %llu events sent, %llu taken, %llu dropped; "
      "whole test %.1f s\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(flood_.taken),
      static_cast<unsigned long long>(dropped),
      std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_EQ(flood_.taken + dropped, sent);
  EXPECT_GT(flood_.taken, 0u);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(flood_.out_of_order, 0u);
  EXPECT_EQ(flood_.torn, 0u);
  EXPECT_EQ(flood_.others, 0u);
  strict_pass(workload());
}

// ---- Answers in step under traffic that never pauses ---------------------------------------
//
// A chain of calls runs again and again without a pause from before a fault comes until well
// after the module has caught up (every command it took answered, every line it owed sent). No
// success may carry another answer than its own, through the fault or after it: a late, doubled
// or garbled answer that the next call of the same kind took would give a read the value of the
// exchange before. Calls may fail while the fault lasts; from 1 s after the module caught up on,
// every call succeeds.

/// A fault of the table: what it is, and whether it garbles the module's lines (an error line
/// may then carry any number).
struct InStepFault {
  const char *name;
  Fault fault;
  bool garbles;
};

const InStepFault kInStepFaults[] = {
    {"NoiseIntoTheModule", fault(FaultKind::kNoiseToModule, 2000ms), false},
    {"LateReplies", fault(FaultKind::kLateReplies, 2000ms, 300ms), false},
    {"NoiseOnTheLine", fault(FaultKind::kNoise, 2000ms), true},
    {"DoubledReplies", fault(FaultKind::kDoubledReplies, 2000ms), false},
};

enum class ChainKind { kWriteRead, kAnalogue, kStopStart };

struct InStepChain {
  const char *name;
  ChainKind kind;
};

const InStepChain kInStepChains[] = {
    {"WriteThenReadBack", ChainKind::kWriteRead},
    {"ReadAnAnalogueInput", ChainKind::kAnalogue},
    {"StopOrStartThenState", ChainKind::kStopStart},
};

/// From the module's catching up, calls may take this long to be back in step; then this much
/// traffic more must all succeed.
constexpr auto kBackInStepWithin = 1s;
constexpr auto kTrafficAfterInStep = 2s;
/// The module catches up within this after the fault came, or the test fails.
constexpr auto kCatchUpWithin = 30s;

std::string frame_text(const std::vector<uint8_t> &bytes) {
  std::string text;
  for (const uint8_t b : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", b);
    text += hex;
  }
  return text.empty() ? " (none)" : text;
}

template <typename T>
std::string values_text(const std::vector<T> &values) {
  std::string text;
  for (const T v : values)
    text += " " + std::to_string(v);
  return text;
}

template <typename T>
bool holds(const std::vector<T> &values, T v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

class InStep : public FaultE2e,
               public ::testing::WithParamInterface<std::tuple<std::size_t, std::size_t>> {
 protected:
  /// What names the answer as another's in a success's outputs; empty when it is its own.
  using Own = std::function<std::string(const Outputs &)>;

  /// One call of the chain: its budget, result and room checked as in every fault test, its
  /// success checked by `own`, the events taken after it.
  int call(const Step &step, const Own &own) {
    SCOPED_TRACE(step.name);
    call_start_ = Clock::now();
    const Call c = run_step(step, out_, garbled_);
    call_end_ = Clock::now();
    EXPECT_EQ(c.problem, "");
    ++calls_;
    if (c.result == RES_TIMEOUT) ++timeouts_;
    if (c.result != RES_OK) {
      ++failed_[step.name];
      last_failure_ = call_start_;
      if (strict_)
        ADD_FAILURE() << step.name << " gave " << c.result << " "
                      << seconds_after_caught_up(call_start_) << " s after the module caught up";
    } else {
      const std::string wrong = own(out_);
      if (!wrong.empty()) {
        ++wrong_;
        if (wrong_ <= 5) ADD_FAILURE() << step.name << ": another answer than its own: " << wrong;
      }
    }
    take_events();
    return c.result;
  }

  double seconds_after_caught_up(Clock::time_point t) const {
    return std::chrono::duration<double>(t - caught_up_at_).count();
  }

  // (a) A random u16 written to node 5's 0x1017:00 and read back. A write that said OK has put
  // its value there; one that failed may or may not have (its command may still be taken, or
  // noise may have garbled it), so a read may then give any value written since the last OK.

  void write_read_round() {
    const auto v = static_cast<uint16_t>(value_(random_));
    const Step write{
        "WriteSDO 1017", "sdo", kWriteCodes, kAck, [v](Outputs &o) {
          const uint8_t data[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
          return Tarnix_WriteSDO(kNode, 0x1017, 0, 2, data, &o.reply_length, o.reply.get());
        }};
    const int wrote = call(write, [](const Outputs &o) {
      return differs<uint8_t>("download reply", o.reply.first(o.reply_length),
                              {0x60, 0x17, 0x10, 0x00, 0, 0, 0, 0});
    });
    if (wrote == RES_OK)
      held_ = {v};
    else
      held_.push_back(v);
    const Step read{"ReadSDO 1017", "sdo", kReadCodes, kRead, [](Outputs &o) {
                      return Tarnix_ReadSDO(kNode, 0x1017, 0, &o.length, o.data.get());
                    }};
    std::optional<uint16_t> got;
    call(read, [&](const Outputs &o) -> std::string {
      const std::vector<uint8_t> f = o.data.first(o.length);
      if (f.size() != 8 || f[0] != 0x4B || f[1] != 0x17 || f[2] != 0x10 || f[3] != 0x00 ||
          f[6] != 0 || f[7] != 0)
        return "frame" + frame_text(f) + " for a read of 0x1017:00";
      const auto value = static_cast<uint16_t>(f[4] | f[5] << 8);
      if (!holds(held_, value))
        return "value " + std::to_string(value) + " where the entry held" + values_text(held_) +
               (wrote == RES_OK ? " (the write before said OK)" : "");
      got = value;
      return "";
    });
    if (got) held_ = {*got};
  }

  // (b) Node 5's first analogue input, 0x6401:01: a sine the node samples every 100 ms on the
  // module's clock (sim::Node::analogue_input). Its own answer was sampled after the call began
  // and before it ended, so it is one of the values the node had in that time.

  void analogue_round() {
    const Step read{"ReadSDO 6401", "sdo", kReadCodes, kRead, [](Outputs &o) {
                      return Tarnix_ReadSDO(kNode, 0x6401, 1, &o.length, o.data.get());
                    }};
    call(read, [&](const Outputs &o) -> std::string {
      const std::vector<uint8_t> f = o.data.first(o.length);
      if (f.size() != 8 || f[0] != 0x4B || f[1] != 0x01 || f[2] != 0x64 || f[3] != 0x01 ||
          f[6] != 0 || f[7] != 0)
        return "frame" + frame_text(f) + " for a read of 0x6401:01";
      const auto value = static_cast<int16_t>(f[4] | f[5] << 8);
      const std::vector<int16_t> had = analogue_values(call_start_, call_end_);
      if (!holds(had, value))
        return "value " + std::to_string(value) + " where the input was" + values_text(had) +
               " while the call lasted";
      return "";
    });
  }

  /// The values the node's input had from `from` to `to`, on the module's clock, which began
  /// between started_after_ and started_by_.
  std::vector<int16_t> analogue_values(Clock::time_point from, Clock::time_point to) const {
    const tarnix::sim::Node node(kNode);
    constexpr auto kStep = std::chrono::milliseconds(100);
    const auto first = std::chrono::floor<std::chrono::nanoseconds>(from - started_by_) / kStep;
    const auto last = std::chrono::floor<std::chrono::nanoseconds>(to - started_after_) / kStep;
    std::vector<int16_t> values;
    for (auto k = first; k <= last; ++k)
      values.push_back(node.analogue_input(0, kStep * k));
    return values;
  }

  // (c) Node 5 stopped or started, in turn, then its state read. A change that said OK has put
  // the node in its state; one that failed may or may not have.

  void stop_start_round() {
    stop_next_ = !stop_next_;
    const uint8_t command = stop_next_ ? 0x02 : 0x01;
    const uint8_t state = stop_next_ ? 0x04 : 0x05;
    const Step change{stop_next_ ? "ChangeState stop" : "ChangeState start", "network",
                      kPdoNodeCodes, kAck,
                      [command](Outputs &) { return Tarnix_ChangeState(kNode, command); }};
    if (call(change, [](const Outputs &) { return std::string(); }) == RES_OK)
      states_ = {state};
    else
      states_.push_back(state);
    const Step read{"GetState", "network", kNodeCodes, kAck,
                    [](Outputs &o) { return Tarnix_GetState(kNode, &o.state); }};
    std::optional<uint8_t> got;
    call(read, [&](const Outputs &o) -> std::string {
      if (!holds(states_, o.state))
        return "state " + std::to_string(o.state) + " where the node was in" + values_text(states_);
      got = o.state;
      return "";
    });
    if (got) states_ = {*got};
  }

  void round(ChainKind kind) {
    switch (kind) {
      case ChainKind::kWriteRead:
        return write_read_round();
      case ChainKind::kAnalogue:
        return analogue_round();
      case ChainKind::kStopStart:
        return stop_start_round();
    }
  }

  std::mt19937 random_{20240605};
  std::uniform_int_distribution<unsigned> value_{0, 0xFFFF};
  /// Values 0x1017:00 may hold; it starts at 0.
  std::vector<uint16_t> held_{0};
  /// States node 5 may be in; it was started at the set-up.
  std::vector<uint8_t> states_{0x05};
  bool stop_next_ = false;
  Clock::time_point call_start_;
  Clock::time_point call_end_;
  uint64_t calls_ = 0;
  uint64_t wrong_ = 0;
  std::map<std::string, uint64_t> failed_;
  Clock::time_point last_failure_{};
  Clock::time_point caught_up_at_{};
  /// From 1 s after the module caught up: every call must succeed.
  bool strict_ = false;
};

TEST_P(InStep, EverySuccessCarriesItsOwnAnswer) {
  const InStepFault &f = kInStepFaults[std::get<0>(GetParam())];
  const InStepChain &chain = kInStepChains[std::get<1>(GetParam())];
  const auto start = Clock::now();
  garbled_ = f.garbles;
  // The fault comes from another thread while a call is under way.
  std::atomic<bool> injected{false};
  Clock::time_point injected_at;
  std::thread injector([&] {
    std::this_thread::sleep_for(150ms);
    injected_at = Clock::now();
    EXPECT_TRUE(module_->inject(f.fault));
    injected = true;
  });
  std::optional<Clock::time_point> over_at;
  std::optional<Clock::time_point> caught_up_at;
  uint64_t calls_before_strict = 0;
  for (;;) {
    round(chain.kind);
    const auto now = Clock::now();
    if (!injected) continue;
    if (!over_at && !module_->fault_active()) over_at = now;
    if (over_at && !caught_up_at && module_->caught_up()) {
      caught_up_at = now;
      caught_up_at_ = now;
    }
    if (!caught_up_at) {
      if (now - injected_at > kCatchUpWithin) break;
      continue;
    }
    if (!strict_ && now - *caught_up_at >= kBackInStepWithin) {
      strict_ = true;
      calls_before_strict = calls_;
    }
    if (now - *caught_up_at >= kBackInStepWithin + kTrafficAfterInStep) break;
  }
  injector.join();
  strict_ = false;
  ASSERT_TRUE(over_at.has_value()) << "the fault did not end";
  EXPECT_TRUE(caught_up_at.has_value())
      << "the module had not caught up " << std::chrono::duration<double>(kCatchUpWithin).count()
      << " s after the fault came: it owed an answer at every look";
  EXPECT_EQ(wrong_, 0u) << "successes with another answer than their own";
  EXPECT_GT(calls_ - calls_before_strict, 0u) << "no call after the module caught up";

  std::string failed;
  for (const auto &[name, count] : failed_)
    failed += " " + name + " x" + std::to_string(count);
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf(
      "in step, %s, %s: %llu calls, %llu wrong successes; fault over %.3f s after it came, "
      "module caught up %.3f s after it came, last failure %.3f s after that; whole test %.1f s"
      "\n  not RES_OK:%s\n",
      f.name, chain.name, static_cast<unsigned long long>(calls_),
      static_cast<unsigned long long>(wrong_), secs(*over_at - injected_at),
      caught_up_at ? secs(*caught_up_at - injected_at) : -1.0,
      caught_up_at && last_failure_ > injected_at ? secs(last_failure_ - *caught_up_at) : 0.0,
      secs(Clock::now() - start), failed.empty() ? " none" : failed.c_str());
  // The node started again, and the workload as before the fault.
  ASSERT_EQ(Tarnix_ChangeState(kNode, 1), RES_OK);
  garbled_ = false;
  strict_pass(workload());
}

INSTANTIATE_TEST_SUITE_P(
    FaultsTimesChains, InStep,
    ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kInStepFaults)),
                       ::testing::Range<std::size_t>(0, std::size(kInStepChains))),
    [](const ::testing::TestParamInfo<InStep::ParamType> &row) {
      return std::string(kInStepFaults[std::get<0>(row.param)].name) + "_" +
             kInStepChains[std::get<1>(row.param)].name;
    });

}  // namespace
