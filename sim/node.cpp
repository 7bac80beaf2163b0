/*
 * Simulates a CANopen I/O node in memory: an object dictionary keyed by index and subindex, plus
 * the NMT, SDO, PDO, SYNC and emergency behaviour that reads its settings from that dictionary at
 * each call. The dictionary is filled from a parsed file or a built-in table, and the list of
 * usable PDOs is drawn from it once, at construction. SDO writes must pass a chain of checks
 * before they change an entry, so PDO handling picks up new COB-IDs, types and mappings without
 * being told. Time comes in as an argument, and the input values are computed from it. PDO frames
 * go back to the caller as return values, while emergencies wait in a queue until they are taken.
 */
#include "node.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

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

constexpr uint16_t kFaultObject = 0x2000;  // the built-in node's: raises the emergency written
constexpr uint16_t kInputs = 0x6000;
constexpr uint16_t kOutputs = 0x6200;
constexpr uint16_t kAnalogueInputs = 0x6401;
constexpr uint16_t kAnalogueOutputs = 0x6411;
constexpr uint16_t kLimitsEnabled = 0x6423;
constexpr uint16_t kUpperLimits = 0x6424;
constexpr uint16_t kLowerLimits = 0x6425;
// With these limits the first wave (amplitude 12000) leaves the range on both sides, while the
// second (6000) stays inside it.
constexpr int32_t kUpperLimit = 10000;
constexpr int32_t kLowerLimit = -10000;

/// The inputs move on this often; the analogue waves have these amplitudes and periods.
constexpr Nanos kInputStep = std::chrono::seconds(1);
// Time is cut to this step before the sine is taken, so an unforced analogue value changes at most
// ten times a second, and so does a PDO sent on change because of it.
constexpr Nanos kSampleStep = std::chrono::milliseconds(100);
constexpr double kWaveAmplitude[2] = {12000.0, 6000.0};
constexpr double kWavePeriodSeconds[2] = {20.0, 30.0};

/// PDOs 1 to 512 of each direction: communication parameters at 0x1400 (receive) and 0x1800
/// (transmit), mappings at 0x1600 and 0x1A00, each plus the PDO's number.
constexpr unsigned kPdoNumbers = 512;

// Tells the direction only for indexes already known to lie in the PDO ranges; callers check the
// range as well.
bool is_transmit(uint16_t index) {
  return index >= 0x1800;
}
// The four bases are multiples of 0x200, so the low nine bits are the zero-based number: 0x1A03
// gives 3, the fourth transmit PDO.
unsigned pdo_number(uint16_t index) {
  return index & (kPdoNumbers - 1);
}

// A mapping entry packs index, subindex and length in bits: 0x64110210 is 0x6411, subindex 2, 16
// bits.
uint16_t mapped_index(uint32_t entry) {
  return static_cast<uint16_t>(entry >> 16);
}
uint8_t mapped_subindex(uint32_t entry) {
  return static_cast<uint8_t>(entry >> 8);
}
uint32_t mapped_bits(uint32_t entry) {
  return entry & 0xFFu;
}

// The size must not exceed 8, since a shift by 64 bits or more is undefined. Negative numbers
// arrive sign-extended and are cut to the size: -1000 in two bytes is 18 FC.
std::vector<uint8_t> little_endian(uint64_t value, std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t b = 0; b < size; ++b)
    bytes[b] = static_cast<uint8_t>(value >> (8 * b));
  return bytes;
}

// Reads at most four bytes: longer values give only their low part, and an empty value gives 0.
uint32_t number_of(std::span<const uint8_t> bytes) {
  uint32_t v = 0;
  for (std::size_t b = 0; b < bytes.size() && b < 4; ++b)
    v |= static_cast<uint32_t>(bytes[b]) << (8 * b);
  return v;
}

/// The value a file's node powers on with: its ParameterValue (a DCF's), else its DefaultValue,
/// for this node ID. Either may lie outside the limits (the reader warns of it): the node holds
/// it all the same. Nothing usable: zeros of the type's size, or nothing for a string.
std::vector<uint8_t> power_on_value(const od::Entry &entry, uint8_t id) {
  // The limits come off a copy because the dictionary's entry is const and shared.
  od::Entry unlimited = entry;
  unlimited.low_limit.reset();
  unlimited.high_limit.reset();
  for (const auto &text : {entry.parameter_value, entry.default_value}) {
    if (!text) continue;
    try {
      return unlimited.encode(od::parse_value(unlimited, *text, id));
    } catch (const od::Error &) {
      // $NODEID beyond the type's range for this node: the next text, or zeros.
    }
  }
  return std::vector<uint8_t>(od::type_size(entry.type), 0);
}

