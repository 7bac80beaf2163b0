// Exchange rates end to end: the library against the simulated module over a pseudo-terminal,
// with the module's line-rate pacing on (against the wire limit) and off (against a raw
// ping-pong of the same commands over the same pseudo-terminal, no library in between).
//
//   exchange_bench [seconds]      seconds per loop, else BENCH_SECONDS, else 10
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "sim.h"
#include "tarnix.h"

namespace {

using namespace tarnix::bench;

constexpr uint8_t kNode = 5;
constexpr uint8_t kBitRateIndex = 5;
constexpr double kWireTarget = 0.9;
constexpr double kRawTarget = 0.5;
/// The raw loop with pacing on only shows what the module's own pacing reaches.
constexpr double kPacedRawShare = 0.2;
constexpr unsigned long kModuleSlackNs = 1000;

/// Nodes 1 to 32 are on the simulated bus: the module's node list holds 32.
constexpr uint8_t kListedNodes = 32;

/// One timed exchange, as an export and as the text that export puts on the wire.
struct Exchange {
  const char *name;
  /// The timed command for node 5, without its CR.
  const char *command;
  int (*call)(uint8_t node);
  /// RES_OK, or the module's error number the loop is answered with.
  int expected;
  /// Whether node 5 must be in the module's node list for the loop.
  bool listed;
  /// Removes nodes 1 to 32 in turn, each round after an untimed scan of the bus that lists
  /// them all again.
  bool each_listed_node;
  /// An error line puts the link out of step, so the library sends its barrier before the next
  /// command: the raw loop sends it too, and the wire limit counts it.
  const char *barrier = nullptr;
};

int remove_node(uint8_t node) {
  return Tarnix_RemoveNode(node);
}

int read_sdo(uint8_t node) {
  uint8_t length = 0;
  uint8_t data[TARNIX_UPLOAD_ROOM];
  return Tarnix_ReadSDO(node, 0x1018, 0x01, &length, data);
}

int write_sdo(uint8_t node) {
  const uint8_t value = 0xFF;
  uint8_t reply_length = 0;
  uint8_t reply[TARNIX_SDO_REPLY_ROOM];
  return Tarnix_WriteSDO(node, 0x6200, 0x01, 1, &value, &reply_length, reply);
}

/// The module's error line for a node that is not in its list: R04.
constexpr int kNodeNotInList = 4;

// The scan (Tarnix_ScanNodeList, which yields between its looks like RemoveNode; AddNode pauses
// 1 ms a poll by design) only fills the node list between rounds of timed RemoveNodes. The
// second row runs RemoveNode back to back on a node already removed: the same wait, ended by the
// error line instead of the acknowledgement.
const Exchange kExchanges[] = {
    {"Tarnix_RemoveNode", "R05", remove_node, RES_OK, false, true},
    {"  same, answered R04", "R05", remove_node, kNodeNotInList, false, false, "Egp"},
    {"Tarnix_ReadSDO", "S05101801", read_sdo, RES_OK, true, false},
    {"Tarnix_WriteSDO", "s0562000101dFF", write_sdo, RES_OK, true, false},
};
constexpr std::size_t kCount = sizeof kExchanges / sizeof kExchanges[0];

/// Exchanges done and the time they took: only the timed calls count.
struct Rate {
  uint64_t count = 0;
  int64_t timed_ns = 0;
  double per_second() const {
    return timed_ns > 0 ? static_cast<double>(count) * 1e9 / static_cast<double>(timed_ns) : 0;
  }
};

/// The command text for another node: the node ID's two hex digits replace "05".
std::string for_node(const char *command, uint8_t node) {
  std::string text = command;
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", node);
  text.replace(1, 2, digits);
  return text;
}

Rate raw_loop(RawLine &line, const Exchange &exchange, double seconds, std::size_t &wire_chars) {
  if (exchange.listed) line.exchange("A05");
  Rate rate;
  const int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
  uint8_t node = exchange.each_listed_node ? 0 : kNode;
  while (now_ns() < end) {
    if (exchange.each_listed_node) {
      if (node == 0 || node > kListedNodes) {
        line.scan();
        node = 1;
      }
    }
    const std::string command = for_node(exchange.command, node);
    const int64_t start = now_ns();
    wire_chars = 0;
    if (exchange.barrier != nullptr) {
      wire_chars += std::strlen(exchange.barrier) + 1 + line.list(exchange.barrier).size() + 1;
    }
    wire_chars +=
        command.size() + 1 + line.exchange(command.c_str(), exchange.expected != RES_OK).size() + 1;
    rate.timed_ns += now_ns() - start;
    ++rate.count;
    if (exchange.each_listed_node) ++node;
  }
  // The nodes this round did not reach leave the list too, untimed.
  for (; exchange.each_listed_node && node >= 1 && node <= kListedNodes; ++node)
    line.exchange(for_node("R05", node).c_str());
  return rate;
}

Rate library_loop(const Exchange &exchange, double seconds) {
  if (exchange.listed && Tarnix_AddNode(kNode) != RES_OK) fail(exchange.name, "AddNode");
  Rate rate;
  const int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
  uint8_t node = exchange.each_listed_node ? 0 : kNode;
  while (now_ns() < end) {
    if (exchange.each_listed_node) {
      if (node == 0 || node > kListedNodes) {
        if (Tarnix_ScanNodeList() != RES_OK) fail(exchange.name, "the scan between rounds failed");
        node = 1;
      }
    }
    const int64_t start = now_ns();
    const int result = exchange.call(node);
    rate.timed_ns += now_ns() - start;
    if (result != exchange.expected)
      fail(exchange.name, ("result " + std::to_string(result)).c_str());
    ++rate.count;
    if (exchange.each_listed_node) ++node;
  }
  for (; exchange.each_listed_node && node >= 1 && node <= kListedNodes; ++node)
    if (Tarnix_RemoveNode(node) != RES_OK) fail(exchange.name, "RemoveNode after the loop");
  return rate;
}

struct Figures {
  std::size_t wire_chars[kCount] = {};
  Rate raw[kCount];
  Rate library[kCount];
};

/// Starts the module's thread with a timer slack of 1 us, so that its pacing sleeps end on
/// time; the slack is inherited at thread start, and this thread's own is put back after.
bool start_sharp(tarnix::sim::Module &module, std::string &error) {
  const int slack = prctl(PR_GET_TIMERSLACK);
  prctl(PR_SET_TIMERSLACK, kModuleSlackNs);
  const bool started = module.start(&error);
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack));
  return started;
}

