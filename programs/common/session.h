// One run of the tool against one module: the simulated module started in-process when no
// device is named, the link configured before the first command that needs it, and every
// configure it holds balanced by a shutdown at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim.h"
#include "waiting.h"

namespace tarnix::tool {

struct SessionOptions {
  /// Start the simulated module in-process and point TARNIX_COM0 at it.
  bool simulate = true;
  uint8_t bitrate = 0;
  bool json = false;
  /// Pace the simulated module's line at 115200 bit/s, as a real module's.
  bool line_rate = true;
  /// Add the simulated nodes to the module's node list once the link is first configured, so
  /// that node commands work at once, as they do on a module that was set up before.
  bool add_nodes = true;
};

class Session {
 public:
  explicit Session(SessionOptions options);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  /// Starts the simulated module if the session simulates and it is not running yet, and
  /// says so on stderr; false with a reason when it cannot start.
  bool prepare(std::string *error);
  /// Configures the link with the session's bit-rate index unless the session holds it;
  /// RES_OK or the configure's result.
  int open();
  /// Counts a configure or shutdown that a command made itself.
  void configured(int result);
  void shut_down(int result);
  /// Shuts down every configure the session holds and stops the simulated module; the worst
  /// shutdown result, RES_OK when all went well.
  int finish();

  /// The simulated module, or nullptr against a real one.
  sim::Module *simulated() { return module_.get(); }
  const SessionOptions &options() const { return options_; }
  bool is_open() const { return held_ > 0; }

  /// Runs a call that may wait, with the waiting indicator on a terminal.
  template <class Call>
  auto call(const char *label, Call &&body) {
    WaitingIndicator indicator(waiting_shown_, label);
    return body();
  }

 private:
  SessionOptions options_;
  std::unique_ptr<sim::Module> module_;
  int held_ = 0;
  bool nodes_added_ = false;
  bool waiting_shown_;
};

}  // namespace tarnix::tool
