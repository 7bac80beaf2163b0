// The receive path in process: ns per line for each message kind, and what scanning at the
// full line rate of 115200 bit/s costs in CPU.
#include <benchmark/benchmark.h>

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

tarnix::link::ReplyQueues g_queues;

void BM_ScanLine(benchmark::State &state) {
  const Kind &kind = kKinds[state.range(0)];
  uint8_t buffer[kLineBuffer] = {};
  std::memcpy(buffer, kind.line.data(), kind.line.size());
  for (auto _ : state) {
    tarnix::link::scan_line(buffer, g_queues);
    benchmark::ClobberMemory();
  }
  state.SetLabel(kind.name);
  state.SetItemsProcessed(state.iterations());
  // A line of n characters and its CR arrives every (n + 1) character times at most; the
  // counter is CPU time per line over that, in parts per million of a core.
  const double line_ns = static_cast<double>(kind.line.size() + 1) * kCharacterNs;
  state.counters["core_ppm_at_line_rate"] = benchmark::Counter(
      line_ns * 1e-15, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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

BENCHMARK_MAIN();
