// Latency: from the moment a module of this driver's own writes the last byte of its reply on
// the pseudo-terminal's master to the moment the export returns, over many exchanges.
//
//   latency_bench [exchanges]     exchanges for each export, else 10000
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
constexpr int kWarmUp = 200;
constexpr double kP50TargetUs = 100;
constexpr double kP99TargetUs = 300;

/// The module's replies: an acknowledgement, and for "S" the reply to 0x1018 sub 1.
constexpr char kAck[] = ">\r";
constexpr char kUploadReply[] = ">i0584318100178563412\r";

/// Answers every command at once; the clock is read just before the reply's write(), so the
/// figure includes that write. Ends after answering the stop command.
void play_module(int master, std::atomic<int64_t> &written) {
  LineReader reader(master);
  std::string line;
  while (reader.read_line(line)) {
    const char *reply = line[0] == 'S' ? kUploadReply : kAck;
    written.store(now_ns());
    if (!write_all(master, reply, std::strlen(reply))) return;
    if (line[0] == 'Q') return;
  }
}

int remove_node() {
  return Tarnix_RemoveNode(kNode);
}

int read_sdo() {
  uint8_t length = 0;
  uint8_t data[255];
  return Tarnix_ReadSDO(kNode, 0x1018, 0x01, &length, data);
}

double percentile(const std::vector<int64_t> &sorted, double p) {
  const auto k = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[k]) * 1e-3;
}

void measure(const char *name, int (*call)(), int exchanges, std::atomic<int64_t> &written) {
  std::vector<int64_t> latency;
  latency.reserve(static_cast<std::size_t>(exchanges));
  for (int k = -kWarmUp; k < exchanges; ++k) {
    const int result = call();
    const int64_t returned = now_ns();
    if (result != RES_OK) {
      std::fprintf(stderr, "latency_bench: %s returned %d\n", name, result);
      std::exit(1);
    }
    if (k >= 0) latency.push_back(returned - written.load());
  }
  std::sort(latency.begin(), latency.end());
  const double p50 = percentile(latency, 0.50);
  const double p99 = percentile(latency, 0.99);
  std::printf("   %-18s %6d %8.1f %8.1f %8.1f %8.1f %9.1f   p50 <= 100: %s, p99 <= 300: %s\n", name,
              exchanges, p50, percentile(latency, 0.90), p99, percentile(latency, 0.999),
              static_cast<double>(latency.back()) * 1e-3, verdict(p50 <= kP50TargetUs),
              verdict(p99 <= kP99TargetUs));
}

}  // namespace

int main(int argc, char **argv) {
  const int exchanges = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  print_banner("latency: module's last reply byte written to the export's return", argc, argv);
  Pty pty;
  std::atomic<int64_t> written{0};
  std::thread module(play_module, pty.master(), std::ref(written));
  if (Tarnix_Configure(5) != RES_OK) {
    std::fprintf(stderr, "latency_bench: Tarnix_Configure failed\n");
    return 1;
  }
  std::printf("   %-18s %6s %8s %8s %8s %8s %9s   (us)\n", "export", "n", "p50", "p90", "p99",
              "p99.9", "max");
  measure("Tarnix_RemoveNode", remove_node, exchanges, written);
  measure("Tarnix_ReadSDO", read_sdo, exchanges, written);
  const int stopped = Tarnix_ShutdownMaster();
  module.join();
  return stopped == RES_OK ? 0 : 1;
}
