// CPU: an unanswered wait against a bare loop of the same pauses, and the receive thread on an
// idle line; user plus system time of the process over wall time (getrusage), in one run.
//
//   cpu_bench [seconds]           idle-line seconds, else BENCH_SECONDS, else 10
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "link/exchange.h"
#include "tarnix.h"

namespace {

using namespace tarnix::bench;

constexpr uint8_t kNode = 5;
/// Tarnix_RemoveNode's budget: 25001 polls, each a yield and a short sleep.
constexpr uint32_t kPolls = 25001;
constexpr int kRounds = 3;
// Highest accepted ratio of two CPU shares, the wait's over the bare pauses'.
constexpr double kWaitTarget = 1.1;
// A fraction of one core, not a percentage: 0.001 is the 0.1 % that the report prints.
constexpr double kIdleTarget = 0.001;

/// Acknowledges configure and stop, and leaves every other command unanswered.
void play_silent_module(int master) {
  LineReader reader(master);
  std::string line;
  while (reader.read_line(line)) {
    if (line[0] != 'C' && line[0] != 'Q') continue;
    // The stop command is answered before the thread ends, so the shutdown still gets its
    // acknowledgement.
    if (!write_all(master, ">\r", 2) || line[0] == 'Q') return;
  }
}

struct Share {
  double cpu = 0;
  double wall = 0;
  // A share with no wall time counts as 0 instead of dividing by zero.
  double of_core() const { return wall > 0 ? cpu / wall : 0; }
};

// The module ignores the removal, so the call runs through its whole poll budget. Another result
// means the wait ended differently and its figures would not compare with the bare loop, so the
// run stops.
Share unanswered_wait() {
  const CpuMeter meter;
  const int result = Tarnix_RemoveNode(kNode);
  Share share{meter.cpu_seconds(), meter.wall_seconds()};
  if (result != RES_TIMEOUT) {
    std::fprintf(stderr, "cpu_bench: the unanswered wait returned %d\n", result);
    std::exit(1);
  }
  return share;
}

// The baseline: as many pauses as the wait has polls, with no look for a reply in between. The CPU
// meter covers the whole process, so other threads count in both measurements alike.
Share bare_pauses() {
  const CpuMeter meter;
  for (uint32_t k = 0; k < kPolls; ++k)
    tarnix::link::pause_ms(tarnix::link::kYield);
  return {meter.cpu_seconds(), meter.wall_seconds()};
}

void print_share(const char *what, const Share &s) {
  // Wall time is spread over the polls: 1.5 s over 25001 polls prints as 60.0 us.
  std::printf("   %-34s %8.3f s wall %8.4f s CPU %8.3f %% of a core %7.1f us a poll\n", what,
              s.wall, s.cpu, 100 * s.of_core(), s.wall * 1e6 / kPolls);
}

void compare_wait_with_pauses() {
  Share wait;
  Share bare;
  // Both loops run in every round, so a slow change in machine load falls on both.
  for (int round = 0; round < kRounds; ++round) {
    const Share w = unanswered_wait();
    const Share b = bare_pauses();
    print_share("unanswered Tarnix_RemoveNode", w);
    print_share("bare loop of 25001 pauses", b);
    // CPU and wall times are summed separately, so the final share weights each round by its
    // length.
    wait = {wait.cpu + w.cpu, wait.wall + w.wall};
    bare = {bare.cpu + b.cpu, bare.wall + b.wall};
  }
  // A wait at 5.4 % of a core against pauses at 5.0 % gives 1.08, which meets the target.
  const double ratio = wait.of_core() / bare.of_core();
  std::printf(
      "   all %d rounds: wait %.3f %% of a core, bare pauses %.3f %%: ratio %.3f "
      "(target <= 1.1: %s)\n",
      kRounds, 100 * wait.of_core(), 100 * bare.of_core(), ratio, verdict(ratio <= kWaitTarget));
}

// This thread sleeps and the module's blocks in its read, so what the process still uses is mainly
// the library's receive thread. For example, 0.005 s CPU in 10 s is 0.05 %, within the target.
void measure_idle_line(double seconds) {
  const CpuMeter meter;
  sleep_until(now_ns() + static_cast<int64_t>(seconds * 1e9));
  const Share idle{meter.cpu_seconds(), meter.wall_seconds()};
  std::printf(
      "   idle line, link open, nothing arriving: %.3f s wall %.6f s CPU = %.5f %% of a "
      "core (target < 0.1 %%: %s)\n",
      idle.wall, idle.cpu, 100 * idle.of_core(), verdict(idle.of_core() < kIdleTarget));
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = loop_seconds(argc, argv, 10.0);
  print_banner("CPU: unanswered wait against bare pauses; receive thread on an idle line", argc,
               argv);
  Pty pty;
  // The module must be answering before the configure call, which waits for its acknowledgement.
  std::thread module(play_silent_module, pty.master());
  if (Tarnix_Configure(5) != RES_OK) {
    std::fprintf(stderr, "cpu_bench: Tarnix_Configure failed\n");
    return 1;
  }
  compare_wait_with_pauses();
  measure_idle_line(seconds);
  // Shutdown comes before the join because its stop command is what ends the module's thread.
  const int stopped = Tarnix_ShutdownMaster();
  module.join();
  return stopped == RES_OK ? 0 : 1;
}
