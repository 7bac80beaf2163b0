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
  /// The session runs one command: one whose effect ends with the link (SYNC production,
  /// guarding, an installed PDO) holds the link open until interrupted. Not in the shell, the
  /// gateway or the web server, whose link outlives the command.
  bool one_shot = false;
  /// Pace the simulated module's line at 115200 bit/s, as a real module's.
  bool line_rate = true;
  /// Add the simulated nodes to the module's node list once the link is first configured, so
  /// that node commands work at once, as they do on a module that was set up before.
  bool add_nodes = true;
  /// The device files given (--eds): the simulated module builds its nodes from them, and
  /// commands name the objects of a node with one by name.
  DeviceFiles device_files{};
};

/// What a face set up in the module, recorded where it sets it up, so that it can set it up
/// again once the module reset or was replaced (tarnix::module_resets() moved: the C++
/// interface configured the link again, and the module forgot its node list, its PDO table,
/// guarding and SYNC). Safe from any thread.
class ModuleSetup {
 public:
  /// Starts from the resets counted so far: only a later one is set up again.
  ModuleSetup();

  void node_added(uint8_t id);
  /// The module forgets the node's guarding and PDOs with it.
  void node_removed(uint8_t id);
  /// A scan put the nodes that answer into the node list.
  void scanned();
  /// Guard time 0 or factor 0 ends guarding.
  void guarding(uint8_t id, uint16_t guard_time, uint8_t life_time_factor);
  /// Entry 0 takes the node's mapping; entry k makes `mapping` entry k and the count k.
  void pdo_installed(uint8_t node, uint16_t cob_id, PdoDirection direction, uint8_t entry,
                     uint32_t mapping);
  /// `keep` 0 removes the PDO, k keeps mapping entries 1 to k - 1.
  void pdo_removed(uint8_t node, uint16_t cob_id, PdoDirection direction, uint8_t keep);
  void pdo_response(uint8_t node, uint16_t cob_id, bool forward);
  void pdo_tx_type(uint8_t node, uint16_t cob_id, uint8_t type);
  /// Period 0 stops SYNC production.
  void sync_produced(uint16_t cob_id, uint16_t period);

  /// What one set-up again did: the steps sent, and those that failed with why.
  struct Restored {
    uint64_t resets = 0;  ///< tarnix::module_resets() when it began
    std::vector<std::string> done;
    std::vector<std::string> failed;
  };
  /// When tarnix::module_resets() moved since the last look: sets up again what was set up
  /// (nodes, guarding, PDOs with their flags and types, SYNC), in that order, and returns
  /// what it did; nothing when there was no new reset. One thread at a time sets up again;
  /// another that looks meanwhile finds nothing to do.
  std::optional<Restored> restore_if_reset(Link &link);
  /// "module reset: link configured again; set up again: node 2, node 5, ..." for a log.
  static std::string report(const Restored &restored);

 private:
  struct Pdo {
    uint8_t node;
    uint16_t cob_id;
    PdoDirection direction;
    std::vector<std::pair<uint8_t, uint32_t>> steps;  ///< entry and mapping, in order
    std::optional<bool> forward;
    std::optional<uint8_t> tx_type;
  };
  struct Record {
    std::vector<uint8_t> nodes;
    bool scanned = false;
    std::vector<std::pair<uint8_t, std::pair<uint16_t, uint8_t>>> guarding;
    std::vector<Pdo> pdos;
    std::optional<std::pair<uint16_t, uint16_t>> sync;
  };
  Pdo *find_pdo(uint8_t node, uint16_t cob_id, std::optional<PdoDirection> direction);

  std::mutex mutex_;  ///< guards record_ and seen_
  Record record_;
  uint64_t seen_;
  std::mutex restoring_;  ///< one set-up again at a time
};

/// Why the module's device cannot serve as its port, checked before the library opens it:
/// "/dev/ttyUSB9: No such file or directory", "/tmp/x: a regular file, not a terminal"; nothing
/// when it may. `opened` also opens it and asks whether it is a terminal.
std::optional<std::string> device_problem(const std::string &path, bool opened);

/// What names the module's device, for a message: "--port /dev/ttyUSB0" for `port`, else
/// "TARNIX_COM0=/dev/ttyUSB0" when it is set; empty when nothing does (the simulated module).
std::string device_named_by(const std::string &port);

/// The CAN bit-rate index a face configures the link with: `given` (its --bitrate), else
/// TARNIX_BITRATE, else 0, but only for the simulated module: with a device named (`named_by`
/// from device_named_by) and neither, it throws UsageError saying so, since configuring the
/// module sets the bit rate of its bus. Throws UsageError for a TARNIX_BITRATE that is no index.
uint8_t bitrate_index(std::optional<uint8_t> given, const std::string &named_by);

/// What a face hands on for a --bitrate not given before its name, so that its own options may
/// still give one (no index is this large).
inline constexpr uint8_t kBitrateNotGiven = 0xFF;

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

  /// What the faces set up in the module over this session's link; the session records the
  /// simulated nodes it adds.
  ModuleSetup &setup() { return setup_; }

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
  ModuleSetup setup_;
};

}  // namespace tarnix::tool