/// One simulated module: the raw loops first, then the library's over the same terminal.
Figures run_module(bool line_rate, double raw_seconds, double seconds) {
  tarnix::sim::Options options;
  options.line_rate = line_rate;
  options.nodes.clear();
  for (uint8_t n = 1; n <= kListedNodes; ++n)
    options.nodes.push_back(n);
  tarnix::sim::Module module(options);
  std::string error;
  if (!start_sharp(module, error)) fail("the simulated module did not start", error.c_str());
  const std::string path = module.device_path();
  Figures figures;
  {
    RawLine line(path);
    line.exchange("C05");
    for (std::size_t k = 0; k < kCount; ++k) {
      figures.raw[k] = raw_loop(line, kExchanges[k], raw_seconds, figures.wire_chars[k]);
    }
  }
  setenv("TARNIX_COM0", path.c_str(), 1);
  if (Tarnix_Configure(kBitRateIndex) != RES_OK) fail("Tarnix_Configure", path.c_str());
  for (std::size_t k = 0; k < kCount; ++k)
    figures.library[k] = library_loop(kExchanges[k], seconds);
  if (Tarnix_ShutdownMaster() != RES_OK) fail("Tarnix_ShutdownMaster", path.c_str());
  return figures;
}

void print_paced(const Figures &f) {
  std::printf("   pacing on (115200 8N1, 86.8 us a character)\n");
  std::printf("   %-22s %5s %11s %11s %11s %12s %8s  %s\n", "export", "chars", "wire lim/s",
              "raw/s", "library/s", "library/wire", "target", "");
  for (std::size_t k = 0; k < kCount; ++k) {
    const double limit = 1.0 / (static_cast<double>(f.wire_chars[k]) * kCharacterSeconds);
    const double ratio = f.library[k].per_second() / limit;
    std::printf("   %-22s %5zu %11.1f %11.1f %11.1f %12.3f %8s  %s\n", kExchanges[k].name,
                f.wire_chars[k], limit, f.raw[k].per_second(), f.library[k].per_second(), ratio,
                ">= 0.9", verdict(ratio >= kWireTarget));
  }
}

void print_unpaced(const Figures &f) {
  std::printf("   pacing off (the module answers at once)\n");
  std::printf("   %-22s %11s %11s %9s %9s %11s %8s  %s\n", "export", "raw/s", "library/s", "raw us",
              "lib us", "library/raw", "target", "");
  for (std::size_t k = 0; k < kCount; ++k) {
    const double raw = f.raw[k].per_second();
    const double library = f.library[k].per_second();
    const double ratio = raw > 0 ? library / raw : 0;
    std::printf("   %-22s %11.1f %11.1f %9.1f %9.1f %11.3f %8s  %s\n", kExchanges[k].name, raw,
                library, 1e6 / raw, 1e6 / library, ratio, ">= 0.5", verdict(ratio >= kRawTarget));
  }
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = loop_seconds(argc, argv, 10.0);
  print_banner("exchange rates: library against the wire limit and against a raw ping-pong", argc,
               argv);
  std::printf(
      "   %.1f s a loop; the first RemoveNode row removes nodes 1 to 32 in turn, an untimed "
      "scan of the bus lists them again between rounds\n",
      seconds);
  const Figures paced = run_module(true, seconds * kPacedRawShare, seconds);
  print_paced(paced);
  std::fflush(stdout);
  const Figures unpaced = run_module(false, seconds, seconds);
  print_unpaced(unpaced);
  return 0;
}