/// A limit of a number for this node ID; none when there is none or it is no value.
std::optional<od::Value> limit_of(const od::Entry &entry, const std::optional<std::string> &text,
                                  uint8_t id) {
  if (!text || text->empty() || (!od::is_integer(entry.type) && !od::is_float(entry.type)))
    return std::nullopt;
  try {
    return od::parse_value(entry, *text, id);
  } catch (const od::Error &) {
    // A limit that cannot be parsed is dropped, which leaves that side open in check_range().
    return std::nullopt;
  }
}

}  // namespace

// The order matters: find_pdos() searches the entries that build_dictionary() adds. The node
// shares ownership of the dictionary because entries built from it keep pointers into it.
Node::Node(uint8_t id, std::shared_ptr<const od::Dictionary> dictionary)
    : id_(id), file_(std::move(dictionary)) {
  if (file_)
    build_dictionary(*file_);
  else
    build_dictionary();
  find_pdos();
  reset(true);
}

// Stores the value twice, as the current one and as the one reset() restores. Without limits or a
// source entry, check_range() lets each write through. The size comes from the type, so this suits
// numbers only.
void Node::add(uint16_t index, uint8_t subindex, Type type, Access access, uint32_t value,
               uint8_t mapping) {
  const std::size_t size = od::type_size(type);
  const std::vector<uint8_t> bytes = little_endian(value, size);
  od_[key(index, subindex)] = Entry{type, access, mapping, size, bytes, bytes, {}, {}, nullptr};
}

void Node::build_dictionary() {
  using enum od::DataType;
  constexpr Access ro = Access::kRead, rw = Access::kReadWrite;
  add(0x1000, 0, unsigned32, ro, kDeviceType);
  add(0x1001, 0, unsigned8, ro, 0, kTransmitPdo);
  add(0x1005, 0, unsigned32, rw, 0x80);
  // The terminating zero is left out. Size 0 in the entry marks a value without a fixed length.
  const std::vector<uint8_t> name(kDeviceName, kDeviceName + sizeof kDeviceName - 1);
  od_[key(0x1008, 0)] = Entry{visible_string, ro, kNoPdo, 0, name, name, {}, {}, nullptr};
  add(0x100C, 0, unsigned16, rw, 0);
  add(0x100D, 0, unsigned8, rw, 0);
  add(0x1014, 0, unsigned32, rw, 0x80u + id_);
  add(0x1017, 0, unsigned16, rw, 0);
  add(0x1018, 0, unsigned8, ro, 4);
  add(0x1018, 1, unsigned32, ro, kVendorId);
  add(0x1018, 2, unsigned32, ro, kProductCode);
  add(0x1018, 3, unsigned32, ro, kRevision);
  add(0x1018, 4, unsigned32, ro, kSerialBase + id_);
  // The predefined connection set: PDO 1 carries the digital, PDO 2 the analogue values.
  const uint32_t rpdo_cob[4] = {0x200u + id_, 0x300u + id_, kInvalid | (0x400u + id_),
                                kInvalid | (0x500u + id_)};
  // PDOs 3 and 4 exist but start with bit 31 set, so they stay silent until an SDO write makes
  // them valid. For node 5 the entries are 0x185, 0x285, 0x80000385 and 0x80000485.
  const uint32_t tpdo_cob[4] = {0x180u + id_, 0x280u + id_, kInvalid | (0x380u + id_),
                                kInvalid | (0x480u + id_)};
  const std::vector<uint32_t> rpdo_map[2] = {{0x62000108}, {0x64110110, 0x64110210}};
  const std::vector<uint32_t> tpdo_map[2] = {{0x60000108}, {0x64010110, 0x64010210}};
  for (unsigned n = 0; n < 4; ++n) {
    for (bool transmit : {false, true}) {
      const uint16_t comm = pdo_comm_index(transmit, n);
      const uint16_t map = pdo_map_index(transmit, n);
      // Subindex 0 holds the highest subindex, not a count: a transmit PDO has 1, 2, 3 and 5, but
      // no 4.
      add(comm, 0, unsigned8, ro, transmit ? 5 : 2);
      add(comm, 1, unsigned32, rw, transmit ? tpdo_cob[n] : rpdo_cob[n]);
      // Type 0xFF is event-driven: on_tick() sends such a PDO when its data changes, and on_pdo()
      // applies a received one at once.
      add(comm, 2, unsigned8, rw, 0xFF);
      if (transmit) {
        add(comm, 3, unsigned16, rw, 0);
        add(comm, 5, unsigned16, rw, 0);
      }
      const std::vector<uint32_t> none;
      const auto &entries = n < 2 ? (transmit ? tpdo_map[n] : rpdo_map[n]) : none;
      add(map, 0, unsigned8, rw, static_cast<uint32_t>(entries.size()));
      // All eight slots are created, the unused ones as 0, because check_mapping_length() refuses
      // a count that reaches a slot the dictionary lacks.
      for (uint8_t s = 1; s <= kMaxMapped; ++s)
        add(map, s, unsigned32, rw, s <= entries.size() ? entries[s - 1u] : 0);
    }
  }
  add(kFaultObject, 0, unsigned16, Access::kWrite, 0);
  add(kInputs, 0, unsigned8, ro, 1);
  add(kInputs, 1, unsigned8, ro, 0, kTransmitPdo);
  add(kOutputs, 0, unsigned8, ro, 1);
  add(kOutputs, 1, unsigned8, rw, 0, kReceivePdo);
  add(kAnalogueInputs, 0, unsigned8, ro, 2);
  add(kAnalogueOutputs, 0, unsigned8, ro, 2);
  add(kUpperLimits, 0, unsigned8, ro, 2);
  add(kLowerLimits, 0, unsigned8, ro, 2);
  for (uint8_t s = 1; s <= 2; ++s) {
    // The stored 0 is a placeholder; value_of() computes the reading whenever it is asked for.
    add(kAnalogueInputs, s, integer16, ro, 0, kTransmitPdo);
    add(kAnalogueOutputs, s, integer16, rw, 0, kReceivePdo);
    add(kUpperLimits, s, integer32, rw, static_cast<uint32_t>(kUpperLimit));
    // The cast keeps the two's complement bits, 0xFFFFD8F0 for -10000, which signed_number() turns
    // back into a negative number.
    add(kLowerLimits, s, integer32, rw, static_cast<uint32_t>(kLowerLimit));
  }
  add(kLimitsEnabled, 0, unsigned8, rw, 1);
}

