// Latency: from the moment a module of this driver's own writes the last byte of its reply on
// the pseudo-terminal's master to the moment the export returns, over many exchanges. Beside it,
// in the same run: a raw client on the same terminal, blocked in read() for the same replies,
// and one wake-up of a thread blocked on a futex. The raw client is woken once by the terminal;
// the library's receive thread is woken by the terminal too and then wakes the application's,
// so the goal is that the library adds no more than one such wake-up over raw, at p50 and p99.
// The rows take turns in rounds, so that each samples the machine in the same states.
//
//   latency_bench [exchanges]     exchanges (and wake-ups) for each row over all rounds, else
//                                 10000
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tarnix.h"

namespace {

using namespace tarnix::bench;

constexpr uint8_t kNode = 5;
constexpr uint8_t kBitRateIndex = 5;
constexpr int kRounds = 50;
/// Exchanges (or wake-ups) at the start of each row's turn in a round, not counted.
constexpr int kWarmUp = 50;

/// The module's replies: an acknowledgement, and for "S" the reply to 0x1018 sub 1.
constexpr char kAck[] = ">\r";
constexpr char kUploadReply[] = ">i0584318100178563412\r";

/// Answers every command at once; the clock is read just before the reply's write(), so the
/// figure includes that write. Ends after answering the stop command once `last` is set.
void play_module(int master, std::atomic<int64_t> &written, const std::atomic<bool> &last) {
  LineReader reader(master);
  std::string line;
  while (reader.read_line(line)) {
    const char *reply = line[0] == 'S' ? kUploadReply : kAck;
    written.store(now_ns());
    if (!write_all(master, reply, std::strlen(reply))) return;
    if (line[0] == 'Q' && last.load()) return;
  }
}

int remove_node() {
  return Tarnix_RemoveNode(kNode);
}

int read_sdo() {
  uint8_t length = 0;
  uint8_t data[TARNIX_UPLOAD_ROOM];
  return Tarnix_ReadSDO(kNode, 0x1018, 0x01, &length, data);
}

/// One timed exchange: the export, and the command it sends, which the raw client sends alike.
struct Exchange {
  const char *name;
  const char *command;
  int (*call)();
};

const Exchange kExchanges[] = {
    {"Tarnix_RemoveNode", "R05", remove_node},
    {"Tarnix_ReadSDO", "S05101801", read_sdo},
};
constexpr std::size_t kCount = sizeof kExchanges / sizeof kExchanges[0];

/// Every row's samples in ns, gathered over the rounds.
struct Samples {
  std::vector<int64_t> wake;
  /// Wake-ups not counted: the wait found the turn already handed over and never slept.
  int not_asleep = 0;
  std::vector<int64_t> raw[kCount];
  std::vector<int64_t> library[kCount];
};

/// The library: the export's return less the module's clock before its reply's write().
void time_library(const Exchange &exchange, int count, const std::atomic<int64_t> &written,
                  std::vector<int64_t> &out) {
  for (int k = -kWarmUp; k < count; ++k) {
    const int result = exchange.call();
    const int64_t returned = now_ns();
    if (result != RES_OK) fail(exchange.name, ("result " + std::to_string(result)).c_str());
    if (k >= 0) out.push_back(returned - written.load());
  }
}

/// The raw client: the same command on the same terminal, then a blocking read() up to the
/// reply's CR; read()'s return with the line less the module's clock before its write().
void time_raw(RawLine &line, const Exchange &exchange, int count,
              const std::atomic<int64_t> &written, std::vector<int64_t> &out) {
  for (int k = -kWarmUp; k < count; ++k) {
    line.exchange(exchange.command);
    const int64_t returned = now_ns();
    if (k >= 0) out.push_back(returned - written.load());
  }
}

long futex(std::atomic<uint32_t> &word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), op, value, nullptr, nullptr, 0);
}

/// Two threads hand a turn back and forth on one futex word; each sleeps in FUTEX_WAIT while
/// the other holds it, and is woken by the other's FUTEX_WAKE.
class PingPong {
 public:
  /// One side's turns. A turn counts when its wait slept and was woken: from the other side's
  /// clock just before it handed the turn over and called FUTEX_WAKE, to the wait's return.
  void play(uint32_t side, int turns, std::vector<int64_t> &woken, int &not_asleep) {
    for (int k = 0; k < turns; ++k) {
      bool slept = false;
      while (turn_.load() != side)
        if (futex(turn_, FUTEX_WAIT_PRIVATE, 1 - side) == 0) slept = true;
      const int64_t returned = now_ns();
      if (k >= kWarmUp && slept) woken.push_back(returned - handed_.load());
      if (k >= kWarmUp && !slept) ++not_asleep;
      handed_.store(now_ns());
      turn_.store(1 - side);
      futex(turn_, FUTEX_WAKE_PRIVATE, 1);
    }
  }

 private:
  std::atomic<uint32_t> turn_{0};
  std::atomic<int64_t> handed_{0};
};

