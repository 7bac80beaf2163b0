// A simulated CANopen node: a CiA 401 I/O device with a CiA 301 object dictionary, SDO server,
// NMT state machine, node guarding, PDOs and emergencies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tarnix::sim {

/// Time since the module started.
using Nanos = std::chrono::nanoseconds;

/// NMT states as node guarding reports them.
enum class NmtState : uint8_t {
  kBootUp = 0x00,
  kStopped = 0x04,
  kOperational = 0x05,
  kPreOperational = 0x7F,
};

/// CiA 301 NMT command specifiers.
enum NmtCommand : uint8_t {
  kNmtStart = 0x01,
  kNmtStop = 0x02,
  kNmtPreOperational = 0x80,
  kNmtResetNode = 0x81,
  kNmtResetCommunication = 0x82,
};

/// CiA 301 SDO abort codes the nodes answer with.
inline constexpr uint32_t kAbortUnsupportedAccess = 0x06010000;
inline constexpr uint32_t kAbortWriteOnly = 0x06010001;
inline constexpr uint32_t kAbortReadOnly = 0x06010002;
inline constexpr uint32_t kAbortNoObject = 0x06020000;
inline constexpr uint32_t kAbortNotMappable = 0x06040041;
inline constexpr uint32_t kAbortPdoLength = 0x06040042;
inline constexpr uint32_t kAbortLength = 0x06070010;
inline constexpr uint32_t kAbortNoSubindex = 0x06090011;
inline constexpr uint32_t kAbortValueRange = 0x06090030;
inline constexpr uint32_t kAbortDeviceState = 0x08000022;

/// Emergency error codes the nodes raise by themselves.
inline constexpr uint16_t kEmcyErrorReset = 0x0000;
inline constexpr uint16_t kEmcyPdoLength = 0x8210;
inline constexpr uint16_t kEmcyAnalogueHigh = 0xFF01;
inline constexpr uint16_t kEmcyAnalogueLow = 0xFF02;

/// A PDO the node puts on the bus.
struct PdoFrame {
  uint16_t cob_id;
  std::vector<uint8_t> data;
};

using Frame8 = std::array<uint8_t, 8>;

class Node {
 public:
  /// A node on the bus, just powered on and pre-operational.
  explicit Node(uint8_t id);

  uint8_t id() const { return id_; }
  NmtState state() const { return state_; }
  bool plugged() const { return plugged_; }
  /// Off the bus it answers nothing; back on the bus it powers on again.
  void unplug() { plugged_ = false; }
  void plug();

  /// Applies an NMT command; true when the node went through a reset (and sent its boot-up).
  bool nmt(uint8_t command);
  /// Answers a guarding request: the state with the toggle bit in bit 7; the toggle flips.
  uint8_t guard();
  /// SDO and emergencies work in pre-operational and operational, not when stopped.
  bool answers_sdo() const { return plugged_ && state_ != NmtState::kStopped; }

  /// SDO upload: the value's bytes, or the abort code.
  struct Upload {
    uint32_t abort = 0;
    std::vector<uint8_t> value;
  };
  Upload upload(uint16_t index, uint8_t subindex, Nanos now);
  /// SDO download: 0, or the abort code.
  uint32_t download(uint16_t index, uint8_t subindex, std::span<const uint8_t> data, Nanos now);

  /// The number (0 to 3) of the transmit or receive PDO whose COB-ID is `cob_id`, if any.
  std::optional<unsigned> find_pdo(bool transmit, uint16_t cob_id) const;
  /// The first PDO of the direction marked not valid, free to take a COB-ID.
  std::optional<unsigned> free_pdo(bool transmit) const;
  /// The 32-bit COB-ID entry of a PDO (bit 31 set: not valid).
  uint32_t pdo_cob_entry(bool transmit, unsigned number) const;
  uint8_t mapping_count(bool transmit, unsigned number) const;
  /// Object index of a PDO's communication or mapping parameter.
  static uint16_t pdo_comm_index(bool transmit, unsigned number);
  static uint16_t pdo_map_index(bool transmit, unsigned number);

  /// The data a transmit PDO carries now, for a remote request.
  std::optional<PdoFrame> remote_request(uint16_t cob_id, Nanos now);
  /// A SYNC with `cob_id`: synchronous transmit PDOs due, synchronous receive PDOs applied.
  std::vector<PdoFrame> on_sync(uint16_t cob_id, Nanos now);
  /// Change-driven transmit PDOs whose data changed, and the analogue limits checked.
  std::vector<PdoFrame> on_tick(Nanos now);
  /// A PDO on the bus, taken by a receive PDO with its COB-ID.
  void on_pdo(uint16_t cob_id, std::span<const uint8_t> data);

  /// Inputs: fixed at `value` from now on.
  void set_digital_inputs(uint8_t value) { forced_inputs_ = value; }
  uint8_t digital_inputs(Nanos now) const;
  int16_t analogue_input(unsigned channel, Nanos now) const;
  uint8_t digital_outputs() const;
  int16_t analogue_output(unsigned channel) const;

  /// Raises an emergency (code 0 clears every error); sent while pre-operational or operational.
  void raise(uint16_t code, std::array<uint8_t, 5> manufacturer = {});
  /// Emergency frames sent since the last call, and the COB-ID they went out with.
  std::vector<Frame8> take_emergencies();
  std::optional<uint16_t> emergency_cob_id() const;
  uint16_t sync_cob_id() const;
  uint8_t error_register() const;

 private:
  enum class Type : uint8_t { kU8, kU16, kU32, kI16, kI32, kString };
  enum class Access : uint8_t { kRead, kReadWrite, kWrite };
  struct Entry {
    Type type;
    Access access;
    uint32_t value;
    uint32_t initial;
  };

  static uint32_t key(uint16_t index, uint8_t subindex) {
    return static_cast<uint32_t>(index) << 8 | subindex;
  }
  static std::size_t size_of(Type type);

  void build_dictionary();
  void add(uint16_t index, uint8_t subindex, Type type, Access access, uint32_t value);
  void reset(bool application);
  void enter(NmtState state);
  bool object_exists(uint16_t index) const;
  uint32_t value_of(uint32_t k, Nanos now) const;
  uint32_t check_write(uint16_t index, uint8_t subindex, uint32_t value) const;
  uint32_t check_mapping_entry(bool transmit, uint32_t value) const;
  uint32_t check_mapping_length(bool transmit, unsigned number, uint8_t count) const;
  std::vector<uint8_t> mapped_data(unsigned number, Nanos now) const;
  void apply_rpdo(unsigned number, std::span<const uint8_t> data);
  void check_limits(Nanos now);
  void send_emergency(uint16_t code, std::array<uint8_t, 5> manufacturer);

  uint8_t id_;
  bool plugged_ = true;
  NmtState state_ = NmtState::kPreOperational;
  bool toggle_ = false;
  std::map<uint32_t, Entry> od_;
  std::string name_;
  std::optional<uint8_t> forced_inputs_;
  std::array<std::optional<std::vector<uint8_t>>, 4> last_sent_;
  std::array<std::optional<std::vector<uint8_t>>, 4> pending_rpdo_;
  std::array<unsigned, 4> sync_count_{};
  std::array<int8_t, 2> limit_state_{};  // -1 below, 0 inside, 1 above
  std::set<uint32_t> active_errors_;     // code, and the channel in bits 16 to 23
  std::vector<Frame8> emergencies_;
};

}  // namespace tarnix::sim
