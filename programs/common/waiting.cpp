/*
 * Draws a spinner on stderr from its own thread until the object is destroyed. The destructor sets
 * a flag under the mutex, wakes the thread and joins it, so the line is erased before destruction
 * ends.
 */
#include "waiting.h"

#include <unistd.h>

#include <chrono>

namespace tarnix::tool {
namespace {

constexpr auto kDelay = std::chrono::milliseconds(300);
constexpr auto kFrame = std::chrono::milliseconds(120);
constexpr char kFrames[] = {'|', '/', '-', '\\'};

void write_stderr(const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

WaitingIndicator::WaitingIndicator(bool enabled, std::string label) : label_(std::move(label)) {
  if (enabled) thread_ = std::thread([this] { run(); });
}

WaitingIndicator::~WaitingIndicator() {
  // When disabled, no thread was started, and joining would throw.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  done_signal_.notify_one();
  thread_.join();
}

bool WaitingIndicator::stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

void WaitingIndicator::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A wait that ends within the delay leaves stderr untouched.
  if (done_signal_.wait_for(lock, kDelay, [this] { return done_; })) return;
  for (std::size_t frame = 0;; ++frame) {
    write_stderr(std::string("\rtarnix: ") + label_ + "... " + kFrames[frame % sizeof kFrames]);
    // Waiting releases the mutex, which lets the destructor set done_; the predicate ignores
    // spurious wakeups.
    if (done_signal_.wait_for(lock, kFrame, [this] { return done_; })) break;
  }
  write_stderr("\r\033[K");  // erase the line it drew
}

}  // namespace tarnix::tool