// Each entry keeps the address of its dictionary entry, which check_range() later uses to decode
// written data; file_ has to outlive these pointers. If two entries share index and subindex, the
// later one replaces the earlier.
void Node::build_dictionary(const od::Dictionary &dictionary) {
  for (const od::Entry &e : dictionary.entries()) {
    const Access access = e.access == od::Access::wo ? Access::kWrite
                          : od::writable(e.access)   ? Access::kReadWrite
                                                     : Access::kRead;
    // rwr entries go into transmit PDOs only, rww entries into receive PDOs only.
    uint8_t mapping = kNoPdo;
    if (e.pdo_mapping && od::readable(e.access) && e.access != od::Access::rww)
      mapping |= kTransmitPdo;
    if (e.pdo_mapping && od::writable(e.access) && e.access != od::Access::rwr)
      mapping |= kReceivePdo;
    std::vector<uint8_t> value = power_on_value(e, id_);
    // An OCTET_STRING keeps the length of its value; other strings and domains take any.
    const std::size_t size = e.type == Type::octet_string ? value.size() : od::type_size(e.type);
    od_[key(e.index, e.subindex)] = Entry{e.type,
                                          access,
                                          mapping,
                                          size,
                                          value,
                                          value,
                                          limit_of(e, e.low_limit, id_),
                                          limit_of(e, e.high_limit, id_),
                                          &e};
  }
}

// A PDO counts only if it has both a COB-ID entry and a mapping count. Later lookups through
// number() rely on this, as they would throw for a missing entry. Numbers are added in ascending
// order, which the binary searches in is_pdo_comm() and is_pdo_map() need.
void Node::find_pdos() {
  for (bool transmit : {false, true})
    for (unsigned n = 0; n < kPdoNumbers; ++n)
      if (has(pdo_comm_index(transmit, n), 1) && has(pdo_map_index(transmit, n), 0))
        pdos_[transmit].push_back(n);
}

// False also for an index in the range whose PDO is not in the list; check_write() then treats it
// as a plain object.
bool Node::is_pdo_comm(uint16_t index) const {
  const bool transmit = is_transmit(index);
  if (index < (transmit ? 0x1800 : 0x1400) || index >= (transmit ? 0x1A00 : 0x1600)) return false;
  return std::ranges::binary_search(pdos_[transmit], pdo_number(index));
}

bool Node::is_pdo_map(uint16_t index) const {
  const bool transmit = is_transmit(index);
  if (index < (transmit ? 0x1A00 : 0x1600) || index >= (transmit ? 0x1C00 : 0x1800)) return false;
  return std::ranges::binary_search(pdos_[transmit], pdo_number(index));
}

