// Shows on a terminal that a call is waiting: after a moment a small spinner on stderr, erased
// when the call returns. Nothing at all when stderr is no terminal.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarnix::tool {

class WaitingIndicator {
 public:
  /// Starts watching when enabled; the spinner shows once the wait lasts ~300 ms.
  WaitingIndicator(bool enabled, std::string label);
  ~WaitingIndicator();
  WaitingIndicator(const WaitingIndicator &) = delete;
  WaitingIndicator &operator=(const WaitingIndicator &) = delete;

  /// Whether stderr is a terminal, where the indicator may show.
  static bool stderr_is_terminal();

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tarnix::tool
