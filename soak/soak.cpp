// The soak (make soak): SOAK_SECONDS (default 600) of a mixed workload against the simulated
// module in process, on a pseudo-terminal at line rate reached through a symlink, with faults
// of every kind injected at random moments (SOAK_SEED, else a random seed; printed). It ends
// with a report: calls per family, results by code, the flood's events sent, taken and
// dropped, resident memory at start and end, and the errors, which must be none:
//  - a call over its poll budget, with a result its export does not give, or writing past the
//    room of its outputs; an event retrieval that pauses or writes past 8 bytes;
//  - a flood event taken twice, out of order or torn, or a flood whose events are not all
//    either taken or dropped by the queue's drop-oldest rule;
//  - a success that carries another answer than its own once a fault is over and the module
//    has caught up, from the first call after it on; a call that does not succeed with the
//    module's documented answer once passes of the workload (four at most) have run whole.
//
// Two threads: the application's runs the calls, and the fault thread waits a random gap,
// injects a fault at whatever moment that is, waits until it is over and lets the
// application check its recovery. A flood is started by the application itself between two
// calls, so that its events are counted from a known start.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/lifecycle.h"
#include "link/queues.h"
#include "sim.h"
#include "soak/workload.h"
#include "tarnix.h"

namespace tarnix::soak {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultKind;
using Millis = std::chrono::milliseconds;

constexpr unsigned kDefaultSeconds = 600;
/// Quiet time between the end of one fault's recovery and the next fault.
constexpr Millis kShortestGap{1000};
constexpr Millis kLongestGap{6000};
/// A flood is over once its last events are taken or dropped; this long at most.
constexpr auto kFloodSettles = 3s;
/// A configure answered by what an earlier call left on the line is tried again.
constexpr int kConfigureAttempts = 3;
/// Long enough for every answer still on the line to arrive.
constexpr Millis kQuietBeforeConfigure{100};
/// A call whose command could not be sent (the port is gone) is not tried again sooner.
constexpr Millis kPortGoneWait{10};
/// Resident memory is sampled this often.
constexpr std::chrono::seconds kSampleEvery{60};
/// Errors described in the report; the rest are counted.
constexpr std::size_t kErrorsShown = 20;

struct FaultPlan {
  const char *name;
  FaultKind kind;
  Millis shortest;
  Millis longest;
  /// Lines garbled: an error line may then carry any number.
  bool garbles;
};

constexpr FaultPlan kPlans[] = {
    {"silence", FaultKind::kSilence, Millis(100), Millis(1500), false},
    {"noise", FaultKind::kNoise, Millis(200), Millis(3000), true},
    {"cut lines", FaultKind::kCutLines, Millis(200), Millis(2000), true},
    {"doubled replies", FaultKind::kDoubledReplies, Millis(200), Millis(2000), false},
    {"late replies", FaultKind::kLateReplies, Millis(50), Millis(300), false},
    {"link unplugged", FaultKind::kUnplugLink, Millis(50), Millis(1500), false},
    {"reset", FaultKind::kReset, Millis(0), Millis(0), false},
    {"reset in upload", FaultKind::kResetInUpload, Millis(0), Millis(0), false},
    {"event flood", FaultKind::kEventFlood, Millis(500), Millis(3000), false},
    {"noise into the module", FaultKind::kNoiseToModule, Millis(200), Millis(2000), false},
};
constexpr std::size_t kPlanCount = std::size(kPlans);

uint64_t resident_bytes() {
  unsigned long size = 0;
  unsigned long resident = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  const int got = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  return got == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

double mib(uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

/// What the fault thread hands the application: a fault that is over and must be recovered
/// from, or a flood to start.
class Handover {
 public:
  void post(std::size_t plan, Millis duration) {
    std::lock_guard lock(mutex_);
    plan_ = plan;
    duration_ = duration;
    posted_ = true;
    done_ = false;
  }
  bool take(std::size_t &plan, Millis &duration) {
    std::lock_guard lock(mutex_);
    if (!posted_) return false;
    posted_ = false;
    plan = plan_;
    duration = duration_;
    return true;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  /// Waits until the application finished with what was posted; false when `stop` came first.
  bool wait_done(const std::atomic<bool> &stop) {
    std::unique_lock lock(mutex_);
    while (!done_ && !stop)
      changed_.wait_for(lock, 100ms);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t plan_ = 0;
  Millis duration_{0};
  bool posted_ = false;
  bool done_ = false;
};

class Soak {
 public:
  Soak(unsigned seconds, uint32_t seed) : seconds_(seconds), seed_(seed), random_(seed) {}

  int run();

 private:
  bool start_module(std::string &why);
  bool bring_up();
  bool fail_set_up(const char *what, int result);
  void fault_thread();
  Fault plan_fault(std::size_t plan, Millis duration) const;
  void application();
  void random_step();
  bool call(const Step &step, bool strict);
  bool pass(bool strict);
  void say(const std::string &what) const;
  void take_events();
  void configure_again();
  void start_flood(std::size_t plan, Millis duration);
  void settle_flood();
  void recover(std::size_t plan, Millis duration);
  void finish();
  void check_recovery();
  void error(const std::string &what);
  void report(uint64_t rss_start, uint64_t rss_end) const;
  void report_calls() const;
  void report_faults() const;

  const unsigned seconds_;
  const uint32_t seed_;
  std::mt19937 random_;  // the application's
  std::filesystem::path dir_;
  std::unique_ptr<sim::Module> module_;
  std::vector<Step> steps_;
  std::vector<Step> pdo_table_;
  Outputs out_;
  Handover handover_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> garbled_{false};
  bool configure_again_ = false;
  /// A fault is over and the line quiet: a success with another answer than its own is an error.
  bool fault_over_ = false;
  bool flooding_ = false;
  uint64_t configures_answered_late_ = 0;
  bool verbose_ = std::getenv("SOAK_VERBOSE") != nullptr;
  Clock::time_point began_ = Clock::now();
  std::map<int, uint64_t> drain_passes_;
  std::mutex errors_mutex_;  // the fault thread reports too

  // The application's tallies.
  std::map<std::string, uint64_t> calls_by_family_;
  std::map<int, uint64_t> results_;
  std::map<std::string, uint64_t> faults_;
  std::map<std::string, Millis> fault_time_;
  Clock::duration ran_{};
  uint64_t recoveries_ = 0;
  uint64_t reconfigures_ = 0;
  FloodTally flood_;
  uint64_t flood_sent_ = 0;
  uint64_t flood_dropped_ = 0;
  uint64_t flood_sent_at_start_ = 0;
  uint32_t dropped_at_start_ = 0;
  uint64_t flood_taken_at_start_ = 0;
  uint64_t others_at_start_ = 0;
  uint64_t boot_ups_ = 0;
  uint64_t errors_ = 0;
  std::vector<std::string> shown_;
  std::vector<uint64_t> rss_samples_;
};

bool Soak::start_module(std::string &why) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnix-soak-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    why = "cannot make a temporary directory";
    return false;
  }
  dir_ = pattern;
  sim::Options options;
  options.link_path = (dir_ / "module").string();
  options.fault_seed = seed_;
  module_ = std::make_unique<sim::Module>(options);
  if (!module_->start(&why)) return false;
  setenv("TARNIX_COM0", options.link_path.c_str(), 1);
  return true;
}

/// Configures and brings the node up as the fault tests do; false when a call fails.
bool Soak::bring_up() {
  const uint8_t unchecked[1] = {0};
  uint8_t reply_length = 0;
  uint8_t reply[TARNIX_SDO_REPLY_ROOM] = {};
  // An answer still on the line when the queues are emptied can answer the configure: a call
  // that a leftover acknowledgement ended early left its own answer behind. Try again then.
  int configured = RES_TIMEOUT;
  for (int attempt = 0; attempt < kConfigureAttempts && configured != RES_OK; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kQuietBeforeConfigure);
    configured = Tarnix_Configure(5);
    if (configured != RES_OK) ++configures_answered_late_;
  }
  if (configured != RES_OK) return fail_set_up("Tarnix_Configure", configured);
  const int results[] = {
      Tarnix_AddNode(kNode),
      Tarnix_ChangeState(kNode, 1),
      Tarnix_WriteSDO(kNode, 0x6423, 0, 1, unchecked, &reply_length, reply),
      module_->set_digital_inputs(kNode, kInputs) ? RES_OK : -1,
      Tarnix_SetSDOPolling(kNode, 0x6000, 1, 60000, 1),
      Tarnix_SetPDOPolling(0x185, 60000, 1),
      Tarnix_SavePollingListToEEP(),
  };
  for (std::size_t k = 0; k < std::size(results); ++k)
    if (results[k] != RES_OK)
      return fail_set_up(("set-up call " + std::to_string(k + 1)).c_str(), results[k]);
  return true;
}

bool Soak::fail_set_up(const char *what, int result) {
  error(std::string("bringing the node up: ") + what + " gave " + std::to_string(result));
  return false;
}

Fault Soak::plan_fault(std::size_t plan, Millis duration) const {
  Fault f;
  f.kind = kPlans[plan].kind;
  f.duration = duration;
  // Late answers leave after the longest budget of a call that waits 25001 or 2 x 20001 polls.
  if (f.kind == FaultKind::kLateReplies) f.delay = Millis(2500) + duration * 10;
  return f;
}

/// Waits a random gap, injects a fault at that moment, waits until it is over, and hands it
/// to the application to check its recovery. Floods are started by the application.
void Soak::fault_thread() {
  std::mt19937 random(seed_ ^ 0x5A5A5A5Au);
  std::uniform_int_distribution<std::size_t> pick(0, kPlanCount - 1);
  std::uniform_int_distribution<int64_t> gap(kShortestGap.count(), kLongestGap.count());
  while (!stop_) {
    std::this_thread::sleep_for(Millis(gap(random)));
    if (stop_) return;
    const std::size_t plan = pick(random);
    std::uniform_int_distribution<int64_t> length(kPlans[plan].shortest.count(),
                                                  kPlans[plan].longest.count());
    const Millis duration(length(random));
    if (kPlans[plan].garbles) garbled_ = true;
    if (verbose_)
      say(std::string("fault: ") + kPlans[plan].name + " " + std::to_string(duration.count()) +
          " ms");
    if (kPlans[plan].kind == FaultKind::kEventFlood) {
      handover_.post(plan, duration);
      if (!handover_.wait_done(stop_)) return;
    } else if (!module_->inject(plan_fault(plan, duration))) {
      error(std::string("the module refused the fault ") + kPlans[plan].name);
    }
    while (module_->fault_active() && !stop_)
      std::this_thread::sleep_for(10ms);
    handover_.post(plan, duration);
    if (!handover_.wait_done(stop_)) return;
  }
}

void Soak::error(const std::string &what) {
  std::lock_guard lock(errors_mutex_);
  ++errors_;
  if (shown_.size() < kErrorsShown) shown_.push_back(what);
}

/// One call; true when it succeeded with the module's documented answer. `strict`: anything
/// else is an error.
bool Soak::call(const Step &step, bool strict) {
  const Call c = run_step(step, out_, garbled_);
  ++calls_by_family_[step.family];
  ++results_[c.result];
  if (!c.problem.empty()) error(std::string(step.name) + ":" + c.problem);
  if (fault_over_) {
    const std::string other = wrong_answer(step, c.result, out_);
    if (!other.empty())
      error(std::string(step.name) +
            ": another answer than its own after a fault was over: " + other);
  }
  const std::string wrong = c.result == RES_OK ? step.check(out_) : std::to_string(c.result);
  if (strict && !wrong.empty())
    error(std::string(step.name) + ": " + wrong + " after a fault was over");
  if (verbose_ && !wrong.empty()) say(std::string("  ") + step.name + ": " + wrong);
  take_events();
  if (c.result == RES_TIMEOUT && c.pauses == 0) std::this_thread::sleep_for(kPortGoneWait);
  return wrong.empty();
}

bool Soak::pass(bool strict) {
  bool clean = true;
  for (const Step &step : steps_)
    clean = call(step, strict) && clean;
  return clean;
}

void Soak::say(const std::string &what) const {
  std::printf("%8.3f %s\n", std::chrono::duration<double>(Clock::now() - began_).count(),
              what.c_str());
  std::fflush(stdout);
}

/// Takes every event waiting; a boot-up of the module itself means it must be configured
/// again.
void Soak::take_events() {
  for (;;) {
    std::string problem;
    const auto event = take_event(problem);
    ++calls_by_family_["events"];
    if (!problem.empty()) error("Tarnix_MsgResponse:" + problem);
    if (!event) return;
    if (flood_.take(*event)) continue;
    if (event->result == 0x02 && event->node == 0 && event->cob_id == 0xFFF) {
      ++boot_ups_;
      configure_again_ = true;
    }
  }
}

/// Configures once more, as an application does when the module announces that it booted:
/// once the line is quiet, so that the configure empties the queues of every answer still on
/// its way.
void Soak::configure_again() {
  configure_again_ = false;
  ++reconfigures_;
  std::this_thread::sleep_for(kQuietBeforeConfigure);
  bring_up();
}

void Soak::random_step() {
  // One step in 5000 is the PDO table's, whose installation waits out 50001 polls (about 4 s)
  // with the line quiet: more often, faults would mostly meet that wait.
  if (std::uniform_int_distribution<int>(0, 4999)(random_) == 0) {
    for (const Step &step : pdo_table_)
      call(step, false);
    return;
  }
  if (std::uniform_int_distribution<int>(0, 49)(random_) == 0) {
    ++calls_by_family_["link"];
    if (Tarnix_GetVersion() != 1.01f) error("Tarnix_GetVersion: not 1.01");
  }
  call(steps_[std::uniform_int_distribution<std::size_t>(0, steps_.size() - 1)(random_)], false);
}

/// Starts a flood between two calls, counting from there what the module sends and what the
/// application takes or the queue drops.
void Soak::start_flood(std::size_t plan, Millis duration) {
  take_events();
  flood_sent_at_start_ = module_->fault_counts().flood_events;
  dropped_at_start_ = link::queues().event.dropped();
  flood_taken_at_start_ = flood_.taken;
  others_at_start_ = flood_.others;
  if (!module_->inject(plan_fault(plan, duration))) error("the module refused a flood");
  flooding_ = true;
  handover_.finish();
}

/// Once the flood is over, every event it sent is taken or dropped.
void Soak::settle_flood() {
  flooding_ = false;
  const auto deadline = Clock::now() + kFloodSettles;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  uint64_t taken = 0;
  for (;;) {
    take_events();
    sent = module_->fault_counts().flood_events - flood_sent_at_start_;
    dropped = link::queues().event.dropped() - dropped_at_start_;
    taken = flood_.taken - flood_taken_at_start_;
    if (taken + dropped >= sent || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  flood_sent_ += sent;
  flood_dropped_ += dropped;
  if (taken + dropped != sent)
    error("flood: " + std::to_string(sent) + " sent, " + std::to_string(taken) + " taken, " +
          std::to_string(dropped) + " dropped, " +
          std::to_string(flood_.others - others_at_start_) + " other events meanwhile");
}

/// A fault is over. Once the module has caught up, passes of the workload run at once until one
/// comes out clean (a few at most: a call that the fault cut short can leave the module changed
/// until it runs whole again), after the PDO that the table's calls may have left installed is
/// removed; no success among them may carry another answer than its own; then every call must
/// succeed.
void Soak::recover(std::size_t plan, Millis duration) {
  ++faults_[kPlans[plan].name];
  fault_time_[kPlans[plan].name] += duration;
  if (verbose_) say(std::string("over: ") + kPlans[plan].name);
  check_recovery();
  handover_.finish();
}

void Soak::check_recovery() {
  if (flooding_) settle_flood();
  // The module answers what waited behind noise written into it; from then on, with no pause,
  // every success carries its own answer.
  const auto caught_up_by = Clock::now() + std::chrono::seconds(20);
  while (!module_->caught_up() && Clock::now() < caught_up_by)
    std::this_thread::sleep_for(1ms);
  fault_over_ = true;
  call(pdo_table_.back(), false);
  int passes = 0;
  for (bool clean = false; !clean && passes < kDrainPasses; ++passes) {
    if (configure_again_) configure_again();
    clean = pass(false);
  }
  ++drain_passes_[passes];
  if (configure_again_) configure_again();
  pass(true);
  fault_over_ = false;
  garbled_ = false;
  ++recoveries_;
}

void Soak::application() {
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds_);
  auto next_sample = start + kSampleEvery;
  std::size_t plan = 0;
  Millis duration{0};
  while (Clock::now() < end) {
    if (handover_.take(plan, duration)) {
      if (kPlans[plan].kind == FaultKind::kEventFlood && !flooding_)
        start_flood(plan, duration);
      else
        recover(plan, duration);
      continue;
    }
    if (configure_again_) configure_again();
    // Now and then the application is busy elsewhere: a flood overflows the queue meanwhile.
    if (flooding_ && std::uniform_int_distribution<int>(0, 99)(random_) == 0)
      std::this_thread::sleep_for(Millis(std::uniform_int_distribution<int>(100, 400)(random_)));
    random_step();
    if (Clock::now() >= next_sample) {
      rss_samples_.push_back(resident_bytes());
      next_sample += kSampleEvery;
    }
  }
  ran_ = Clock::now() - start;
  stop_ = true;
}

/// The fault under way when the time is up ends, and is recovered from like every other.
void Soak::finish() {
  const auto deadline = Clock::now() + 15s;
  while (module_->fault_active() && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (module_->fault_active()) error("a fault did not end");
  std::size_t plan = 0;
  Millis duration{0};
  const bool posted = handover_.take(plan, duration);
  // A flood asked for but not started yet is not a fault.
  if (posted && !(kPlans[plan].kind == FaultKind::kEventFlood && !flooding_)) {
    ++faults_[kPlans[plan].name];
    fault_time_[kPlans[plan].name] += duration;
  }
  check_recovery();
}

const char *code_name(int code) {
  switch (code) {
    case RES_OK:
      return "RES_OK";
    case RES_OPEN_FAILED:
      return "RES_OPEN_FAILED";
    case RES_DATA_LENGTH:
      return "RES_DATA_LENGTH";
    case RES_NODE_ID:
      return "RES_NODE_ID";
    case RES_SDO_ABORT:
      return "RES_SDO_ABORT";
    case RES_PDO_ABORT:
      return "RES_PDO_ABORT";
    case RES_TIMEOUT:
      return "RES_TIMEOUT";
    case RES_PARAMETER:
      return "RES_PARAMETER";
    case RES_IO_ABORT:
      return "RES_IO_ABORT";
    case RES_EMCY_MESSAGE:
      return "RES_EMCY_MESSAGE";
    case RES_NO_MESSAGE:
      return "RES_NO_MESSAGE";
    default:
      return "";
  }
}

void Soak::report_calls() const {
  uint64_t calls = 0;
  std::printf("calls per family:\n");
  for (const auto &[family, count] : calls_by_family_) {
    std::printf("  %-10s %10" PRIu64 "\n", family.c_str(), count);
    calls += count;
  }
  std::printf("  %-10s %10" PRIu64 "  (event retrievals included)\n", "all", calls);
  std::printf("results by code (a module error number shares the values):\n");
  for (const auto &[code, count] : results_)
    std::printf("  %3d %-16s %10" PRIu64 "\n", code, code_name(code), count);
}

void Soak::report_faults() const {
  std::printf("faults injected and recovered from:\n");
  for (const auto &[name, count] : faults_) {
    const auto time = fault_time_.find(name);
    const double seconds =
        time == fault_time_.end() ? 0.0 : std::chrono::duration<double>(time->second).count();
    std::printf("  %-21s %5" PRIu64 "  %8.1f s in all\n", name.c_str(), count, seconds);
  }
  const sim::FaultCounts c = module_->fault_counts();
  std::printf("  module: %" PRIu64 " commands ignored, %" PRIu64 " noise bytes, %" PRIu64
              " lines cut, %" PRIu64 " replies doubled, %" PRIu64 " commands delayed, %" PRIu64
              " link unplugs, %" PRIu64 " resets, %" PRIu64 " noise bytes into it\n",
              c.commands_ignored, c.noise_bytes, c.lines_cut, c.replies_doubled, c.commands_delayed,
              c.link_unplugs, c.resets, c.noise_bytes_to_module);
  std::string passes;
  for (const auto &[count, times] : drain_passes_)
    passes += " " + std::to_string(times) + " after " + std::to_string(count);
  std::printf("  passes that took what a fault left, before the pass that must succeed:%s\n",
              passes.c_str());
  std::printf("  recoveries checked %" PRIu64 ", configured again after a boot-up %" PRIu64
              " (boot-ups taken %" PRIu64 "), configures answered by a leftover %" PRIu64 "\n",
              recoveries_, reconfigures_, boot_ups_, configures_answered_late_);
}

void Soak::report(uint64_t rss_start, uint64_t rss_end) const {
  std::printf("soak report: %.0f s, seed %" PRIu32 "\n",
              std::chrono::duration<double>(ran_).count(), seed_);
  report_calls();
  report_faults();
  std::printf("events: flood events sent %" PRIu64 ", taken %" PRIu64 ", dropped %" PRIu64
              " (taken + dropped = sent: %s); out of order %" PRIu64 ", torn %" PRIu64
              "; other events taken %" PRIu64 "\n",
              flood_sent_, flood_.taken, flood_dropped_,
              flood_.taken + flood_dropped_ == flood_sent_ ? "yes" : "NO", flood_.out_of_order,
              flood_.torn, flood_.others);
  std::string samples;
  for (const uint64_t bytes : rss_samples_) {
    char text[16];
    std::snprintf(text, sizeof text, " %.2f", mib(bytes));
    samples += text;
  }
  std::printf("resident memory: start %.2f MiB, end %.2f MiB; every %lld s:%s\n", mib(rss_start),
              mib(rss_end), static_cast<long long>(kSampleEvery.count()), samples.c_str());
  const uint64_t flood_errors = flood_.out_of_order + flood_.torn;
  std::printf("errors: %" PRIu64 "\n", errors_ + flood_errors);
  for (const std::string &e : shown_)
    std::printf("  %s\n", e.c_str());
}

int Soak::run() {
  std::printf("soak: %u s against the simulated module, seed %" PRIu32 "\n", seconds_, seed_);
  std::fflush(stdout);
  count_pauses_of_this_thread();
  std::string why;
  if (!start_module(why)) {
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    return 2;
  }
  steps_ = workload();
  pdo_table_ = pdo_table_steps();
  if (!bring_up()) {
    std::fprintf(stderr, "soak: the simulated module does not answer the set-up\n");
    return 2;
  }
  for (const Step &step : steps_)
    call(step, true);
  const uint64_t rss_start = resident_bytes();
  std::thread faults([this] { fault_thread(); });
  application();
  faults.join();
  finish();
  const uint64_t rss_end = resident_bytes();
  // Every configure the module answered counts, also one answered by an error line.
  for (int tries = 0; link::link_state().open_count > 0 && tries < 256; ++tries)
    if (Tarnix_ShutdownMaster() != RES_OK) error("Tarnix_ShutdownMaster did not succeed");
  module_->stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  report(rss_start, rss_end);
  return errors_ + flood_.out_of_order + flood_.torn == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarnix::soak

int main() {
  unsigned seconds = tarnix::soak::kDefaultSeconds;
  if (const char *text = std::getenv("SOAK_SECONDS"); text != nullptr && *text != '\0')
    seconds = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  uint32_t seed = std::random_device{}();
  if (const char *text = std::getenv("SOAK_SEED"); text != nullptr && *text != '\0')
    seed = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  return tarnix::soak::Soak(seconds, seed).run();
}