// Throws std::out_of_range if the entry is missing, so callers test has() first or use a PDO
// number from pdos_.
uint32_t Node::number(uint16_t index, uint8_t subindex) const {
  return number_of(od_.at(key(index, subindex)).value);
}

uint16_t Node::pdo_comm_index(bool transmit, unsigned number) {
  return static_cast<uint16_t>((transmit ? 0x1800u : 0x1400u) + number);
}

uint16_t Node::pdo_map_index(bool transmit, unsigned number) {
  return static_cast<uint16_t>((transmit ? 0x1A00u : 0x1600u) + number);
}

// An application reset restores the whole dictionary and forgets active errors. A communication
// reset restores only 0x1000 to 0x1FFF, so outputs, limits and active errors survive it. Both drop
// received PDOs still waiting for a SYNC and clear the guarding toggle.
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

// Emergencies still queued are dropped here, which a reset by NMT command does not do.
void Node::plug() {
  plugged_ = true;
  reset(true);
  emergencies_.clear();
}

// Forgetting what was sent makes each valid event-driven PDO with a mapping go out on the first
// tick after the start, and type 0 PDOs on the first SYNC. A repeated start while already
// operational must not trigger that again, hence the test of the old state.
void Node::enter(NmtState state) {
  if (state == NmtState::kOperational && state_ != NmtState::kOperational) {
    last_sent_ = {};
    sync_count_ = {};
  }
  state_ = state;
}

// Returns true only for the two resets, which leave the node pre-operational. Unknown commands
// change nothing.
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

// Bit 7 alternates from answer to answer and is clear in the first one after a reset.
uint8_t Node::guard() {
  const uint8_t answer = static_cast<uint8_t>(static_cast<uint8_t>(state_) | (toggle_ ? 0x80 : 0));
  toggle_ = !toggle_;
  return answer;
}

// Keys sort by index, then subindex, so the first key at or after subindex 0 belongs to this
// object if it has any entry. This lets SDO answers tell a missing subindex from a missing object.
bool Node::object_exists(uint16_t index) const {
  auto it = od_.lower_bound(key(index, 0));
  return it != od_.end() && (it->first >> 8) == index;
}

// A forced pattern wins. Otherwise a single set bit moves up each second, offset by the node ID so
// that neighbouring nodes differ: node 3 at 10 s has step 13, bit 5, value 0x20.
uint8_t Node::digital_inputs(Nanos now) const {
  if (forced_inputs_) return *forced_inputs_;
  const auto step = static_cast<uint64_t>(now / kInputStep) + id_;
  return static_cast<uint8_t>(1u << (step % 8));
}

// The channel is zero-based and must be 0 or 1. The integer division holds the value steady within
// a sample step. Channel 0 peaks at 12000 after 5 s, a quarter of its period.
int16_t Node::analogue_input(unsigned channel, Nanos now) const {
  const double t = static_cast<double>(now / kSampleStep) * 0.1;
  const double phase = 2.0 * std::numbers::pi * t / kWavePeriodSeconds[channel];
  return static_cast<int16_t>(std::lround(kWaveAmplitude[channel] * std::sin(phase)));
}

// The key must exist, or at() throws. SDO uploads and mapped PDOs both read through here, so they
// agree for the same time.
std::vector<uint8_t> Node::value_of(uint32_t k, Nanos now) const {
  const Entry &entry = od_.at(k);
  // The inputs and the error register are live: their value now, in the entry's size.
  std::optional<int64_t> live;
  if (k == key(kInputs, 1)) live = digital_inputs(now);
  if (k == key(kAnalogueInputs, 1) || k == key(kAnalogueInputs, 2))
    live = analogue_input((k & 0xFFu) - 1, now);
  if (k == key(0x1001, 0)) live = error_register();
  // A file may give these objects another type; if it is not an integer of fixed size, the stored
  // bytes are returned instead.
  if (!live || entry.size == 0 || !od::is_integer(entry.type)) return entry.value;
  return little_endian(static_cast<uint64_t>(*live), entry.size);
}

// Refuses missing and write-only entries; otherwise the result holds the value as of the given
// time.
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
  up.value = value_of(it->first, now);
  return up;
}