/// About `count` wake-ups of a blocked thread: both directions of a ping-pong.
void time_wakes(int count, Samples &samples) {
  PingPong game;
  const int turns = kWarmUp + (count + 1) / 2;
  std::vector<int64_t> other_woken;
  int other_not_asleep = 0;
  std::thread other([&] { game.play(1, turns, other_woken, other_not_asleep); });
  game.play(0, turns, samples.wake, samples.not_asleep);
  other.join();
  samples.wake.insert(samples.wake.end(), other_woken.begin(), other_woken.end());
  samples.not_asleep += other_not_asleep;
}

/// One round: the wake-ups, the raw client's rows, then the library's between a configure and
/// a shutdown (its port is closed meanwhile, so only the raw client reads the terminal).
void run_round(RawLine &line, int count, const std::atomic<int64_t> &written, Samples &samples) {
  time_wakes(count, samples);
  for (std::size_t k = 0; k < kCount; ++k)
    time_raw(line, kExchanges[k], count, written, samples.raw[k]);
  const int configured = Tarnix_Configure(kBitRateIndex);
  if (configured != RES_OK)
    fail("Tarnix_Configure", ("result " + std::to_string(configured)).c_str());
  for (std::size_t k = 0; k < kCount; ++k)
    time_library(kExchanges[k], count, written, samples.library[k]);
  const int stopped = Tarnix_ShutdownMaster();
  if (stopped != RES_OK)
    fail("Tarnix_ShutdownMaster", ("result " + std::to_string(stopped)).c_str());
}

/// One row's figures, in us.
struct Latency {
  double p50 = 0;
  double p99 = 0;
};

double percentile(const std::vector<int64_t> &sorted, double p) {
  const auto k = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[k]) * 1e-3;
}

/// Sorts the samples, prints them as a row and returns its p50 and p99.
Latency report(const std::string &name, std::vector<int64_t> &samples) {
  if (samples.empty()) fail(name.c_str(), "no samples");
  std::sort(samples.begin(), samples.end());
  const Latency l{percentile(samples, 0.50), percentile(samples, 0.99)};
  std::printf("   %-28s %6zu %8.1f %8.1f %8.1f %8.1f %9.1f\n", name.c_str(), samples.size(), l.p50,
              percentile(samples, 0.90), l.p99, percentile(samples, 0.999),
              static_cast<double>(samples.back()) * 1e-3);
  return l;
}

/// The rows, then the goal for each export: library less raw, at p50 and at p99, within one
/// futex wake-up.
void print_figures(Samples &samples) {
  std::printf("   %-28s %6s %8s %8s %8s %8s %9s   (us)\n", "what", "n", "p50", "p90", "p99",
              "p99.9", "max");
  const Latency wake = report("futex wake, thread to thread", samples.wake);
  std::printf(
      "   (not counted: %d waits that found the turn already handed over and never slept)\n",
      samples.not_asleep);
  Latency raw[kCount];
  Latency library[kCount];
  for (std::size_t k = 0; k < kCount; ++k)
    raw[k] = report(std::string("raw read(), ") + kExchanges[k].command, samples.raw[k]);
  for (std::size_t k = 0; k < kCount; ++k)
    library[k] = report(kExchanges[k].name, samples.library[k]);
  std::printf(
      "   added over raw (library - raw read()), goal <= one futex wake (p50 %.1f, p99 %.1f us)\n",
      wake.p50, wake.p99);
  std::printf("   %-28s %9s %9s %9s %9s   %s\n", "export", "added p50", "/ wake", "added p99",
              "/ wake", "goal");
  for (std::size_t k = 0; k < kCount; ++k) {
    const double p50 = library[k].p50 - raw[k].p50;
    const double p99 = library[k].p99 - raw[k].p99;
    std::printf("   %-28s %9.1f %9.2f %9.1f %9.2f   p50: %s, p99: %s\n", kExchanges[k].name, p50,
                p50 / wake.p50, p99, p99 / wake.p99, verdict(p50 <= wake.p50),
                verdict(p99 <= wake.p99));
  }
}

}  // namespace

int main(int argc, char **argv) {
  const int exchanges = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int count = std::max(1, exchanges / kRounds);
  print_banner(
      "latency: reply written to return; the library against a raw read() and a futex wake", argc,
      argv);
  std::printf("   %d rounds, each row %d a round after %d not counted\n", kRounds, count, kWarmUp);
  std::fflush(stdout);
  Pty pty;
  std::atomic<int64_t> written{0};
  std::atomic<bool> last{false};
  std::thread module(play_module, pty.master(), std::ref(written), std::cref(last));
  Samples samples;
  samples.wake.reserve(static_cast<std::size_t>(kRounds * (count + 1)));
  for (std::size_t k = 0; k < kCount; ++k) {
    samples.raw[k].reserve(static_cast<std::size_t>(kRounds * count));
    samples.library[k].reserve(static_cast<std::size_t>(kRounds * count));
  }
  {
    // Open for the whole run, the raw client reads only in its own turns.
    RawLine line(pty.path());
    for (int round = 0; round < kRounds; ++round) {
      last.store(round == kRounds - 1);
      run_round(line, count, written, samples);
    }
  }
  module.join();
  print_figures(samples);
  return 0;
}
