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

volatile sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) {
  interrupted = 1;
}

/// Ctrl-C ends the monitor rather than the program, so the link is still shut down.
class InterruptWatch {
 public:
  InterruptWatch() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptWatch() { sigaction(SIGINT, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

}  // namespace

uint32_t watch_events(Link &link, double seconds, uint32_t count,
                      const std::function<bool(const Event &, double)> &each) {
  const InterruptWatch watch;
  const auto start = std::chrono::steady_clock::now();
  uint32_t taken = 0;
  while (interrupted == 0 && (count == 0 || taken < count)) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 0 && elapsed >= seconds) break;
    const std::optional<Event> event = link.next_event();
    if (!event) {
      std::this_thread::sleep_for(kIdlePause);
      continue;
    }
    ++taken;
    if (!each(*event, elapsed)) break;
  }
  return taken;
}

}  // namespace tarnix::tool