// Checks run from existence and access through length and limits to the rules of the single
// object. The entry is written only after all have passed, so a refused download leaves the node
// unchanged. Side effects follow the write because they read the stored values.
uint32_t Node::download(uint16_t index, uint8_t subindex, std::span<const uint8_t> data,
                        Nanos now) {
  auto it = od_.find(key(index, subindex));
  if (it == od_.end()) return object_exists(index) ? kAbortNoSubindex : kAbortNoObject;
  Entry &entry = it->second;
  if (entry.access == Access::kRead) return kAbortReadOnly;
  if (const uint32_t abort = check_length(entry, data.size()); abort != 0) return abort;
  if (const uint32_t abort = check_range(entry, data); abort != 0) return abort;
  const uint32_t value = number_of(data);
  if (const uint32_t abort = check_write(index, subindex, value); abort != 0) return abort;
  entry.value.assign(data.begin(), data.end());
  // 0x2000 raises emergencies on the built-in node; a file's 0x2000 is the file's own object.
  if (!file_ && index == kFaultObject) raise(static_cast<uint16_t>(value));
  // A changed limit or switch takes effect at once: the inputs are compared again without waiting
  // for the next tick.
  if (index == kLimitsEnabled || index == kUpperLimits || index == kLowerLimits) check_limits(now);
  return 0;
}

// Entries of size 0 have no fixed length and accept any number of bytes, save for the UTF-16 rule
// below.
uint32_t Node::check_length(const Entry &entry, std::size_t size) const {
  if (entry.size != 0 && size != entry.size) {
    // The built-in node answers every length that does not match alike.
    if (!file_) return kAbortLength;
    return size > entry.size ? kAbortTooLong : kAbortTooShort;
  }
  // UTF-16 comes in pairs of bytes: an odd count is neither too long nor too short.
  if (entry.type == Type::unicode_string && size % 2 != 0) return kAbortLength;
  return 0;
}

// Entries of the built-in node have no source and therefore no limits here. The limits themselves
// are allowed values.
uint32_t Node::check_range(const Entry &entry, std::span<const uint8_t> data) const {
  if (entry.source == nullptr || (!entry.low && !entry.high)) return 0;
  od::Value value;
  try {
    value = entry.source->decode(data);
  } catch (const od::Error &) {
    return 0;  // the length was checked: a number always decodes
  }
  // Values of different alternatives would be ordered by alternative rather than by number, so a
  // limit held in another alternative is passed over.
  if (entry.high && value.index() == entry.high->index() && value > *entry.high)
    return kAbortAboveLimit;
  if (entry.low && value.index() == entry.low->index() && value < *entry.low)
    return kAbortBelowLimit;
  return 0;
}

// Holds the rules that depend on the object and on the node's present settings. It compares the
// new value with the stored one, so it must run before the write.
uint32_t Node::check_write(uint16_t index, uint8_t subindex, uint32_t value) const {
  const uint32_t current = number(index, subindex);
  const bool valid_now = (current & kInvalid) == 0;
  const bool cob_changes = ((value ^ current) & kCobMask) != 0;
  // Only the eleven identifier bits may be set, so 0x40000080, for example, is refused.
  if (index == 0x1005) return (value & ~kCobMask) != 0 ? kAbortValueRange : 0;
  if (index == 0x1014) {
    if ((value & ~(kCobMask | kInvalid)) != 0) return kAbortValueRange;
    // A valid COB-ID cannot be changed directly. It is first made invalid, then written anew:
    // 0x85, 0x80000085, 0x90.
    return valid_now && (value & kInvalid) == 0 && cob_changes ? kAbortValueRange : 0;
  }
  if (index == kLimitsEnabled) return value > 1 ? kAbortValueRange : 0;
  if (is_pdo_comm(index) && subindex == 1) {
    if ((value & ~(kCobMask | kNoRemote | kInvalid)) != 0) return kAbortValueRange;
    // Identifier 0 is refused for a valid PDO, but may be stored while bit 31 is set.
    if ((value & kInvalid) == 0 && (value & kCobMask) == 0) return kAbortValueRange;
    return valid_now && (value & kInvalid) == 0 && cob_changes ? kAbortValueRange : 0;
  }
  if (is_pdo_comm(index) && subindex == 2) {
    // Refuses 241 to 251 for transmit PDOs and 241 to 253 for receive PDOs.
    const bool reserved = value > 240 && value < (is_transmit(index) ? 252u : 254u);
    return reserved ? kAbortValueRange : 0;
  }
  if (is_pdo_map(index)) {
    const bool transmit = is_transmit(index);
    const unsigned n = pdo_number(index);
    // Remapping has a fixed order: make the PDO invalid, set the count to 0, write the entries,
    // set the new count, make the PDO valid. A step out of turn gets the device state abort, so a
    // PDO in use never has its mapping changed underneath it.
    if ((pdo_cob_entry(transmit, n) & kInvalid) == 0) return kAbortDeviceState;
    if (subindex == 0) return check_mapping_length(transmit, n, static_cast<uint8_t>(value));
    if (mapping_count(transmit, n) != 0) return kAbortDeviceState;
    // Writing 0 empties a slot, so it needs no mappable target.
    return value == 0 ? 0 : check_mapping_entry(transmit, value);
  }
  return 0;
}

