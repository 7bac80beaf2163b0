// Messages the module forwarded unasked: the live monitor takes what is there and pauses a
// millisecond when nothing is, since taking one never waits.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "events.h"

namespace tarnix::tool {
namespace {

constexpr auto kIdlePause = std::chrono::milliseconds(1);

// One flag for the whole process: a handler may write a volatile sig_atomic_t, so it only sets
// this and leaves the stopping to the loop that polls stopped().
volatile sig_atomic_t stop_signalled = 0;

extern "C" void on_stop_signal(int) {
  stop_signalled = 1;
}

}  // namespace

struct StopSignals::Previous {
  struct sigaction interrupt {};
  struct sigaction terminate {};
};

StopSignals::StopSignals() : previous_(std::make_unique<Previous>()) {
  // Cleared before the handlers go in, so a signal that arrives right after sigaction is not wiped
  // out.
  stop_signalled = 0;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_->interrupt);
  sigaction(SIGTERM, &action, &previous_->terminate);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &previous_->interrupt, nullptr);
  sigaction(SIGTERM, &previous_->terminate, nullptr);
}

bool StopSignals::stopped() const {
  return stop_signalled != 0;
}

uint32_t watch_events(Link &link, double seconds, uint32_t count,
                      const std::function<bool(const Event &, double)> &each) {
  const StopSignals signals;
  const auto start = std::chrono::steady_clock::now();
  uint32_t taken = 0;
  while (!signals.stopped() && (count == 0 || taken < count)) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Checked ahead of each take, so a steady stream of messages cannot hold the watch past its
    // limit.
    if (seconds > 0 && elapsed >= seconds) break;
    const std::optional<Event> event = link.next_event();
    if (!event) {
      std::this_thread::sleep_for(kIdlePause);
      continue;
    }
    // Counted before the call, so the message for which `each` returns false is part of the
    // result.
    ++taken;
    if (!each(*event, elapsed)) break;
  }
  return taken;
}

}  // namespace tarnix::tool
