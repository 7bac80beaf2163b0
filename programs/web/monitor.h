// The network as tarnix web watches it: the nodes of the module's node list with their identity
// and CiA 401 channels, each node's NMT state looked at every second, the inputs sampled, and
// every message the module forwards, all published to the live stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "hub.h"
#include "session.h"
#include "tarnix.hpp"
#include "tarnix_od.hpp"

namespace tarnix::tool::web {

/// The most CiA 401 channels looked for: bytes of digital inputs and outputs, analogue ones.
inline constexpr uint8_t kMaxDigitalBytes = 4;
inline constexpr uint8_t kMaxAnalogueChannels = 8;

/// One node as the server knows it.
struct NodeRecord {
  uint8_t id = 0;
  std::optional<uint8_t> state;         ///< as last reported; none when the node did not answer
  std::optional<uint32_t> device_type;  ///< 0x1000
  std::array<std::optional<uint32_t>, 4> identity{};  ///< 0x1018:01 to :04
  /// CiA 401 channels found (0x6000, 0x6200 bytes; 0x6401, 0x6411 channels); all 0 for a node
  /// of another profile.
  uint8_t digital_inputs = 0, digital_outputs = 0, analogue_inputs = 0, analogue_outputs = 0;
  std::vector<uint8_t> outputs;                ///< 0x6200 as last read or written
  std::vector<int16_t> analogue_values;        ///< 0x6411 as last read or written
  const od::Dictionary *dictionary = nullptr;  ///< its EDS or DCF, when one was given
};

/// The JSON of a node in GET /api/nodes.
nlohmann::ordered_json node_json(const NodeRecord &node);
/// "operational"; "no answer" for a node that did not answer.
std::string state_name(const std::optional<uint8_t> &state);
/// The JSON of one forwarded message, with its stream event type ("emergency", "module",
/// "pdo", "sdo") and the time it was taken (ms since 1970).
std::pair<std::string, nlohmann::ordered_json> event_json(const Event &event, int64_t time_ms);

struct MonitorOptions {
  /// Watch these nodes; empty: the nodes the module's node list holds.
  std::vector<uint8_t> nodes;
  /// How often the inputs are read.
  std::chrono::milliseconds sample_period{250};
  /// Each node's file, when one was given.
  std::map<uint8_t, const od::Dictionary *> dictionaries;
  /// What was set up in the module: the nodes found go in, and once the module reset the watch
  /// sets it all up again, publishes "reset" and says so on stderr. None: neither.
  ModuleSetup *setup = nullptr;
};

class Monitor {
 public:
  Monitor(Link &link, EventHub &hub, MonitorOptions options);
  ~Monitor();
  Monitor(const Monitor &) = delete;
  Monitor &operator=(const Monitor &) = delete;

  /// Finds the nodes (those of the node list, unless the options name them), reads their
  /// identity and finds their CiA 401 channels; publishes "nodes".
  void discover();
  /// Starts and stops the thread that takes forwarded messages, states and samples.
  void start();
  void stop();

  std::vector<NodeRecord> nodes() const;
  std::optional<NodeRecord> node(uint8_t id) const;
  /// Reads a node's state now (every node's for 0) and publishes it when it changed; the
  /// state, none when the node did not answer.
  std::optional<uint8_t> refresh_state(uint8_t id);
  /// Notes outputs that were written and publishes "outputs".
  void outputs_written(uint8_t id, bool digital, uint8_t channel, int32_t value);

  static int64_t now_ms();

 private:
  void run();
  void take_events();
  /// Sets up again after a module reset, when there was one.
  void catch_up();
  void poll_states();
  void sample_inputs();
  NodeRecord describe(uint8_t id) const;
  void publish_state(const NodeRecord &node);
  /// Notes a call's error: after a time-out the module is left alone for a while.
  void note(const std::error_code &ec);
  bool resting() const;
  void publish_outputs(const NodeRecord &node);

  Link &link_;
  EventHub &hub_;
  MonitorOptions options_;
  mutable std::mutex mutex_;  ///< guards nodes_ and boot_ups_
  std::map<uint8_t, NodeRecord> nodes_;
  std::set<uint8_t> boot_ups_;  ///< nodes whose boot-up came: their state is read at once
  /// Until then no state is read and no input sampled: the module did not answer, and the
  /// requests of the API must not wait behind the watch's time-outs.
  std::chrono::steady_clock::time_point rest_until_{};
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnix::tool::web
