/*
 * Keeps a record of each CANopen node behind the module and publishes what happens to them through
 * the event hub. discover() fills the map of records, and the thread of start() then works on the
 * nodes in that map, so discovery belongs first. Each round of the thread takes forwarded
 * messages, restores the module's setup after a reset, rereads nodes named by module events and,
 * when due, polls states and samples inputs. Other threads get copies of the records or report
 * outputs they wrote. mutex_ is not held during network calls or while publishing, because those
 * calls can be slow and several helpers lock it themselves.
 */
#include "monitor.h"

#include <cstdio>
#include <filesystem>

#include "canopen.h"

namespace tarnix::tool::web {
namespace {

/// How often forwarded messages are taken, and states looked at.
constexpr std::chrono::milliseconds kEventPoll{20};
constexpr std::chrono::milliseconds kStatePeriod{1000};
/// Messages taken at one look, so that states and samples go on in a flood.
constexpr int kEventsPerLook = 200;
/// CiA 401, the device profile of generic I/O, in the low half of 0x1000.
constexpr uint32_t kIoProfile = 401;
// Node numbers start at 1 in CANopen; 0 is free to mean every node in refresh_state().
constexpr uint8_t kFirstNode = 1;
/// How long the watch leaves a module alone that did not answer.
constexpr std::chrono::milliseconds kRest{5000};

// In the order of subindexes 1 to 4 of object 0x1018, which is also the order of
// NodeRecord::identity; node_json() pairs the two by position.
constexpr auto kIdentityNames =
    std::to_array<const char *>({"vendor_id", "product_code", "revision_number", "serial_number"});

nlohmann::ordered_json optional_number(const std::optional<uint32_t> &value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A stopped node serves no SDO, so reading its objects would only fail. An empty state compares
// unequal to both values and gives false.
bool takes_sdo(const std::optional<uint8_t> &state) {
  return state == static_cast<uint8_t>(NmtState::pre_operational) ||
         state == static_cast<uint8_t>(NmtState::operational);
}

// The vector becomes a JSON array of numbers: the bytes 01 FF give [1,255].
nlohmann::ordered_json bytes_json(std::span<const uint8_t> bytes) {
  return nlohmann::ordered_json(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

/// Channels of an object read one subindex after another until the first that does not
/// answer; the values read.
template <typename T>
std::vector<T> read_channels(const Node &node, uint16_t index, uint8_t most) {
  // The size of the result is the channel count: if subindexes 1 and 2 answer and 3 fails, there
  // are two channels, and a later one is not looked for. `most` must stay below 255, or the 8-bit
  // counter would wrap and the loop would not end by itself.
  std::vector<T> values;
  for (uint8_t sub = 1; sub <= most; ++sub) {
    std::error_code ec;
    const T value = node.read<T>(index, sub, ec);
    if (ec) break;
    values.push_back(value);
  }
  return values;
}

}  // namespace

std::string state_name(const std::optional<uint8_t> &state) {
  return state ? std::string(nmt_state_name(*state)) : "no answer";
}

nlohmann::ordered_json node_json(const NodeRecord &node) {
  nlohmann::ordered_json out{{"node", node.id}, {"state", state_name(node.state)}};
  out["state_code"] =
      node.state ? nlohmann::ordered_json(*node.state) : nlohmann::ordered_json(nullptr);
  out["device_type"] = optional_number(node.device_type);
  nlohmann::ordered_json identity = nlohmann::ordered_json::object();
  for (std::size_t k = 0; k < kIdentityNames.size(); ++k)
    identity[kIdentityNames[k]] = optional_number(node.identity[k]);
  out["identity"] = identity;
  // The inputs are given as counts, the outputs as their values, one array element for each
  // channel. A node without channels has a null "io" rather than zeros.
  if (node.digital_inputs + node.digital_outputs + node.analogue_inputs + node.analogue_outputs > 0)
    out["io"] = {{"digital_inputs", node.digital_inputs},
                 {"digital_outputs", node.outputs},
                 {"analogue_inputs", node.analogue_inputs},
                 {"analogue_outputs", node.analogue_values}};
  else
    out["io"] = nullptr;
  if (node.dictionary != nullptr) {
    out["eds"] = std::filesystem::path(node.dictionary->file_name()).filename().string();
    out["device_name"] = node.dictionary->device_info().product_name;
    out["vendor_name"] = node.dictionary->device_info().vendor_name;
  }
  return out;
}

std::pair<std::string, nlohmann::ordered_json> event_json(const Event &event, int64_t time_ms) {
  return std::visit(
      [&](const auto &e) -> std::pair<std::string, nlohmann::ordered_json> {
        using E = std::decay_t<decltype(e)>;
        // The last branch takes whatever type the others do not name, so a type added to Event
        // needs its own branch here, or it would be built as "sdo".
        if constexpr (std::is_same_v<E, Emergency>) {
          return {"emergency",
                  {{"time", time_ms},
                   {"node", e.node},
                   {"cob_id", e.cob_id},
                   {"code", e.code},
                   {"meaning", emcy_code_meaning(e.code)},
                   {"error_register", e.error_register},
                   {"register_bits", error_register_bits(e.error_register)},
                   {"manufacturer", bytes_json(e.manufacturer)}}};
        } else if constexpr (std::is_same_v<E, ModuleEvent>) {
          const std::string_view name = tarnix::module_event_name(e.number);
          return {"module",
                  {{"time", time_ms},
                   {"number", e.number},
                   {"node", e.node},
                   {"name", name.empty() ? "module event " + std::to_string(e.number)
                                         : std::string(name)}}};
        } else if constexpr (std::is_same_v<E, PdoEvent>) {
          return {"pdo", {{"time", time_ms}, {"cob_id", e.cob_id}, {"data", bytes_json(e.data)}}};
        } else {
          return {"sdo",
                  {{"time", time_ms},
                   {"node", e.node},
                   {"cob_id", e.cob_id},
                   {"frame", bytes_json(e.frame)}}};
        }
      },
      event);
}

// The link and the hub are held by reference and must outlive the monitor. Nothing is read or
// started until discover() and start() are called.
Monitor::Monitor(Link &link, EventHub &hub, MonitorOptions options)
    : link_(link), hub_(hub), options_(std::move(options)) {}

// The thread uses the members, and destroying a std::thread that is still joinable ends the
// process, so it is joined first.
Monitor::~Monitor() {
  stop();
}

// Wall-clock time for the events only. The schedule in run() uses the steady clock, which a change
// of the system time does not move.
int64_t Monitor::now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Reads the node over the network and returns a fresh record without touching nodes_, so it is
// called without mutex_ and the caller stores the result. It returns early with what it has: a
// node that takes no SDO keeps only its id, state and dictionary.
NodeRecord Monitor::describe(uint8_t id) const {
  NodeRecord record;
  record.id = id;
  const Node node(id);
  std::error_code ec;
  const NmtState state = node.state(ec);
  if (!ec) record.state = static_cast<uint8_t>(state);
  if (const auto it = options_.dictionaries.find(id); it != options_.dictionaries.end())
    record.dictionary = it->second;
  if (!takes_sdo(record.state)) return record;
  const uint32_t device_type = node.read<uint32_t>(0x1000, 0, ec);
  if (ec) return record;
  record.device_type = device_type;
  // Subindex 1 goes to element 0. The first failure ends the loop, and the elements after it stay
  // empty.
  for (uint8_t sub = 1; sub <= record.identity.size(); ++sub) {
    const uint32_t value = node.read<uint32_t>(0x1018, sub, ec);
    if (ec) break;
    record.identity[sub - 1u] = value;
  }
  // The profile is the low half only: 0x000F0191 masks to 0x0191, which is 401, whatever the upper
  // bits say.
  if ((device_type & 0xFFFF) != kIoProfile) return record;
  record.digital_inputs =
      static_cast<uint8_t>(read_channels<uint8_t>(node, 0x6000, kMaxDigitalBytes).size());
  record.outputs = read_channels<uint8_t>(node, 0x6200, kMaxDigitalBytes);
  record.digital_outputs = static_cast<uint8_t>(record.outputs.size());
  record.analogue_inputs =
      static_cast<uint8_t>(read_channels<int16_t>(node, 0x6401, kMaxAnalogueChannels).size());
  record.analogue_values = read_channels<int16_t>(node, 0x6411, kMaxAnalogueChannels);
  record.analogue_outputs = static_cast<uint8_t>(record.analogue_values.size());
  return record;
}

void Monitor::discover() {
  std::vector<uint8_t> ids = options_.nodes;
  // Nodes named in the options are taken as they are: they are neither probed nor passed to the
  // setup.
  if (ids.empty()) {
    // A node the module's node list does not hold is answered at once with error 04.
    for (unsigned id = kFirstNode; id <= kMaxNodeId; ++id) {
      std::error_code ec;
      Node(static_cast<uint8_t>(id)).state(ec);
      if (ec == errc::module_node_not_in_list) continue;
      // Going on would cost another time-out for each address left.
      if (ec == errc::timeout) {
        std::fprintf(stderr, "tarnix web: the module does not answer; no nodes found\n");
        break;
      }
      // Other errors still mean that the node is in the list, so it is kept and can be shown as
      // not answering.
      ids.push_back(static_cast<uint8_t>(id));
      // In the module's node list: after a module reset it goes back there.
      if (options_.setup != nullptr) options_.setup->node_added(static_cast<uint8_t>(id));
    }
  }
  // Built aside, since describing the nodes takes many network reads. Readers see the old map
  // until the new one replaces it whole under the lock.
  std::map<uint8_t, NodeRecord> found;
  for (uint8_t id : ids)
    found[id] = describe(id);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    nodes_ = std::move(found);
    for (const auto &[id, record] : nodes_)
      list.push_back(node_json(record));
  }
  hub_.publish("nodes", {{"nodes", list}});
}

// Must not be called while an earlier thread is unjoined, as assigning to a joinable std::thread
// ends the process. Clearing the flag allows a start after a stop.
void Monitor::start() {
  {
    const std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

// Waits for the round in progress to finish. It may be called again, or before start(), but not
// from the watch's own thread, which cannot join itself.
void Monitor::stop() {
  {
    const std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The copies stay valid after the lock is released, but their dictionary pointers still refer to
// objects that the record does not own.
std::vector<NodeRecord> Monitor::nodes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<NodeRecord> list;
  for (const auto &[id, record] : nodes_)
    list.push_back(record);
  return list;
}

std::optional<NodeRecord> Monitor::node(uint8_t id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

void Monitor::run() {
  using Clock = std::chrono::steady_clock;
  // The first poll waits a whole period, while the first sample is taken at once.
  Clock::time_point next_state = Clock::now() + kStatePeriod;
  Clock::time_point next_sample = Clock::now();
  for (;;) {
    take_events();
    catch_up();
    std::set<uint8_t> booted;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Taken out in one step, so that the lock is free again when refresh_state() needs it.
      booted.swap(boot_ups_);
    }
    for (uint8_t id : booted)
      refresh_state(id);
    if (Clock::now() >= next_state) {
      poll_states();
      // Counted from the end of the poll, so a slow poll is followed by a full pause.
      next_state = Clock::now() + kStatePeriod;
    }
    if (Clock::now() >= next_sample) {
      sample_inputs();
      next_sample += options_.sample_period;
      // Samples that were missed are dropped, not made up in a burst. With a period of 250 ms, a
      // sample due at 1000 that ends at 1100 is followed by one at 1250; if it ends at 1300, the
      // next is due at 1550.
      if (next_sample < Clock::now()) next_sample = Clock::now() + options_.sample_period;
    }
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // This is both the pause between rounds and the way out. The flag is checked before waiting,
    // so a stop() that came during the round is not missed.
    if (stop_changed_.wait_for(lock, kEventPoll, [this] { return stopping_; })) return;
  }
}

void Monitor::take_events() {
  for (int k = 0; k < kEventsPerLook; ++k) {
    std::error_code ec;
    const std::optional<Event> event = link_.next_event(ec);
    // An error ends this look just as an empty queue does; the next round tries again.
    if (ec || !event) return;
    const auto [type, data] = event_json(*event, now_ms());
    hub_.publish(type, data);
    // A node that booted, was lost or came back has a new state to show at once.
    if (const auto *module = std::get_if<ModuleEvent>(&*event); module && module->node != 0) {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Nodes that are not in the map are left out. The set merges repeats, so a node with three
      // events in one look is read once.
      if (nodes_.contains(module->node)) boot_ups_.insert(module->node);
    }
  }
}

void Monitor::catch_up() {
  if (options_.setup == nullptr) return;
  const std::optional<ModuleSetup::Restored> restored = options_.setup->restore_if_reset(link_);
  if (!restored) return;
  const std::string report = ModuleSetup::report(*restored);
  std::fprintf(stderr, "tarnix web: %s\n", report.c_str());
  hub_.publish("reset", {{"time", now_ms()},
                         {"resets", restored->resets},
                         {"message", "module reset: link configured again"},
                         {"restored", restored->done},
                         {"failed", restored->failed}});
  // The states may have changed with it (a module replaced with its network).
  refresh_state(0);
}

// For 0 the result is the state of the last node in the map, the one with the highest number. An
// unknown id gives none, the same as a node that did not answer.
std::optional<uint8_t> Monitor::refresh_state(uint8_t id) {
  std::vector<uint8_t> ids;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[known, record] : nodes_)
      if (id == 0 || known == id) ids.push_back(known);
  }
  std::optional<uint8_t> last;
  for (uint8_t known : ids) {
    std::error_code ec;
    const NmtState state = Node(known).state(ec);
    note(ec);
    const std::optional<uint8_t> now =
        ec ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(state));
    last = now;
    bool described = false;
    NodeRecord changed;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto it = nodes_.find(known);
      // The map was unlocked during the read and may have been replaced, so the node is looked up
      // again. An unchanged state publishes nothing.
      if (it == nodes_.end() || it->second.state == now) continue;
      it->second.state = now;
      // A device type is there only if an earlier describe() got past its first SDO read. A node
      // found stopped has none, so when it turns operational it is published first as "state" and
      // then, with its identity and channels, as "node".
      described = it->second.device_type.has_value();
      changed = it->second;
    }
    publish_state(changed);
    // A node that took no SDO when it was found is described once it does.
    if (!described && takes_sdo(now)) {
      NodeRecord record = describe(known);
      // Made before the record is moved into the map, which leaves it unusable here.
      nlohmann::ordered_json json = node_json(record);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        nodes_[known] = std::move(record);
      }
      hub_.publish("node", json);
    }
  }
  return last;
}

void Monitor::poll_states() {
  refresh_state(0);
}

void Monitor::sample_inputs() {
  // Works on a copy of the records, so the reads below do not hold up other users of the map.
  for (const NodeRecord &record : nodes()) {
    if (record.digital_inputs + record.analogue_inputs == 0 || !takes_sdo(record.state)) continue;
    const Node node(record.id);
    std::error_code ec;
    std::vector<uint8_t> digital;
    for (uint8_t ch = 0; ch < record.digital_inputs && !ec; ++ch)
      digital.push_back(node.read_di(ch, ec));
    std::vector<int16_t> analogue;
    // `ec` carries over from the digital loop, so one failure skips the remaining reads and no
    // partial sample is published.
    for (uint8_t ch = 0; ch < record.analogue_inputs && !ec; ++ch)
      analogue.push_back(node.read_ai(ch, ec));
    note(ec);
    if (ec) continue;  // the state poll tells why
    hub_.publish(
        "inputs",
        {{"node", record.id}, {"time", now_ms()}, {"digital", digital}, {"analogue", analogue}});
  }
}

// Writes nothing to the node; the caller has done that. The channel counts from 0, and one beyond
// those found changes nothing, though the event is still published. A digital value keeps its low
// 8 bits: 0x1FF is noted as 0xFF.
void Monitor::outputs_written(uint8_t id, bool digital, uint8_t channel, int32_t value) {
  NodeRecord changed;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    if (digital && channel < it->second.outputs.size())
      it->second.outputs[channel] = static_cast<uint8_t>(value);
    if (!digital && channel < it->second.analogue_values.size())
      it->second.analogue_values[channel] = static_cast<int16_t>(value);
    changed = it->second;
  }
  publish_outputs(changed);
}

void Monitor::note(const std::error_code &ec) {
  if (ec != errc::timeout) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  rest_until_ = std::chrono::steady_clock::now() + kRest;
}

bool Monitor::resting() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::steady_clock::now() < rest_until_;
}

void Monitor::publish_state(const NodeRecord &node) {
  nlohmann::ordered_json data{
      {"time", now_ms()}, {"node", node.id}, {"state", state_name(node.state)}};
  data["state_code"] =
      node.state ? nlohmann::ordered_json(*node.state) : nlohmann::ordered_json(nullptr);
  hub_.publish("state", data);
}

// Sends all output values, not just the one that changed, so a receiver can replace what it holds.
void Monitor::publish_outputs(const NodeRecord &node) {
  hub_.publish("outputs", {{"node", node.id},
                           {"digital_outputs", node.outputs},
                           {"analogue_outputs", node.analogue_values}});
}

}  // namespace tarnix::tool::web