// The target must exist, be mappable in this direction and be mapped whole: 0x60000108 fits an
// 8-bit input, 0x60000110 does not. Objects without a fixed size cannot be mapped.
uint32_t Node::check_mapping_entry(bool transmit, uint32_t value) const {
  const auto it = od_.find(key(mapped_index(value), mapped_subindex(value)));
  if (it == od_.end() || (it->second.mapping & (transmit ? kTransmitPdo : kReceivePdo)) == 0)
    return kAbortNotMappable;
  const std::size_t size = it->second.size;
  return size != 0 && size * 8 == mapped_bits(value) ? 0 : kAbortNotMappable;
}

// Checks each entry the new count would switch on, then their sum. Four 16-bit entries fill the 64
// bits exactly; one more 8-bit entry makes 72 and is refused. A count of 0 passes, which is what
// switches a mapping off.
uint32_t Node::check_mapping_length(bool transmit, unsigned number, uint8_t count) const {
  const uint16_t map = pdo_map_index(transmit, number);
  uint32_t bits = 0;
  for (uint8_t s = 1; s <= count; ++s) {
    if (!has(map, s)) return kAbortValueRange;  // more entries than the mapping has
    const uint32_t entry = this->number(map, s);
    if (entry == 0 || check_mapping_entry(transmit, entry) != 0) return kAbortNotMappable;
    bits += mapped_bits(entry);
  }
  return bits > kPdoBits ? kAbortPdoLength : 0;
}

// Returns the raw entry with its flag bits; mask it with kCobMask to get the identifier.
uint32_t Node::pdo_cob_entry(bool transmit, unsigned number) const {
  return this->number(pdo_comm_index(transmit, number), 1);
}

uint8_t Node::mapping_count(bool transmit, unsigned number) const {
  return static_cast<uint8_t>(this->number(pdo_map_index(transmit, number), 0));
}

// A PDO without subindex 2 counts as event-driven.
uint8_t Node::transmission_type(bool transmit, unsigned number) const {
  const uint16_t comm = pdo_comm_index(transmit, number);
  return has(comm, 2) ? static_cast<uint8_t>(this->number(comm, 2)) : 0xFF;
}

// Compares identifiers only and returns the lowest matching PDO, even one marked invalid, so the
// caller has to look at the flags.
std::optional<unsigned> Node::find_pdo(bool transmit, uint16_t cob_id) const {
  for (unsigned n : pdos_[transmit])
    if ((pdo_cob_entry(transmit, n) & kCobMask) == cob_id) return n;
  return std::nullopt;
}

// Free means marked invalid by bit 31; the lowest such number is returned.
std::optional<unsigned> Node::free_pdo(bool transmit) const {
  for (unsigned n : pdos_[transmit])
    if ((pdo_cob_entry(transmit, n) & kInvalid) != 0) return n;
  return std::nullopt;
}

// A file's defaults may map entries that are not there, or a count past the entries: such an
// entry carries zeros out and takes nothing in, as a dummy entry does.
std::vector<uint8_t> Node::mapped_data(unsigned number, Nanos now) const {
  std::vector<uint8_t> data;
  const uint16_t map = pdo_map_index(true, number);
  for (uint8_t s = 1; s <= mapping_count(true, number); ++s) {
    // A slot that does not exist adds no bytes. Only a slot whose target is missing or too short
    // is filled up with zeros.
    if (!has(map, s)) continue;
    const uint32_t entry = this->number(map, s);
    const uint32_t k = key(mapped_index(entry), mapped_subindex(entry));
    const std::vector<uint8_t> v = od_.contains(k) ? value_of(k, now) : std::vector<uint8_t>{};
    // Lengths are taken in whole bytes: an entry of fewer than 8 bits adds nothing.
    for (uint32_t b = 0; b < mapped_bits(entry) / 8; ++b)
      data.push_back(b < v.size() ? v[b] : 0);
  }
  return data;
}

