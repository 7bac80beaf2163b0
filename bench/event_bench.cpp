// Events at the full line rate: a module of this driver's own sends PDO events back to back at
// 115200 bit/s 8N1 while the application takes them with Tarnix_MsgResponse until empty every
// 50 ms. Each event carries its sequence number, so a lost, repeated or reordered one shows.
//
//   event_bench [seconds]         seconds of events, else BENCH_SECONDS, else 60
#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "link/queues.h"
#include "tarnix.h"

namespace {

using namespace tarnix::bench;

constexpr uint16_t kCobId = 0x181;
constexpr uint8_t kLength = 8;
/// "<P1818" and 16 hex digits, then CR.
constexpr int64_t kEventChars = 23;
constexpr int64_t kEventNs = kEventChars * kCharacterNs;
constexpr int64_t kDrainPeriodNs = 50'000'000;
constexpr unsigned long kModuleSlackNs = 1000;

/// The event with this sequence number: four bytes of it, low first, then four fixed bytes.
void format_event(uint32_t sequence, char (&line)[kEventChars + 1]) {
  std::snprintf(line, sizeof line, "<P%03X%u%02X%02X%02X%02XA5C3E10F\r", unsigned{kCobId},
                unsigned{kLength}, sequence & 0xFFu, (sequence >> 8) & 0xFFu,
                (sequence >> 16) & 0xFFu, sequence >> 24);
}

/// Acknowledges configure, sends events until told to stop, then acknowledges the stop.
void play_module(int master, const std::atomic<bool> &stop, std::atomic<uint32_t> &sent,
                 std::atomic<pid_t> &tid) {
  tid.store(gettid());
  prctl(PR_SET_TIMERSLACK, kModuleSlackNs);
  LineReader reader(master);
  std::string line;
  if (!reader.read_line(line) || line[0] != 'C' || !write_all(master, ">\r", 2)) return;
  const int64_t start = now_ns();
  char event[kEventChars + 1];
  for (uint32_t k = 0; !stop.load(); ++k) {
    // The event's last character leaves the line kEventChars character times after the last.
    sleep_until(start + static_cast<int64_t>(k + 1) * kEventNs);
    format_event(k, event);
    if (!write_all(master, event, kEventChars)) return;
    sent.store(k + 1);
  }
  while (reader.read_line(line) && line[0] != 'Q') {
  }
  write_all(master, ">\r", 2);
}

/// Time on a CPU of every thread of the process but the given two, in ns (the scheduler's own
/// count in /proc): with the application's thread and the module's left out, the receive
/// thread's.
int64_t other_threads_cpu_ns(pid_t left_out_a, pid_t left_out_b) {
  int64_t total = 0;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent *entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid <= 0 || tid == left_out_a || tid == left_out_b) continue;
    const std::string path = "/proc/self/task/" + std::string(entry->d_name) + "/schedstat";
    if (FILE *file = std::fopen(path.c_str(), "r")) {
      long long on_cpu = 0;
      if (std::fscanf(file, "%lld", &on_cpu) == 1) total += on_cpu;
      std::fclose(file);
    }
  }
  closedir(tasks);
  return total;
}

/// What the application saw.
struct Tally {
  uint32_t received = 0;
  uint32_t out_of_order = 0;
  uint32_t wrong = 0;
  uint32_t largest_batch = 0;
};

uint32_t sequence_of(const uint8_t *data) {
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

/// Takes events until the queue is empty.
void drain(Tally &tally) {
  uint32_t batch = 0;
  for (;;) {
    uint8_t node = 0;
    uint16_t cob_id = 0;
    uint8_t length = 0;
    uint8_t data[8] = {};
    const int result = Tarnix_MsgResponse(&node, &cob_id, &length, data);
    if (result == RES_NO_MESSAGE) break;
    ++batch;
    if (result != RES_OK || cob_id != kCobId || length != kLength || data[4] != 0xA5) {
      ++tally.wrong;
      continue;
    }
    if (sequence_of(data) != tally.received) ++tally.out_of_order;
    tally.received = sequence_of(data) + 1;
  }
  if (batch > tally.largest_batch) tally.largest_batch = batch;
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = loop_seconds(argc, argv, 60.0);
  print_banner("events at the full line rate, drained every 50 ms", argc, argv);
  Pty pty;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  std::atomic<pid_t> module_tid{0};
  std::thread module(play_module, pty.master(), std::cref(stop), std::ref(sent),
                     std::ref(module_tid));
  if (Tarnix_Configure(5) != RES_OK) {
    std::fprintf(stderr, "event_bench: Tarnix_Configure failed\n");
    return 1;
  }
  const uint32_t dropped_before = tarnix::link::queues().event.dropped();
  Tally tally;
  const int64_t receive_cpu_start = other_threads_cpu_ns(gettid(), module_tid.load());
  const int64_t start = now_ns();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  for (int64_t at = start + kDrainPeriodNs; at < end; at += kDrainPeriodNs) {
    sleep_until(at);
    drain(tally);
  }
  const double receive_share =
      static_cast<double>(other_threads_cpu_ns(gettid(), module_tid.load()) - receive_cpu_start) /
      static_cast<double>(now_ns() - start);
  stop.store(true);
  // The last events still on their way: one more drain once they have been filed.
  sleep_until(now_ns() + 4 * kEventNs);
  drain(tally);
  const double wall = static_cast<double>(now_ns() - start) * 1e-9;
  const uint32_t dropped = tarnix::link::queues().event.dropped() - dropped_before;
  const int stopped = Tarnix_ShutdownMaster();
  module.join();
  const uint32_t lost = sent.load() - tally.received;
  std::printf(
      "   %u events sent in %.1f s (%.1f a second; line rate %.1f), %u taken, largest "
      "batch %u of 99\n",
      sent.load(), wall, sent.load() / wall, 1e9 / static_cast<double>(kEventNs), tally.received,
      tally.largest_batch);
  std::printf("   lost %u, out of order %u, malformed %u, queue drops %u: no event dropped: %s\n",
              lost, tally.out_of_order, tally.wrong, dropped,
              verdict(lost == 0 && tally.out_of_order == 0 && tally.wrong == 0 && dropped == 0));
  std::printf(
      "   receive thread while the events stream in: %.3f %% of a core (read, framing, "
      "scan and filing of %.0f lines a second)\n",
      100 * receive_share, 1e9 / static_cast<double>(kEventNs));
  return stopped == RES_OK ? 0 : 1;
}
