// A simulated CANopen node: a CiA 401 I/O device with a CiA 301 object dictionary, SDO server,
// NMT state machine, node guarding, PDOs and emergencies. Its dictionary is the built-in one, or
// the objects of a device file (EDS or DCF) with the same CiA 301 and CiA 401 behaviour.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tarnix_od.hpp"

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
inline constexpr uint32_t kAbortTooLong = 0x06070012;
inline constexpr uint32_t kAbortTooShort = 0x06070013;
inline constexpr uint32_t kAbortNoSubindex = 0x06090011;
inline constexpr uint32_t kAbortValueRange = 0x06090030;
inline constexpr uint32_t kAbortAboveLimit = 0x06090031;
inline constexpr uint32_t kAbortBelowLimit = 0x06090032;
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
  /// A node on the bus, just powered on and pre-operational: the built-in I/O node, or, with a
  /// dictionary, a node with its objects (with a DCF's ParameterValues as they power on).
  explicit Node(uint8_t id, std::shared_ptr<const od::Dictionary> dictionary = nullptr);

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

  /// The number (0 to 511) of the transmit or receive PDO whose COB-ID is `cob_id`, if any.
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

  /// Raises an emergency (code 0 clears every error); sent while pre-operational or operational.
  void raise(uint16_t code, std::array<uint8_t, 5> manufacturer = {});
  /// Emergency frames sent since the last call, and the COB-ID they went out with.
  std::vector<Frame8> take_emergencies();
  std::optional<uint16_t> emergency_cob_id() const;
  uint16_t sync_cob_id() const;
  uint8_t error_register() const;

 private:
  using Type = od::DataType;
  enum class Access : uint8_t { kRead, kReadWrite, kWrite };
  /// Directions a PDO may carry an entry in.
  enum Mapping : uint8_t { kNoPdo = 0, kTransmitPdo = 1, kReceivePdo = 2 };
  struct Entry {
    Type type;
    Access access;
    uint8_t mapping;
    /// Bytes a write must carry; 0 for strings and domains, which take any length.
    std::size_t size;
    std::vector<uint8_t> value;
    std::vector<uint8_t> initial;
    /// Limits of a number from a file; a write beyond them is refused.
    std::optional<od::Value> low, high;
    /// Where it was read, for turning written bytes into a value; nullptr when built in.
    const od::Entry *source;
  };

  static uint32_t key(uint16_t index, uint8_t subindex) {
    return static_cast<uint32_t>(index) << 8 | subindex;
  }

  void build_dictionary();
  void build_dictionary(const od::Dictionary &dictionary);
  void add(uint16_t index, uint8_t subindex, Type type, Access access, uint32_t value,
           uint8_t mapping = kNoPdo);
  void find_pdos();
  bool has(uint16_t index, uint8_t subindex) const { return od_.contains(key(index, subindex)); }
  /// The entry's value as a number, its first four bytes least significant first.
  uint32_t number(uint16_t index, uint8_t subindex) const;
  /// The entry's value as a signed number of its size.
  int64_t signed_number(uint16_t index, uint8_t subindex) const;
  void reset(bool application);
  void enter(NmtState state);
  bool object_exists(uint16_t index) const;
  std::vector<uint8_t> value_of(uint32_t k, Nanos now) const;
  uint32_t check_length(const Entry &entry, std::size_t size) const;
  uint32_t check_range(const Entry &entry, std::span<const uint8_t> data) const;
  uint32_t check_write(uint16_t index, uint8_t subindex, uint32_t value) const;
  bool is_pdo_comm(uint16_t index) const;
  bool is_pdo_map(uint16_t index) const;
  uint8_t transmission_type(bool transmit, unsigned number) const;
  uint32_t check_mapping_entry(bool transmit, uint32_t value) const;
  uint32_t check_mapping_length(bool transmit, unsigned number, uint8_t count) const;
  std::vector<uint8_t> mapped_data(unsigned number, Nanos now) const;
  void apply_rpdo(unsigned number, std::span<const uint8_t> data);
  void check_limits(Nanos now);
  void send_emergency(uint16_t code, std::array<uint8_t, 5> manufacturer);

  uint8_t id_;
  /// The device file's dictionary, which the entries' sources point into; nullptr when built in.
  std::shared_ptr<const od::Dictionary> file_;
  bool plugged_ = true;
  NmtState state_ = NmtState::kPreOperational;
  bool toggle_ = false;
  std::map<uint32_t, Entry> od_;
  /// The PDOs the dictionary has (communication and mapping parameter both), by direction:
  /// [0] receive, [1] transmit.
  std::array<std::vector<unsigned>, 2> pdos_;
  std::optional<uint8_t> forced_inputs_;
  std::map<unsigned, std::vector<uint8_t>> last_sent_;
  std::map<unsigned, std::vector<uint8_t>> pending_rpdo_;
  std::map<unsigned, unsigned> sync_count_;
  std::array<int8_t, 2> limit_state_{};  // -1 below, 0 inside, 1 above
  std::set<uint32_t> active_errors_;     // code, and the channel in bits 16 to 23
  std::vector<Frame8> emergencies_;
};

}  // namespace tarnix::sim