// The length is summed up first, so a frame that is too short changes no output at all. Surplus
// bytes are ignored: a mapping of two 16-bit values needs 4 bytes, rejects 3 and uses the first 4
// of 6.
void Node::apply_rpdo(unsigned number, std::span<const uint8_t> data) {
  const uint16_t map = pdo_map_index(false, number);
  const uint8_t count = mapping_count(false, number);
  std::size_t need = 0;
  for (uint8_t s = 1; s <= count; ++s)
    if (has(map, s)) need += mapped_bits(this->number(map, s)) / 8;
  if (data.size() < need) {
    // Sent directly instead of through raise(), so the error does not stay active in the register.
    send_emergency(kEmcyPdoLength, {});
    return;
  }
  std::size_t at = 0;
  for (uint8_t s = 1; s <= count; ++s) {
    if (!has(map, s)) continue;
    const uint32_t entry = this->number(map, s);
    const std::size_t bytes = mapped_bits(entry) / 8;
    auto it = od_.find(key(mapped_index(entry), mapped_subindex(entry)));
    if (it != od_.end()) {
      it->second.value.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                              data.begin() + static_cast<std::ptrdiff_t>(at + bytes));
      // A file's mapping may be wider or narrower than its object. Resizing keeps the stored value
      // at the entry's size, cut or padded with zeros.
      if (it->second.size != 0) it->second.value.resize(it->second.size);
    }
    // The position advances past a missing target too, so the entries after it still read their
    // own bytes.
    at += bytes;
  }
}

// Answers whatever the transmission type, as long as the PDO is valid and allows remote requests.
// last_sent_ stays untouched, so the answer does not suppress a later send on change.
std::optional<PdoFrame> Node::remote_request(uint16_t cob_id, Nanos now) {
  if (!plugged_ || state_ != NmtState::kOperational) return std::nullopt;
  const auto n = find_pdo(true, cob_id);
  if (!n || (pdo_cob_entry(true, *n) & (kInvalid | kNoRemote)) != 0) return std::nullopt;
  return PdoFrame{cob_id, mapped_data(*n, now)};
}

