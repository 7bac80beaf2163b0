// The system's platform: the termios serial port, real pauses, a pthread.
#include "link/platform.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "link/serial.h"

namespace tarnix::link {
namespace {

/// A bare yield returns at once on an idle core; the short sleep after it keeps a budget of
/// yields from running out before a reply can cross the line.
constexpr long kYieldSleepNs = 20'000;

/// Counts the lines the receive thread has scanned; a yielding pause sleeps on it as a futex.
constinit std::atomic<uint32_t> g_lines_scanned{0};
/// Pauses sleeping on the count: only then does the receive thread pay for a wake-up call.
constinit std::atomic<uint32_t> g_pauses_waiting{0};
static_assert(sizeof g_lines_scanned == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

long futex(std::atomic<uint32_t> &word, int op, uint32_t value, const timespec *timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), op, value, timeout, nullptr, 0);
}

/// Yields, then sleeps about 20 us, or less when a line is scanned meanwhile: the look after
/// the pause then sees the reply at once instead of a sleep later.
void yield_pause() {
  const uint32_t seen = g_lines_scanned.load();
  sched_yield();
  g_pauses_waiting.fetch_add(1);
  const timespec delay{0, kYieldSleepNs};
  futex(g_lines_scanned, FUTEX_WAIT_PRIVATE, seen, &delay);
  g_pauses_waiting.fetch_sub(1);
}

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

/// Nanoseconds from a to b.
long long nanos_between(const timespec &a, const timespec &b) {
  return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1'000'000'000LL + (b.tv_nsec - a.tv_nsec);
}

/// Sleeps on the count of lines scanned until ms have passed or ready() holds; a line that
/// leaves ready() false puts the pause back to sleep for the time that is left.
void sleep_or_ready(uint32_t ms, bool (*ready)()) {
  const timespec start = monotonic_now();
  const long long total = static_cast<long long>(ms) * 1'000'000LL;
  for (;;) {
    const uint32_t seen = g_lines_scanned.load();
    if (ready()) return;
    const long long left = total - nanos_between(start, monotonic_now());
    if (left <= 0) return;
    const timespec delay{static_cast<time_t>(left / 1'000'000'000LL),
                         static_cast<long>(left % 1'000'000'000LL)};
    g_pauses_waiting.fetch_add(1);
    futex(g_lines_scanned, FUTEX_WAIT_PRIVATE, seen, &delay);
    g_pauses_waiting.fetch_sub(1);
  }
}

void sleep_for(uint32_t ms) {
  if (ms == 0) return yield_pause();
  timespec delay{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
  while (nanosleep(&delay, &delay) != 0) {
  }
}

/// The thread runs until the process ends: detached, never joined.
int start_detached(void *(*routine)(void *)) {
  pthread_t handle;
  if (pthread_create(&handle, nullptr, routine, nullptr) != 0) return 1;
  pthread_detach(handle);
  return 0;
}

constinit std::atomic<const Platform *> g_platform{&kSystemPlatform};

}  // namespace

constinit const Platform kSystemPlatform{
    Open_Com,       Close_Com,      Send_Cmd,        Receive_Cmd,     sleep_for,
    sleep_or_ready, start_detached, received_so_far, line_end_offset,
};

void line_scanned() noexcept {
  g_lines_scanned.fetch_add(1);
  if (g_pauses_waiting.load() > 0) futex(g_lines_scanned, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

const Platform &platform() noexcept {
  return *g_platform.load(std::memory_order_acquire);
}

const Platform *install_platform(const Platform *replacement) noexcept {
  return g_platform.exchange(replacement != nullptr ? replacement : &kSystemPlatform,
                             std::memory_order_acq_rel);
}

}  // namespace tarnix::link
