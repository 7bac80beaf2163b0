// One run of a program against one module: the simulated module started in-process when no
// device is named, the link (a tarnix::Link) made before the first command that needs it, and
// every link it holds shut down at the end. What the simulated module received is kept, so that
// a program can show what went to the module without encoding command texts itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dictionaries.h"
#include "sim.h"
#include "tarnix.hpp"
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
  /// The device files given (--eds): the simulated module builds its nodes from them, and
  /// commands name the objects of a node with one by name.
  DeviceFiles device_files{};
};

/// Why the module's device cannot serve as its port, checked before the library opens it:
/// "/dev/ttyUSB9: No such file or directory", "/tmp/x: a regular file, not a terminal"; nothing
/// when it may. `opened` also opens it and asks whether it is a terminal.
std::optional<std::string> device_problem(const std::string &path, bool opened);

class Session {
 public:
  explicit Session(SessionOptions options);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  /// Starts the simulated module if the session simulates and it is not running yet, and
  /// says so on stderr; false with a reason when it cannot start.
  bool prepare(std::string *error);
  /// Makes the link with the session's bit-rate index unless the session holds one. A named
  /// device is checked first; when it cannot be the port, or the library could not open it,
  /// `problem` (if given) names the device and the system's reason.
  std::error_code open(std::string *problem = nullptr);
  /// Makes one more link, with this bit-rate index (the configure command).
  std::error_code configure(uint8_t bitrate_index, std::string *problem = nullptr);
  /// Shuts the newest link down (the shutdown command).
  std::error_code shut_down();
  /// Shuts down every link the session holds and stops the simulated module; the first
  /// shutdown's error, none when all went well.
  std::error_code finish();

  /// The link; only while is_open().
  Link &link() { return links_.back(); }
  bool is_open() const { return !links_.empty(); }
  /// The simulated module, or nullptr against a real one.
  sim::Module *simulated() { return module_.get(); }
  const SessionOptions &options() const { return options_; }

  /// The commands the simulated module took from the line since the last call, in order;
  /// always empty against a real module.
  std::vector<std::string> take_received();

  /// Runs a call that may wait, with the waiting indicator on a terminal.
  template <class Call>
  auto call(const char *label, Call &&body) {
    WaitingIndicator indicator(waiting_shown_, label);
    return body();
  }

 private:
  std::error_code make_link(uint8_t bitrate_index, std::string *problem);
  void add_simulated_nodes();

  SessionOptions options_;
  std::mutex received_mutex_;
  std::vector<std::string> received_;
  std::unique_ptr<sim::Module> module_;
  std::vector<Link> links_;
  bool nodes_added_ = false;
  bool waiting_shown_;
};

}  // namespace tarnix::tool