std::vector<PdoFrame> Node::on_sync(uint16_t cob_id, Nanos now) {
  std::vector<PdoFrame> sent;
  if (!plugged_ || state_ != NmtState::kOperational || cob_id != sync_cob_id()) return sent;
  // Waiting receive PDOs are applied before any transmit data is gathered, so a transmit PDO that
  // maps an output already carries the new value.
  for (auto &[n, data] : pending_rpdo_)
    apply_rpdo(n, data);
  pending_rpdo_.clear();
  for (unsigned n : pdos_[true]) {
    const uint32_t cob = pdo_cob_entry(true, n);
    const uint8_t type = transmission_type(true, n);
    if ((cob & kInvalid) != 0 || type > 240) continue;
    auto data = mapped_data(n, now);
    bool due = false;
    // Type 0 is sent only if its data differs from what was last sent, or nothing was sent yet.
    if (type == 0) {
      const auto last = last_sent_.find(n);
      // Types 1 to 240 count SYNCs: type 3 sends on the third, sixth and so on. The comparison is
      // not for equality because the type may have been lowered below the count already reached.
      due = last == last_sent_.end() || last->second != data;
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
  // Limits are watched in each NMT state, so this comes before the test for Operational.
  check_limits(now);
  if (state_ != NmtState::kOperational) return sent;
  for (unsigned n : pdos_[true]) {
    const uint32_t cob = pdo_cob_entry(true, n);
    // Only types 254 and 255 are sent on change; lower ones are left to on_sync() and
    // remote_request().
    if ((cob & kInvalid) != 0 || transmission_type(true, n) < 254 || mapping_count(true, n) == 0)
      continue;
    auto data = mapped_data(n, now);
    const auto last = last_sent_.find(n);
    if (last != last_sent_.end() && last->second == data) continue;
    last_sent_[n] = data;
    sent.push_back(PdoFrame{static_cast<uint16_t>(cob & kCobMask), std::move(data)});
  }
  return sent;
}

// Each valid receive PDO with this COB-ID takes the frame, so several may share one. Types up to
// 240 hold the data until the next SYNC, and a newer frame replaces the one waiting.
void Node::on_pdo(uint16_t cob_id, std::span<const uint8_t> data) {
  if (!plugged_ || state_ != NmtState::kOperational) return;
  for (unsigned n : pdos_[false]) {
    const uint32_t cob = pdo_cob_entry(false, n);
    if ((cob & kInvalid) != 0 || (cob & kCobMask) != cob_id) continue;
    if (transmission_type(false, n) <= 240)
      pending_rpdo_[n] = std::vector<uint8_t>(data.begin(), data.end());
    else
      apply_rpdo(n, data);
  }
}

// Reads the bytes as two's complement of whatever length is stored: F0 D8 becomes 0xD8F0 and, with
// the upper bits filled, -10000. Eight bytes need no filling, and a shift by 64 would be
// undefined. An empty value gives 0.
int64_t Node::signed_number(uint16_t index, uint8_t subindex) const {
  const std::vector<uint8_t> &bytes = od_.at(key(index, subindex)).value;
  uint64_t v = 0;
  for (std::size_t b = bytes.size(); b-- > 0;)
    v = v << 8 | bytes[b];
  const std::size_t bits = 8 * std::min<std::size_t>(bytes.size(), 8);
  if (bits > 0 && bits < 64 && (v >> (bits - 1) & 1) != 0) v |= ~uint64_t{0} << bits;
  return static_cast<int64_t>(v);
}

// The analogue limits work where the dictionary has 0x6423 (on) and the channel's input; a
// channel without an upper or lower limit entry has no such limit.
void Node::check_limits(Nanos now) {
  if (!has(kLimitsEnabled, 0) || number(kLimitsEnabled, 0) == 0) return;
  for (unsigned ch = 0; ch < 2; ++ch) {
    const auto sub = static_cast<uint8_t>(ch + 1);
    if (!has(kAnalogueInputs, sub)) continue;
    const int16_t v = analogue_input(ch, now);
    const bool above = has(kUpperLimits, sub) && v > signed_number(kUpperLimits, sub);
    const bool below = has(kLowerLimits, sub) && v < signed_number(kLowerLimits, sub);
    // 1 is above, -1 below, 0 within. A value equal to a limit is within.
    const int8_t where = above ? 1 : (below ? -1 : 0);
    // Only a change of state is reported, so an input that stays beyond its limit does not send an
    // emergency on each tick.
    if (where == limit_state_[ch]) continue;
    const auto value = static_cast<uint16_t>(v);
    // Carries the channel and the value, low byte first: 11000 on channel 1 gives 01 F8 2A 00 00.
    const std::array<uint8_t, 5> detail = {sub, static_cast<uint8_t>(value),
                                           static_cast<uint8_t>(value >> 8), 0, 0};
    // The channel in the upper half keeps equal codes of the two channels apart, and apart from
    // those raise() inserts without a channel.
    const uint32_t channel = static_cast<uint32_t>(sub) << 16;
    // The old error goes before the new one is added or the reset is sent, since send_emergency()
    // builds the register from the errors still active. This also covers a jump from one side
    // straight to the other.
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

// Computed afresh from the active errors, so nothing has to be kept in step. The top hex digit of
// the code picks the bit: 0x4200 gives 0x09, generic and temperature. Digits not listed set only
// the generic bit.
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

// The set of active errors is updated first so that the frame shows the new register. The reset
// code clears all of them, the channels' limit errors included.
void Node::raise(uint16_t code, std::array<uint8_t, 5> manufacturer) {
  if (code == kEmcyErrorReset)
    active_errors_.clear();
  else
    active_errors_.insert(code);
  send_emergency(code, manufacturer);
}

// Queues nothing while answers_sdo() is false, though callers have already updated the active
// errors. The frame holds the code with its low byte first, the register, then the five
// manufacturer bytes.
void Node::send_emergency(uint16_t code, std::array<uint8_t, 5> manufacturer) {
  if (!answers_sdo()) return;
  uint8_t reg = error_register();
  if (code == kEmcyPdoLength) reg |= 0x11;  // passes at once: generic and communication
  Frame8 f = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), reg};
  for (std::size_t k = 0; k < manufacturer.size(); ++k)
    f[3 + k] = manufacturer[k];
  emergencies_.push_back(f);
}

// Swapping empties the queue, so each emergency is handed out once.
std::vector<Frame8> Node::take_emergencies() {
  std::vector<Frame8> taken;
  taken.swap(emergencies_);
  return taken;
}

// Without 0x1014 or 0x1005 the node keeps the predefined connection set's COB-IDs.
std::optional<uint16_t> Node::emergency_cob_id() const {
  const uint32_t v = has(0x1014, 0) ? number(0x1014, 0) : 0x80u + id_;
  // No value means that emergencies are switched off by bit 31 of 0x1014.
  if ((v & kInvalid) != 0) return std::nullopt;
  return static_cast<uint16_t>(v & kCobMask);
}

// The mask drops flag bits that a file's default may carry, leaving the bare identifier that
// on_sync() compares.
uint16_t Node::sync_cob_id() const {
  return static_cast<uint16_t>((has(0x1005, 0) ? number(0x1005, 0) : 0x80u) & kCobMask);
}

}  // namespace tarnix::sim
