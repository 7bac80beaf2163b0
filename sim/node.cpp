#include "node.h"

#include <cmath>
#include <numbers>

namespace tarnix::sim {
namespace {

constexpr uint32_t kDeviceType = 0x000F0191;  // CiA 401 with digital and analogue in and out
constexpr uint32_t kVendorId = 0x0054524E;
constexpr uint32_t kProductCode = 0x00000191;
constexpr uint32_t kRevision = 0x00010001;
constexpr uint32_t kSerialBase = 0x00001000;
constexpr char kDeviceName[] = "Tarnix simulated I/O node";

constexpr uint32_t kCobMask = 0x7FF;
constexpr uint32_t kInvalid = 0x80000000;   // bit 31 of a COB-ID entry: not valid
constexpr uint32_t kNoRemote = 0x40000000;  // bit 30 of a PDO COB-ID: no remote request
constexpr uint8_t kMaxMapped = 8;
constexpr uint32_t kPdoBits = 64;

constexpr uint16_t kFaultObject = 0x2000;  // write-only: raises the emergency written
constexpr uint16_t kInputs = 0x6000;
constexpr uint16_t kOutputs = 0x6200;
constexpr uint16_t kAnalogueInputs = 0x6401;
constexpr uint16_t kAnalogueOutputs = 0x6411;
constexpr uint16_t kLimitsEnabled = 0x6423;
constexpr uint16_t kUpperLimits = 0x6424;
constexpr uint16_t kLowerLimits = 0x6425;
constexpr int32_t kUpperLimit = 10000;
constexpr int32_t kLowerLimit = -10000;

/// The inputs move on this often; the analogue waves have these amplitudes and periods.
constexpr Nanos kInputStep = std::chrono::seconds(1);
constexpr Nanos kSampleStep = std::chrono::milliseconds(100);
constexpr double kWaveAmplitude[2] = {12000.0, 6000.0};
constexpr double kWavePeriodSeconds[2] = {20.0, 30.0};

bool is_pdo_comm(uint16_t index) {
  return (index >= 0x1400 && index <= 0x1403) || (index >= 0x1800 && index <= 0x1803);
}
bool is_pdo_map(uint16_t index) {
  return (index >= 0x1600 && index <= 0x1603) || (index >= 0x1A00 && index <= 0x1A03);
}
bool is_transmit(uint16_t index) {
  return index >= 0x1800;
}
unsigned pdo_number(uint16_t index) {
  return index & 0x3u;
}

/// Objects a PDO may carry, by direction.
bool mappable(bool transmit, uint16_t index, uint8_t subindex) {
  if (transmit)
    return (index == kInputs && subindex == 1) ||
           (index == kAnalogueInputs && (subindex == 1 || subindex == 2)) ||
           (index == 0x1001 && subindex == 0);
  return (index == kOutputs && subindex == 1) ||
         (index == kAnalogueOutputs && (subindex == 1 || subindex == 2));
}

uint16_t mapped_index(uint32_t entry) {
  return static_cast<uint16_t>(entry >> 16);
}
uint8_t mapped_subindex(uint32_t entry) {
  return static_cast<uint8_t>(entry >> 8);
}
uint32_t mapped_bits(uint32_t entry) {
  return entry & 0xFFu;
}

}  // namespace

Node::Node(uint8_t id) : id_(id), name_(kDeviceName) {
  build_dictionary();
  reset(true);
}

std::size_t Node::size_of(Type type) {
  switch (type) {
    case Type::kU8:
      return 1;
    case Type::kU16:
    case Type::kI16:
      return 2;
    default:
      return 4;
  }
}

void Node::add(uint16_t index, uint8_t subindex, Type type, Access access, uint32_t value) {
  od_[key(index, subindex)] = Entry{type, access, value, value};
}

void Node::build_dictionary() {
  using enum Type;
  constexpr Access ro = Access::kRead, rw = Access::kReadWrite;
  add(0x1000, 0, kU32, ro, kDeviceType);
  add(0x1001, 0, kU8, ro, 0);
  add(0x1005, 0, kU32, rw, 0x80);
  add(0x1008, 0, kString, ro, 0);
  add(0x100C, 0, kU16, rw, 0);
  add(0x100D, 0, kU8, rw, 0);
  add(0x1014, 0, kU32, rw, 0x80u + id_);
  add(0x1017, 0, kU16, rw, 0);
  add(0x1018, 0, kU8, ro, 4);
  add(0x1018, 1, kU32, ro, kVendorId);
  add(0x1018, 2, kU32, ro, kProductCode);
  add(0x1018, 3, kU32, ro, kRevision);
  add(0x1018, 4, kU32, ro, kSerialBase + id_);
  // The predefined connection set: PDO 1 carries the digital, PDO 2 the analogue values.
  const uint32_t rpdo_cob[4] = {0x200u + id_, 0x300u + id_, kInvalid | (0x400u + id_),
                                kInvalid | (0x500u + id_)};
  const uint32_t tpdo_cob[4] = {0x180u + id_, 0x280u + id_, kInvalid | (0x380u + id_),
                                kInvalid | (0x480u + id_)};
  const std::vector<uint32_t> rpdo_map[2] = {{0x62000108}, {0x64110110, 0x64110210}};
  const std::vector<uint32_t> tpdo_map[2] = {{0x60000108}, {0x64010110, 0x64010210}};
  for (unsigned n = 0; n < 4; ++n) {
    for (bool transmit : {false, true}) {
      const uint16_t comm = pdo_comm_index(transmit, n);
      const uint16_t map = pdo_map_index(transmit, n);
      add(comm, 0, kU8, ro, transmit ? 5 : 2);
      add(comm, 1, kU32, rw, transmit ? tpdo_cob[n] : rpdo_cob[n]);
      add(comm, 2, kU8, rw, 0xFF);
      if (transmit) {
        add(comm, 3, kU16, rw, 0);
        add(comm, 5, kU16, rw, 0);
      }
      const std::vector<uint32_t> none;
      const auto &entries = n < 2 ? (transmit ? tpdo_map[n] : rpdo_map[n]) : none;
      add(map, 0, kU8, rw, static_cast<uint32_t>(entries.size()));
      for (uint8_t s = 1; s <= kMaxMapped; ++s)
        add(map, s, kU32, rw, s <= entries.size() ? entries[s - 1u] : 0);
    }
  }
  add(kFaultObject, 0, kU16, Access::kWrite, 0);
  add(kInputs, 0, kU8, ro, 1);
  add(kInputs, 1, kU8, ro, 0);
  add(kOutputs, 0, kU8, ro, 1);
  add(kOutputs, 1, kU8, rw, 0);
  add(kAnalogueInputs, 0, kU8, ro, 2);
  add(kAnalogueOutputs, 0, kU8, ro, 2);
  add(kUpperLimits, 0, kU8, ro, 2);
  add(kLowerLimits, 0, kU8, ro, 2);
  for (uint8_t s = 1; s <= 2; ++s) {
    add(kAnalogueInputs, s, kI16, ro, 0);
    add(kAnalogueOutputs, s, kI16, rw, 0);
    add(kUpperLimits, s, kI32, rw, static_cast<uint32_t>(kUpperLimit));
    add(kLowerLimits, s, kI32, rw, static_cast<uint32_t>(kLowerLimit));
  }
  add(kLimitsEnabled, 0, kU8, rw, 1);
}

uint16_t Node::pdo_comm_index(bool transmit, unsigned number) {
  return static_cast<uint16_t>((transmit ? 0x1800u : 0x1400u) + number);
}

uint16_t Node::pdo_map_index(bool transmit, unsigned number) {
  return static_cast<uint16_t>((transmit ? 0x1A00u : 0x1600u) + number);
}

void Node::reset(bool application) {
  for (auto &[k, entry] : od_) {
    const uint32_t index = k >> 8;
    if (application || (index >= 0x1000 && index < 0x2000)) entry.value = entry.initial;
  }
  if (application) {
    active_errors_.clear();
    limit_state_ = {};
  }
  last_sent_ = {};
  pending_rpdo_ = {};
  sync_count_ = {};
  toggle_ = false;
  state_ = NmtState::kPreOperational;  // through boot-up
}

void Node::plug() {
  plugged_ = true;
  reset(true);
  emergencies_.clear();
}

void Node::enter(NmtState state) {
  if (state == NmtState::kOperational && state_ != NmtState::kOperational) {
    last_sent_ = {};
    sync_count_ = {};
  }
  state_ = state;
}

bool Node::nmt(uint8_t command) {
  switch (command) {
    case kNmtStart:
      enter(NmtState::kOperational);
      return false;
    case kNmtStop:
      enter(NmtState::kStopped);
      return false;
    case kNmtPreOperational:
      enter(NmtState::kPreOperational);
      return false;
    case kNmtResetNode:
      reset(true);
      return true;
    case kNmtResetCommunication:
      reset(false);
      return true;
    default:
      return false;
  }
}

uint8_t Node::guard() {
  const uint8_t answer = static_cast<uint8_t>(static_cast<uint8_t>(state_) | (toggle_ ? 0x80 : 0));
  toggle_ = !toggle_;
  return answer;
}

bool Node::object_exists(uint16_t index) const {
  auto it = od_.lower_bound(key(index, 0));
  return it != od_.end() && (it->first >> 8) == index;
}

uint8_t Node::digital_inputs(Nanos now) const {
  if (forced_inputs_) return *forced_inputs_;
  const auto step = static_cast<uint64_t>(now / kInputStep) + id_;
  return static_cast<uint8_t>(1u << (step % 8));
}

int16_t Node::analogue_input(unsigned channel, Nanos now) const {
  const double t = static_cast<double>(now / kSampleStep) * 0.1;
  const double phase = 2.0 * std::numbers::pi * t / kWavePeriodSeconds[channel];
  return static_cast<int16_t>(std::lround(kWaveAmplitude[channel] * std::sin(phase)));
}

uint8_t Node::digital_outputs() const {
  return static_cast<uint8_t>(od_.at(key(kOutputs, 1)).value);
}

int16_t Node::analogue_output(unsigned channel) const {
  const auto sub = static_cast<uint8_t>(channel + 1);
  return static_cast<int16_t>(static_cast<uint16_t>(od_.at(key(kAnalogueOutputs, sub)).value));
}

uint32_t Node::value_of(uint32_t k, Nanos now) const {
  if (k == key(kInputs, 1)) return digital_inputs(now);
  if (k == key(kAnalogueInputs, 1) || k == key(kAnalogueInputs, 2))
    return static_cast<uint16_t>(analogue_input((k & 0xFFu) - 1, now));
  if (k == key(0x1001, 0)) return error_register();
  return od_.at(k).value;
}

Node::Upload Node::upload(uint16_t index, uint8_t subindex, Nanos now) {
  Upload up;
  auto it = od_.find(key(index, subindex));
  if (it == od_.end()) {
    up.abort = object_exists(index) ? kAbortNoSubindex : kAbortNoObject;
    return up;
  }
  if (it->second.access == Access::kWrite) {
    up.abort = kAbortWriteOnly;
    return up;
  }
  if (it->second.type == Type::kString) {
    up.value.assign(name_.begin(), name_.end());
    return up;
  }
  const uint32_t v = value_of(it->first, now);
  for (std::size_t b = 0; b < size_of(it->second.type); ++b)
    up.value.push_back(static_cast<uint8_t>(v >> (8 * b)));
  return up;
}

uint32_t Node::download(uint16_t index, uint8_t subindex, std::span<const uint8_t> data,
                        Nanos now) {
  auto it = od_.find(key(index, subindex));
  if (it == od_.end()) return object_exists(index) ? kAbortNoSubindex : kAbortNoObject;
  Entry &entry = it->second;
  if (entry.access == Access::kRead) return kAbortReadOnly;
  if (data.size() != size_of(entry.type)) return kAbortLength;
  uint32_t value = 0;
  for (std::size_t b = 0; b < data.size(); ++b)
    value |= static_cast<uint32_t>(data[b]) << (8 * b);
  if (const uint32_t abort = check_write(index, subindex, value); abort != 0) return abort;
  entry.value = value;
  if (index == kFaultObject) raise(static_cast<uint16_t>(value));
  if (index == kLimitsEnabled || index == kUpperLimits || index == kLowerLimits) check_limits(now);
  return 0;
}

uint32_t Node::check_write(uint16_t index, uint8_t subindex, uint32_t value) const {
  const uint32_t current = od_.at(key(index, subindex)).value;
  const bool valid_now = (current & kInvalid) == 0;
  const bool cob_changes = ((value ^ current) & kCobMask) != 0;
  if (index == 0x1005) return (value & ~kCobMask) != 0 ? kAbortValueRange : 0;
  if (index == 0x1014) {
    if ((value & ~(kCobMask | kInvalid)) != 0) return kAbortValueRange;
    return valid_now && (value & kInvalid) == 0 && cob_changes ? kAbortValueRange : 0;
  }
  if (index == kLimitsEnabled) return value > 1 ? kAbortValueRange : 0;
  if (is_pdo_comm(index) && subindex == 1) {
    if ((value & ~(kCobMask | kNoRemote | kInvalid)) != 0) return kAbortValueRange;
    if ((value & kInvalid) == 0 && (value & kCobMask) == 0) return kAbortValueRange;
    return valid_now && (value & kInvalid) == 0 && cob_changes ? kAbortValueRange : 0;
  }
  if (is_pdo_comm(index) && subindex == 2) {
    const bool reserved = value > 240 && value < (is_transmit(index) ? 252u : 254u);
    return reserved ? kAbortValueRange : 0;
  }
  if (is_pdo_map(index)) {
    const bool transmit = is_transmit(index);
    const unsigned n = pdo_number(index);
    if ((pdo_cob_entry(transmit, n) & kInvalid) == 0) return kAbortDeviceState;
    if (subindex == 0) return check_mapping_length(transmit, n, static_cast<uint8_t>(value));
    if (mapping_count(transmit, n) != 0) return kAbortDeviceState;
    return value == 0 ? 0 : check_mapping_entry(transmit, value);
  }
  return 0;
}

uint32_t Node::check_mapping_entry(bool transmit, uint32_t value) const {
  const uint16_t index = mapped_index(value);
  const uint8_t subindex = mapped_subindex(value);
  if (!mappable(transmit, index, subindex)) return kAbortNotMappable;
  const Entry &entry = od_.at(key(index, subindex));
  return size_of(entry.type) * 8 == mapped_bits(value) ? 0 : kAbortNotMappable;
}

uint32_t Node::check_mapping_length(bool transmit, unsigned number, uint8_t count) const {
  if (count > kMaxMapped) return kAbortValueRange;
  uint32_t bits = 0;
  for (uint8_t s = 1; s <= count; ++s) {
    const uint32_t entry = od_.at(key(pdo_map_index(transmit, number), s)).value;
    if (entry == 0 || check_mapping_entry(transmit, entry) != 0) return kAbortNotMappable;
    bits += mapped_bits(entry);
  }
  return bits > kPdoBits ? kAbortPdoLength : 0;
}

uint32_t Node::pdo_cob_entry(bool transmit, unsigned number) const {
  return od_.at(key(pdo_comm_index(transmit, number), 1)).value;
}

uint8_t Node::mapping_count(bool transmit, unsigned number) const {
  return static_cast<uint8_t>(od_.at(key(pdo_map_index(transmit, number), 0)).value);
}

std::optional<unsigned> Node::find_pdo(bool transmit, uint16_t cob_id) const {
  for (unsigned n = 0; n < 4; ++n)
    if ((pdo_cob_entry(transmit, n) & kCobMask) == cob_id) return n;
  return std::nullopt;
}

std::optional<unsigned> Node::free_pdo(bool transmit) const {
  for (unsigned n = 0; n < 4; ++n)
    if ((pdo_cob_entry(transmit, n) & kInvalid) != 0) return n;
  return std::nullopt;
}

std::vector<uint8_t> Node::mapped_data(unsigned number, Nanos now) const {
  std::vector<uint8_t> data;
  const uint16_t map = pdo_map_index(true, number);
  for (uint8_t s = 1; s <= mapping_count(true, number); ++s) {
    const uint32_t entry = od_.at(key(map, s)).value;
    const uint32_t v = value_of(key(mapped_index(entry), mapped_subindex(entry)), now);
    for (uint32_t b = 0; b < mapped_bits(entry) / 8; ++b)
      data.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  return data;
}

void Node::apply_rpdo(unsigned number, std::span<const uint8_t> data) {
  const uint16_t map = pdo_map_index(false, number);
  const uint8_t count = mapping_count(false, number);
  std::size_t need = 0;
  for (uint8_t s = 1; s <= count; ++s)
    need += mapped_bits(od_.at(key(map, s)).value) / 8;
  if (data.size() < need) {
    send_emergency(kEmcyPdoLength, {});
    return;
  }
  std::size_t at = 0;
  for (uint8_t s = 1; s <= count; ++s) {
    const uint32_t entry = od_.at(key(map, s)).value;
    uint32_t v = 0;
    for (uint32_t b = 0; b < mapped_bits(entry) / 8; ++b)
      v |= static_cast<uint32_t>(data[at++]) << (8 * b);
    od_.at(key(mapped_index(entry), mapped_subindex(entry))).value = v;
  }
}

std::optional<PdoFrame> Node::remote_request(uint16_t cob_id, Nanos now) {
  if (!plugged_ || state_ != NmtState::kOperational) return std::nullopt;
  const auto n = find_pdo(true, cob_id);
  if (!n || (pdo_cob_entry(true, *n) & (kInvalid | kNoRemote)) != 0) return std::nullopt;
  return PdoFrame{cob_id, mapped_data(*n, now)};
}

std::vector<PdoFrame> Node::on_sync(uint16_t cob_id, Nanos now) {
  std::vector<PdoFrame> sent;
  if (!plugged_ || state_ != NmtState::kOperational || cob_id != sync_cob_id()) return sent;
  for (unsigned n = 0; n < 4; ++n) {
    if (pending_rpdo_[n]) apply_rpdo(n, *pending_rpdo_[n]);
    pending_rpdo_[n].reset();
  }
  for (unsigned n = 0; n < 4; ++n) {
    const uint32_t cob = pdo_cob_entry(true, n);
    const uint32_t type = od_.at(key(pdo_comm_index(true, n), 2)).value;
    if ((cob & kInvalid) != 0 || type > 240) continue;
    auto data = mapped_data(n, now);
    bool due = false;
    if (type == 0) {
      due = last_sent_[n] != data;
    } else if (++sync_count_[n] >= type) {
      sync_count_[n] = 0;
      due = true;
    }
    if (!due) continue;
    last_sent_[n] = data;
    sent.push_back(PdoFrame{static_cast<uint16_t>(cob & kCobMask), std::move(data)});
  }
  return sent;
}

std::vector<PdoFrame> Node::on_tick(Nanos now) {
  std::vector<PdoFrame> sent;
  if (!plugged_) return sent;
  check_limits(now);
  if (state_ != NmtState::kOperational) return sent;
  for (unsigned n = 0; n < 4; ++n) {
    const uint32_t cob = pdo_cob_entry(true, n);
    const uint32_t type = od_.at(key(pdo_comm_index(true, n), 2)).value;
    if ((cob & kInvalid) != 0 || type < 254 || mapping_count(true, n) == 0) continue;
    auto data = mapped_data(n, now);
    if (last_sent_[n] == data) continue;
    last_sent_[n] = data;
    sent.push_back(PdoFrame{static_cast<uint16_t>(cob & kCobMask), std::move(data)});
  }
  return sent;
}

void Node::on_pdo(uint16_t cob_id, std::span<const uint8_t> data) {
  if (!plugged_ || state_ != NmtState::kOperational) return;
  for (unsigned n = 0; n < 4; ++n) {
    const uint32_t cob = pdo_cob_entry(false, n);
    if ((cob & kInvalid) != 0 || (cob & kCobMask) != cob_id) continue;
    const uint32_t type = od_.at(key(pdo_comm_index(false, n), 2)).value;
    if (type <= 240)
      pending_rpdo_[n] = std::vector<uint8_t>(data.begin(), data.end());
    else
      apply_rpdo(n, data);
  }
}

void Node::check_limits(Nanos now) {
  if (od_.at(key(kLimitsEnabled, 0)).value == 0) return;
  for (unsigned ch = 0; ch < 2; ++ch) {
    const auto sub = static_cast<uint8_t>(ch + 1);
    const int16_t v = analogue_input(ch, now);
    const auto upper = static_cast<int32_t>(od_.at(key(kUpperLimits, sub)).value);
    const auto lower = static_cast<int32_t>(od_.at(key(kLowerLimits, sub)).value);
    const int8_t where = v > upper ? 1 : (v < lower ? -1 : 0);
    if (where == limit_state_[ch]) continue;
    const auto value = static_cast<uint16_t>(v);
    const std::array<uint8_t, 5> detail = {sub, static_cast<uint8_t>(value),
                                           static_cast<uint8_t>(value >> 8), 0, 0};
    const uint32_t channel = static_cast<uint32_t>(sub) << 16;
    if (limit_state_[ch] != 0)
      active_errors_.erase(channel | (limit_state_[ch] > 0 ? kEmcyAnalogueHigh : kEmcyAnalogueLow));
    limit_state_[ch] = where;
    if (where == 0) {
      send_emergency(kEmcyErrorReset, detail);
      continue;
    }
    const uint16_t code = where > 0 ? kEmcyAnalogueHigh : kEmcyAnalogueLow;
    active_errors_.insert(channel | code);
    send_emergency(code, detail);
  }
}

uint8_t Node::error_register() const {
  uint8_t reg = 0;
  for (uint32_t e : active_errors_) {
    reg |= 0x01;  // generic error
    switch ((e >> 12) & 0xF) {
      case 0x2:
        reg |= 0x02;  // current
        break;
      case 0x3:
        reg |= 0x04;  // voltage
        break;
      case 0x4:
        reg |= 0x08;  // temperature
        break;
      case 0x8:
        reg |= 0x10;  // communication
        break;
      case 0xF:
        reg |= 0x80;  // manufacturer specific
        break;
      default:
        break;
    }
  }
  return reg;
}

void Node::raise(uint16_t code, std::array<uint8_t, 5> manufacturer) {
  if (code == kEmcyErrorReset)
    active_errors_.clear();
  else
    active_errors_.insert(code);
  send_emergency(code, manufacturer);
}

void Node::send_emergency(uint16_t code, std::array<uint8_t, 5> manufacturer) {
  if (!answers_sdo()) return;
  uint8_t reg = error_register();
  if (code == kEmcyPdoLength) reg |= 0x11;  // passes at once: generic and communication
  Frame8 f = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), reg};
  for (std::size_t k = 0; k < manufacturer.size(); ++k)
    f[3 + k] = manufacturer[k];
  emergencies_.push_back(f);
}

std::vector<Frame8> Node::take_emergencies() {
  std::vector<Frame8> taken;
  taken.swap(emergencies_);
  return taken;
}

std::optional<uint16_t> Node::emergency_cob_id() const {
  const uint32_t v = od_.at(key(0x1014, 0)).value;
  if ((v & kInvalid) != 0) return std::nullopt;
  return static_cast<uint16_t>(v & kCobMask);
}

uint16_t Node::sync_cob_id() const {
  return static_cast<uint16_t>(od_.at(key(0x1005, 0)).value & kCobMask);
}

}  // namespace tarnix::sim
