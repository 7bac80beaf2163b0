// The receive path in process: ns per line for each message kind, and what scanning at the
// full line rate of 115200 bit/s costs in CPU.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "link/message.h"
#include "link/queues.h"

namespace {

using namespace std::string_literals;
using tarnix::link::kLineBuffer;

/// One character of 8N1 at 115200 bit/s: 10 bits.
constexpr double kCharacterNs = 10.0 / 115200.0 * 1e9;

struct Kind {
  const char *name;
  std::string line;
};

const Kind kKinds[] = {
    {"ack", ">"},
    {"state", ">M0105"},
    {"sdo_reply", ">i05843001018FFFFFFFF"},
    {"sdo_segment", ">s05800112233445566"},
    {"remote_pdo", ">P281811223344556677"},
    {"error", "R07"},
    {"pdo_event", "<P18181122334455667788"},
    {"sdo_event", "<i05843001018FFFFFFFF"},
    {"module_event", "<R01_05"},
    {"emergency", "<EM05085811223344556677"},
    {"two_pdo_events", "<P18120102 <P28120304"},
    {"list_96_bytes", "^10060"s + std::string(96, '\x01')},
    {"noise_255", std::string(255, 'x')},
};

/// Scanning at line rate may take at most this share of a core: 0.1 %.
constexpr double kTargetPpm = 1000;

tarnix::link::ReplyQueues g_queues;

double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void BM_ScanLine(benchmark::State &state) {
  const Kind &kind = kKinds[state.range(0)];
  uint8_t buffer[kLineBuffer] = {};
  std::memcpy(buffer, kind.line.data(), kind.line.size());
  const double cpu_start = thread_cpu_ns();
  for (auto _ : state) {
    tarnix::link::scan_line(buffer, g_queues);
    benchmark::ClobberMemory();
  }
  const double scan_ns = (thread_cpu_ns() - cpu_start) / static_cast<double>(state.iterations());
  state.SetLabel(std::string(kind.name) + ", " + std::to_string(kind.line.size() + 1) + " chars");
  state.SetItemsProcessed(state.iterations());
  // A line of n characters and its CR takes (n + 1) character times on the wire; lines back to
  // back at line rate cost the scan's CPU time over that, in parts per million of one core.
  const double line_ns = static_cast<double>(kind.line.size() + 1) * kCharacterNs;
  state.counters["core_ppm"] = scan_ns / line_ns * 1e6;
}
BENCHMARK(BM_ScanLine)->DenseRange(0, sizeof kKinds / sizeof kKinds[0] - 1);

void BM_FileAndTakeEvent(benchmark::State &state) {
  static tarnix::link::EventQueue queue;
  const std::string event = "<P18181122334455667788";
  for (auto _ : state) {
    queue.file(reinterpret_cast<const uint8_t *>(event.data()), event.size());
    tarnix::link::EventQueue::Record record;
    benchmark::DoNotOptimize(queue.take_oldest(record));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileAndTakeEvent);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "core_ppm: the scan's CPU time per line over the time the line and its CR take on "
      "the wire at 115200 bit/s 8N1 (86.8 us a character): the share of one core that "
      "scanning such lines back to back costs, in parts per million; target under %.0f "
      "ppm (0.1 %%)\n",
      kTargetPpm);
  return 0;
}
