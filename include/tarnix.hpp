/**
 * @file tarnix.hpp
 * C++20 interface over the C interface `tarnix.h`, header-only: the shared library keeps
 * exporting the `Tarnix_` functions alone.
 *
 * Errors: every operation throws `tarnix::Error` (a `std::system_error` of the category
 * "tarnix"), or `tarnix::SdoAbort` when a node aborted a transfer; an overload with a trailing
 * `std::error_code &` never throws. A call that succeeds without delivering what it asked for
 * is an error here (`errc::nothing_delivered`).
 *
 * Threads: every call of the process takes one mutex, so two threads never take each other's
 * answers; a call waits while another thread's call is under way.
 *
 * Module resets: a call answered with the module's error 03 (link not configured), or
 * next_event() taking the module's own boot-up, has the link configured again under that mutex
 * (Tarnix_Reconfigure), counted by module_resets(); the call that met the reset fails, the next
 * one works.
 *
 * The reference, with the caveats of events and lists, is docs/cpp.md.
 */
#ifndef TARNIX_HPP
#define TARNIX_HPP

#if __cplusplus < 202002L
#error "tarnix.hpp needs C++20"
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarnix.h"

/// One copy per process of the mutex and the category, also across shared objects built with
/// hidden visibility.
#if defined(__GNUC__)
#define TARNIX_HPP_ONE_COPY __attribute__((visibility("default")))
#else
#define TARNIX_HPP_ONE_COPY
#endif

namespace tarnix {

// Limits of the C interface, as include/tarnix.h names them.
/// Bytes Tarnix_ReadSDO may write through its data pointer.
inline constexpr std::size_t kUploadRoom = TARNIX_UPLOAD_ROOM;
/// Data bytes Tarnix_WriteSDO takes in one command.
inline constexpr std::size_t kDownloadLimit = TARNIX_DOWNLOAD_MAX;
/// Bytes Tarnix_WriteSDO may write through its reply pointer.
inline constexpr std::size_t kReplyRoom = TARNIX_SDO_REPLY_ROOM;
/// Data bytes of a PDO for Tarnix_WritePDO, at least one.
inline constexpr std::size_t kPdoBytes = TARNIX_PDO_DATA_MAX;
/// Mapping bytes Tarnix_InstallPDO reads.
inline constexpr std::size_t kMappingBytes = TARNIX_INSTALL_DATA;
/// Bytes Tarnix_RemotePDO may write through its data pointer.
inline constexpr std::size_t kRemotePdoRoom = TARNIX_REMOTE_PDO_ROOM;
/// Bytes Tarnix_MsgResponse may write through its data pointer.
inline constexpr std::size_t kEventBytes = TARNIX_EVENT_DATA_ROOM;
/// Entries the list readers may write: SDO polling list, PDO polling list, COB-ID list.
inline constexpr std::size_t kSdoListRoom = TARNIX_SDO_POLL_LIST_ROOM;
inline constexpr std::size_t kPdoListRoom = TARNIX_PDO_POLL_LIST_ROOM;
inline constexpr std::size_t kCobIdListRoom = TARNIX_COB_ID_LIST_ROOM;
/// The highest CAN bit-rate index Tarnix_Configure takes.
inline constexpr uint8_t kMaxBitrateIndex = TARNIX_MAX_BITRATE_INDEX;
/// The highest node ID: bit 7 is refused.
inline constexpr uint8_t kMaxNodeId = TARNIX_MAX_NODE_ID;

/// @name Errors
/**@{*/

/**
 * Error values of the category "tarnix". Three kinds share its int values:
 * - 1 to 999: a RES_ code of the C interface, with its own value (errc::timeout is 21);
 * - 1000 + n: the module's error number n, 0 to 176 (module error 04 is 1004);
 * - 2000 and above: what this interface finds in what a call delivered.
 * A C result is ambiguous, since the module's numbers share 0 to 176 with the RES_ codes: a
 * value that the export returns as a RES_ code for the arguments given counts as that code,
 * any other as a module error.
 */
enum class errc : int {
  open_failed = RES_OPEN_FAILED,
  data_length = RES_DATA_LENGTH,
  node_id = RES_NODE_ID,
  sdo_abort = RES_SDO_ABORT,
  pdo_abort = RES_PDO_ABORT,
  timeout = RES_TIMEOUT,
  parameter = RES_PARAMETER,
  io_abort = RES_IO_ABORT,
  emcy_message = RES_EMCY_MESSAGE,
  no_message = RES_NO_MESSAGE,
  module_scan_finished = 1000,
  module_unknown_command = 1001,
  module_malformed_command = 1002,
  module_link_not_configured = 1003,
  module_node_not_in_list = 1004,
  module_node_not_answering = 1005,
  module_list_full = 1006,
  module_entry_not_found = 1007,
  module_eeprom_error = 1008,
  /// The call returned RES_OK but wrote none of the outputs it was asked for.
  nothing_delivered = 2000,
  /// An upload's value does not have the size of the type it was read as.
  wrong_size = 2001,
  /// The node's answer is not one the operation can use.
  unusable_reply = 2002,
};

}  // namespace tarnix

template <>
struct std::is_error_code_enum<tarnix::errc> : std::true_type {};

namespace tarnix {

/// Module error n is errc value kModuleErrorBase + n.
inline constexpr int kModuleErrorBase = 1000;
/// The module's error numbers go up to 176: two characters through the hex table.
inline constexpr int kMaxModuleError = 176;

namespace detail {

struct CodeText {
  int value;
  std::string_view text;
};

struct ResText {
  int value;
  std::string_view name;
  std::string_view meaning;
};

/// The RES_ codes with their names and meanings.
inline constexpr auto kResTexts = std::to_array<ResText>({
    {RES_OK, "RES_OK", "success"},
    {RES_OPEN_FAILED, "RES_OPEN_FAILED",
     "the serial port could not be opened, or the receive thread not started"},
    {RES_DATA_LENGTH, "RES_DATA_LENGTH",
     "a data length outside its range, or a reply too short or too long"},
    {RES_NODE_ID, "RES_NODE_ID", "a node ID with bit 7 set; nothing was sent"},
    {RES_SDO_ABORT, "RES_SDO_ABORT", "the node answered with an SDO abort frame"},
    {RES_PDO_ABORT, "RES_PDO_ABORT", "the node answered a PDO installation with an abort frame"},
    {RES_TIMEOUT, "RES_TIMEOUT",
     "the command could not be sent, or no answer came within the budget"},
    {RES_PARAMETER, "RES_PARAMETER", "an argument outside its allowed set; nothing was sent"},
    {RES_IO_ABORT, "RES_IO_ABORT", "the node refused the read of a profile input"},
    {RES_EMCY_MESSAGE, "RES_EMCY_MESSAGE", "event retrieval took an emergency message"},
    {RES_NO_MESSAGE, "RES_NO_MESSAGE", "event retrieval found no usable message"},
});

/// The module's error lines R00 to R08.
inline constexpr auto kModuleErrorNames = std::to_array<std::string_view>({
    "scan finished",
    "unknown command",
    "malformed command",
    "link not configured",
    "node not in node list",
    "node does not answer",
    "list full",
    "entry not found",
    "EEPROM error",
});

/// The interface's own findings.
inline constexpr auto kOwnTexts = std::to_array<CodeText>({
    {static_cast<int>(errc::nothing_delivered),
     "nothing delivered: the call succeeded but wrote none of its outputs"},
    {static_cast<int>(errc::wrong_size), "the value's size is not the size of its type"},
    {static_cast<int>(errc::unusable_reply), "the node's answer is not one the call can use"},
});

/// Uppercase hex with at least `digits` digits and a 0x in front.
inline std::string hex(uint32_t value, int digits) {
  std::string text;
  do {
    text.insert(text.begin(), "0123456789ABCDEF"[value & 0xFu]);
    value >>= 4;
  } while (value != 0 || static_cast<int>(text.size()) < digits);
  return "0x" + text;
}

class Category final : public std::error_category {
 public:
  const char *name() const noexcept override { return "tarnix"; }

  std::string message(int value) const override {
    for (const ResText &row : kResTexts)
      if (row.value == value && row.value != RES_OK)
        return std::string(row.name) + ": " + std::string(row.meaning);
    for (const CodeText &row : kOwnTexts)
      if (row.value == value) return std::string(row.text);
    const int number = value - kModuleErrorBase;
    if (number >= 0 && number <= kMaxModuleError) {
      std::string text = "module error " + std::string(number < 10 ? "0" : "");
      text += std::to_string(number);
      if (static_cast<std::size_t>(number) < kModuleErrorNames.size())
        text += ": " + std::string(kModuleErrorNames[static_cast<std::size_t>(number)]);
      return text;
    }
    return "unknown tarnix error " + std::to_string(value);
  }

  /// A timeout is std::errc::timed_out, a refused argument std::errc::invalid_argument.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (value) {
      case RES_TIMEOUT:
        return std::errc::timed_out;
      case RES_NODE_ID:
      case RES_PARAMETER:
        return std::errc::invalid_argument;
      default:
        return {value, *this};
    }
  }
};

}  // namespace detail

/// The category "tarnix".
TARNIX_HPP_ONE_COPY inline const std::error_category &category() noexcept {
  static const detail::Category instance;
  return instance;
}

inline std::error_code make_error_code(errc value) noexcept {
  return {static_cast<int>(value), category()};
}

/// The error code of the module's error number (0 to 176).
inline std::error_code module_error(int number) noexcept {
  return {kModuleErrorBase + number, category()};
}

/// True for an error code that holds a module error number.
inline bool is_module_error(const std::error_code &code) noexcept {
  return code.category() == category() && code.value() >= kModuleErrorBase &&
         code.value() <= kModuleErrorBase + kMaxModuleError;
}

/// The name of a RES_ code ("RES_TIMEOUT" for 21, "RES_OK" for 0); empty for other numbers.
constexpr std::string_view res_name(int value) noexcept {
  for (const detail::ResText &row : detail::kResTexts)
    if (row.value == value) return row.name;
  return {};
}

/// The module's name for its error number (0 scan finished ... 8 EEPROM error); empty for
/// numbers it gives no name.
constexpr std::string_view module_error_name(int number) noexcept {
  if (number < 0 || number >= static_cast<int>(detail::kModuleErrorNames.size())) return {};
  return detail::kModuleErrorNames[static_cast<std::size_t>(number)];
}

struct AbortCodeMeaning {
  uint32_t code;
  std::string_view meaning;
};

/// SDO abort codes as CiA 301 names them.
inline constexpr auto kAbortCodes = std::to_array<AbortCodeMeaning>({
    {0x05030000, "toggle bit not alternated"},
    {0x05040000, "SDO protocol timed out"},
    {0x05040001, "client/server command specifier not valid or unknown"},
    {0x05040002, "invalid block size"},
    {0x05040003, "invalid sequence number"},
    {0x05040004, "CRC error"},
    {0x05040005, "out of memory"},
    {0x06010000, "unsupported access to an object"},
    {0x06010001, "attempt to read a write-only object"},
    {0x06010002, "attempt to write a read-only object"},
    {0x06020000, "object does not exist in the object dictionary"},
    {0x06040041, "object cannot be mapped to the PDO"},
    {0x06040042, "the objects to be mapped would exceed the PDO length"},
    {0x06040043, "general parameter incompatibility"},
    {0x06040047, "general internal incompatibility in the device"},
    {0x06060000, "access failed due to a hardware error"},
    {0x06070010, "data type does not match, length of service parameter does not match"},
    {0x06070012, "data type does not match, length of service parameter too high"},
    {0x06070013, "data type does not match, length of service parameter too low"},
    {0x06090011, "sub-index does not exist"},
    {0x06090030, "invalid value for parameter"},
    {0x06090031, "value of parameter written too high"},
    {0x06090032, "value of parameter written too low"},
    {0x06090036, "maximum value is less than minimum value"},
    {0x060A0023, "resource not available: SDO connection"},
    {0x08000000, "general error"},
    {0x08000020, "data cannot be transferred or stored to the application"},
    {0x08000021,
     "data cannot be transferred or stored to the application because of local control"},
    {0x08000022,
     "data cannot be transferred or stored to the application because of the present device state"},
    {0x08000023, "object dictionary dynamic generation fails or no object dictionary is present"},
    {0x08000024, "no data available"},
});

/// The CiA 301 meaning of an SDO abort code; "unknown abort code" for others.
constexpr std::string_view abort_code_meaning(uint32_t code) noexcept {
  for (const AbortCodeMeaning &row : kAbortCodes)
    if (row.code == code) return row.meaning;
  return "unknown abort code";
}

/// The module's name for an event number (1 node guarding lost ... 4 SYNC overrun); empty for
/// others.
constexpr std::string_view module_event_name(int number) noexcept {
  constexpr auto kNames = std::to_array<std::string_view>({
      "node guarding lost",
      "node boot-up",
      "node back",
      "SYNC overrun",
  });
  if (number < 1 || number > static_cast<int>(kNames.size())) return {};
  return kNames[static_cast<std::size_t>(number - 1)];
}

/// @name Module resets
/// A module that reset or was replaced answers error 03 (link not configured) to everything
/// until it is configured again. Every call of this interface looks after that by itself: when
/// a call is answered 03, or next_event() takes the module's own boot-up (event 02 of node 00),
/// the link is configured again (Tarnix_Reconfigure) under the same mutex, and the call that
/// met the reset fails with errc::module_link_not_configured and a what() that says whether the
/// link is configured again; the next call works. docs/cpp.md has the details.
/**@{*/

/// What a call found of a module reset.
enum class ModuleReset : uint8_t {
  none,              ///< no reset met
  reconfigured,      ///< the module had reset; the link is configured again
  not_reconfigured,  ///< the module had reset, and configuring the link again failed
};

/// The words a call's what() carries for a reset it met; empty for none.
constexpr std::string_view module_reset_text(ModuleReset reset) noexcept {
  switch (reset) {
    case ModuleReset::reconfigured:
      return "the module was reset: link configured again";
    case ModuleReset::not_reconfigured:
      return "the module is not configured: configuring the link again failed";
    default:
      return {};
  }
}

namespace detail {

/// The process's one count of module resets, also across shared objects.
TARNIX_HPP_ONE_COPY inline std::atomic<uint64_t> &reset_count() noexcept {
  static std::atomic<uint64_t> instance{0};
  return instance;
}

}  // namespace detail

/// How often this process configured the link again after the module reset or was replaced:
/// starts at 0 and only grows. A face that set the module up (nodes, PDOs, SYNC) sets it up
/// again once this moved since it last looked.
inline uint64_t module_resets() noexcept {
  return detail::reset_count().load(std::memory_order_acquire);
}

/**@}*/

/// What every operation throws: the code says why, what() also names the call.
class Error : public std::system_error {
 public:
  Error(std::error_code code, const std::string &what) : std::system_error(code, what) {}
  Error(std::error_code code, const std::string &what, ModuleReset reset)
      : std::system_error(code, what), reset_(reset) {}

  /// Whether the call met a module reset (its code is then errc::module_link_not_configured).
  ModuleReset module_reset() const noexcept { return reset_; }

 private:
  ModuleReset reset_ = ModuleReset::none;
};

/// A node aborted an SDO transfer: code() is errc::sdo_abort, what() holds the abort code and
/// its CiA 301 meaning.
class SdoAbort : public Error {
 public:
  SdoAbort(uint32_t abort_code, const std::string &what)
      : Error(make_error_code(errc::sdo_abort), what + ": SDO abort " + detail::hex(abort_code, 8) +
                                                    " " +
                                                    std::string(abort_code_meaning(abort_code))),
        abort_code_(abort_code) {}

  uint32_t abort_code() const noexcept { return abort_code_; }

 private:
  uint32_t abort_code_;
};

/**@}*/

/// @name SDO frames
/// What the SDO frames of an upload mean, decoded as the tool shows them.
/**@{*/

/// Command specifier of a node's abort frame; bytes 4 to 7 hold the abort code.
inline constexpr uint8_t kAbortSpecifier = 0x80;
/// Command specifier of a node's download confirmation.
inline constexpr uint8_t kDownloadConfirmed = 0x60;
/// Bytes of one SDO frame on the bus.
inline constexpr std::size_t kFrameBytes = 8;

struct Upload {
  enum class Kind : uint8_t {
    expedited,   ///< one frame 0x4n with up to 4 data bytes
    segmented,   ///< segment frames back to back, 7 data bytes each at most
    initiated,   ///< a segmented upload's initiate frame (0x41) without its segments
    abort,       ///< the node aborted; abort_code says why
    unexpected,  ///< anything else (too short, an unknown specifier)
  };
  Kind kind = Kind::unexpected;
  std::vector<uint8_t> value;  ///< the object's bytes
  uint32_t abort_code = 0;
  std::size_t segments = 0;
  bool last_segment = false;    ///< the last-segment bit was seen
  bool toggle_ok = true;        ///< the toggle bit alternated from 0
  uint32_t indicated_size = 0;  ///< size of an initiate frame (0x41)
};

namespace detail {

inline uint32_t little_endian32(std::span<const uint8_t> bytes) noexcept {
  uint32_t value = 0;
  for (std::size_t k = 0; k < 4 && k < bytes.size(); ++k)
    value |= static_cast<uint32_t>(bytes[k]) << (8 * k);
  return value;
}

/// One reply frame 0x4n: expedited data, or the initiate frame of a segmented upload.
inline Upload expedited(std::span<const uint8_t> frame) {
  Upload upload;
  const uint8_t specifier = frame[0];
  if ((specifier & 0x02) == 0) {
    upload.kind = Upload::Kind::initiated;
    if ((specifier & 0x01) != 0) upload.indicated_size = little_endian32(frame.subspan(4));
    return upload;
  }
  // Size indicated: n (bits 2 and 3) bytes at the end carry nothing; otherwise all four count.
  const std::size_t unused = (specifier & 0x01) != 0 ? (specifier >> 2) & 0x03u : 0;
  const std::size_t size = std::min<std::size_t>(4 - unused, frame.size() - 4);
  upload.kind = Upload::Kind::expedited;
  upload.value.assign(frame.begin() + 4, frame.begin() + 4 + static_cast<std::ptrdiff_t>(size));
  return upload;
}

/// Segment frames back to back: the toggle in bit 4, unused bytes in bits 1 to 3, the
/// last-segment bit in bit 0, then 7 data bytes.
inline Upload segmented(std::span<const uint8_t> delivered) {
  Upload upload;
  upload.kind = Upload::Kind::segmented;
  uint8_t toggle = 0;
  for (std::size_t at = 0; at < delivered.size(); at += kFrameBytes) {
    const auto frame = delivered.subspan(at, std::min(kFrameBytes, delivered.size() - at));
    const uint8_t specifier = frame[0];
    const std::size_t unused = (specifier >> 1) & 0x07u;
    const std::size_t end = std::min(kFrameBytes - unused, frame.size());
    if (end > 1)
      upload.value.insert(upload.value.end(), frame.begin() + 1,
                          frame.begin() + static_cast<std::ptrdiff_t>(end));
    if (((specifier >> 4) & 1u) != toggle) upload.toggle_ok = false;
    toggle ^= 1u;
    ++upload.segments;
    upload.last_segment = (specifier & 0x01) != 0;
  }
  return upload;
}

}  // namespace detail

/// The abort code of an abort frame (bytes 4 to 7, low byte first), or 0 when it is none.
inline uint32_t abort_code(std::span<const uint8_t> frame) noexcept {
  if (frame.size() < kFrameBytes || frame[0] != kAbortSpecifier) return 0;
  return detail::little_endian32(frame.subspan(4));
}

/// Decodes what an SDO read delivered: one reply frame, or segment frames back to back.
inline Upload decode_upload(std::span<const uint8_t> delivered) {
  Upload upload;
  if (delivered.empty()) return upload;
  const uint8_t specifier = delivered[0];
  if (specifier == kAbortSpecifier && delivered.size() >= kFrameBytes) {
    upload.kind = Upload::Kind::abort;
    upload.abort_code = abort_code(delivered);
  } else if ((specifier & 0xE0) == 0x40 && delivered.size() >= 4) {
    upload = detail::expedited(delivered.first(std::min(kFrameBytes, delivered.size())));
  } else if ((specifier & 0xE0) == 0x00) {
    upload = detail::segmented(delivered);
  } else {
    upload.value.assign(delivered.begin(), delivered.end());
  }
  return upload;
}

/**@}*/

/// @name Values
/**@{*/

/// Types read and written as typed values: integers of 8 to 64 bits, float and double, least
/// significant byte first on the bus.
template <typename T>
concept SdoValue = (std::integral<T> && !std::same_as<T, bool>) || std::same_as<T, float> ||
                   std::same_as<T, double>;

/// An entry of an object dictionary: its index and subindex, and the value of its bytes, as
/// tarnix::od::Entry of tarnix_od.hpp has them. Node::read and Node::write take one, so that
/// `node.read(dict["Producer heartbeat time"])` reads the value typed by the file.
template <typename E>
concept DictionaryEntry = requires(const E &entry, std::span<const uint8_t> bytes) {
  { entry.index } -> std::convertible_to<uint16_t>;
  { entry.subindex } -> std::convertible_to<uint8_t>;
  entry.decode(bytes);
};

/// Up to N bytes held in place: the data of an event or of a remote PDO.
template <std::size_t N>
class FixedBytes {
 public:
  constexpr FixedBytes() noexcept = default;
  /// Keeps the first N bytes at most.
  constexpr FixedBytes(std::span<const uint8_t> bytes) noexcept : size_(std::min(bytes.size(), N)) {
    std::copy_n(bytes.begin(), size_, bytes_.begin());
  }
  constexpr FixedBytes(std::initializer_list<uint8_t> bytes) noexcept
      : FixedBytes(std::span<const uint8_t>(bytes.begin(), bytes.size())) {}

  constexpr const uint8_t *data() const noexcept { return bytes_.data(); }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const uint8_t *begin() const noexcept { return bytes_.data(); }
  constexpr const uint8_t *end() const noexcept { return bytes_.data() + size_; }
  constexpr uint8_t operator[](std::size_t k) const noexcept { return bytes_[k]; }
  constexpr operator std::span<const uint8_t>() const noexcept { return {data(), size_}; }

  friend constexpr bool operator==(const FixedBytes &a, const FixedBytes &b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<uint8_t, N> bytes_{};
  std::size_t size_ = 0;
};

namespace detail {

template <std::size_t Size>
using UnsignedOf = std::conditional_t<
    Size == 1, uint8_t,
    std::conditional_t<Size == 2, uint16_t, std::conditional_t<Size == 4, uint32_t, uint64_t>>>;

/// The bytes of a value, least significant first.
template <SdoValue T>
constexpr std::array<uint8_t, sizeof(T)> to_little_endian(T value) noexcept {
  const auto raw = std::bit_cast<UnsignedOf<sizeof(T)>>(value);
  std::array<uint8_t, sizeof(T)> bytes{};
  for (std::size_t k = 0; k < sizeof(T); ++k)
    bytes[k] = static_cast<uint8_t>(raw >> (8 * k));
  return bytes;
}

/// A value from exactly sizeof(T) bytes, least significant first.
template <SdoValue T>
constexpr T from_little_endian(std::span<const uint8_t> bytes) noexcept {
  using U = UnsignedOf<sizeof(T)>;
  U raw = 0;
  for (std::size_t k = 0; k < sizeof(T); ++k)
    raw = static_cast<U>(raw | static_cast<U>(static_cast<U>(bytes[k]) << (8 * k)));
  return std::bit_cast<T>(raw);
}

}  // namespace detail

/**@}*/

/// @name Network management, PDOs, events and lists
/**@{*/

/// NMT command specifiers Tarnix_ChangeState takes.
enum class NmtCommand : uint8_t {
  start = 1,
  stop = 2,
  pre_operational = 128,
  reset_node = 129,
  reset_communication = 130,
};

/// A node's NMT state as the module reports it (bit 7 cleared); other values may come.
enum class NmtState : uint8_t {
  boot_up = 0x00,
  stopped = 0x04,
  operational = 0x05,
  pre_operational = 0x7F,
};

/// A PDO the node receives (the module sends it) or transmits (the module receives it).
enum class PdoDirection : uint8_t { receive = 0, transmit = 1 };

/// Kinds of the module's COB-ID list; other values may come.
enum class CobIdKind : uint8_t { received_pdo = 0, sent_pdo = 1, sync = 2, emergency = 3 };

struct SdoPollingEntry {
  uint16_t index = 0;
  uint8_t subindex = 0;
  bool operator==(const SdoPollingEntry &) const = default;
};

struct CobIdEntry {
  CobIdKind kind = CobIdKind::received_pdo;
  uint16_t cob_id = 0;
  bool operator==(const CobIdEntry &) const = default;
};

/// A PDO the module forwarded.
struct PdoEvent {
  uint16_t cob_id = 0;
  FixedBytes<kEventBytes> data;
  bool operator==(const PdoEvent &) const = default;
};

/// An SDO frame of a node the module forwarded unasked (an SDO polling entry's answer).
struct SdoEvent {
  uint8_t node = 0;
  uint16_t cob_id = 0;  ///< 0x580 + node
  FixedBytes<kEventBytes> frame;
  bool operator==(const SdoEvent &) const = default;
};

/// A node's emergency; bytes the message did not carry count as 0.
struct Emergency {
  uint8_t node = 0;
  uint16_t cob_id = 0;
  uint16_t code = 0;           ///< bytes 0 and 1, low byte first
  uint8_t error_register = 0;  ///< byte 2
  FixedBytes<kEventBytes - 3> manufacturer;
  bool operator==(const Emergency &) const = default;
};

/// An event of the module itself: its number (0 to 272) and the node it names.
struct ModuleEvent {
  int number = 0;
  uint8_t node = 0;
  bool operator==(const ModuleEvent &) const = default;
};

using Event = std::variant<PdoEvent, SdoEvent, Emergency, ModuleEvent>;

namespace detail {

/// The mutex every call of the process takes around its C call.
TARNIX_HPP_ONE_COPY inline std::mutex &call_mutex() noexcept {
  static std::mutex instance;
  return instance;
}

/// Runs one C call under the mutex, as it is: the link's own calls (configure, shutdown).
template <typename Call>
auto locked(Call &&call) {
  const std::lock_guard<std::mutex> lock(call_mutex());
  return call();
}

/// The module's error line 03, link not configured; its event 02, boot-up.
inline constexpr int kLinkNotConfigured = 3;
inline constexpr int kModuleBootUp = 2;

/// With the mutex held, after a sign that the module may have reset: `probe` first asks the
/// module whether it is configured with one command whose result cannot mean anything else
/// (a PDO polling list read: a list message, RES_TIMEOUT or an error line), and only an 03
/// counts; then the link is configured again. Calls the C interface directly, never back
/// through command(), so recovery cannot recur; a reset is counted once, when the reconfigure
/// succeeds.
inline ModuleReset recover(bool probe) noexcept {
  if (probe) {
    std::array<uint16_t, TARNIX_PDO_POLL_LIST_ROOM> cob_ids{};
    if (Tarnix_GetPDOPollingList(cob_ids.data()) != kLinkNotConfigured) return ModuleReset::none;
  }
  if (Tarnix_Reconfigure() != RES_OK) return ModuleReset::not_reconfigured;
  reset_count().fetch_add(1, std::memory_order_acq_rel);
  return ModuleReset::reconfigured;
}

/// Output values the C calls never write, so an output that keeps one was not written.
inline constexpr uint8_t kUnwrittenState = 0xFF;     // states are 0 to 127
inline constexpr uint8_t kUnwrittenLength = 0xFF;    // replies 16, events 8, remote PDOs 16 at most
inline constexpr uint16_t kUnwrittenCobId = 0xFFFF;  // list COB-IDs are 0x10EF at most
inline constexpr uint16_t kUnwrittenIndex = 0xFFFF;
inline constexpr uint8_t kUnwrittenSubindex = 0xFF;

/// A PDO names no node; a module event no COB-ID.
inline constexpr uint8_t kPdoNode = 255;
inline constexpr uint16_t kModuleEventCobId = 0xFFF;

/// Why an operation failed, and the abort code when a node aborted.
struct Failure {
  std::error_code code;
  const char *why = nullptr;  ///< what the interface saw, beyond the code
  bool aborted = false;
  uint32_t abort_code = 0;
  ModuleReset reset = ModuleReset::none;

  explicit operator bool() const noexcept { return static_cast<bool>(code); }

  /// Throws SdoAbort for an abort with its code, else Error; `what` names the call.
  [[noreturn]] void raise(std::string what) const {
    if (why != nullptr) what += std::string(": ") + why;
    if (aborted) throw SdoAbort(abort_code, what);
    throw Error(code, what, reset);
  }
};

inline Failure failure(errc value, const char *why = nullptr) noexcept {
  return {make_error_code(value), why};
}

inline Failure abort_failure(uint32_t code) noexcept {
  return {make_error_code(errc::sdo_abort), nullptr, true, code};
}

/// A C result: 0 succeeds, a RES_ code the call returns for these arguments counts as that
/// code, anything else is a module error number.
inline Failure result(int value, std::initializer_list<int> library_codes) noexcept {
  if (value == RES_OK) return {};
  if (std::find(library_codes.begin(), library_codes.end(), value) != library_codes.end())
    return {std::error_code(value, category())};
  return {module_error(value)};
}

/// A C call's result and what it means.
struct Outcome {
  int value = RES_OK;
  Failure failure;
};

/// Runs one command of an export under the mutex, and what its result means (as result()
/// reads it). A result 3 is the module's error 03 where the export never returns
/// RES_DATA_LENGTH for these arguments; where it may (`library_codes` holds it: the SDO and
/// profile reads, the COB-ID changes), a probe tells the two apart. A module's 03 has the link
/// configured again before the mutex is let go, and the failure says so.
template <typename Call>
Outcome command(std::initializer_list<int> library_codes, Call &&call) noexcept {
  const std::lock_guard<std::mutex> lock(call_mutex());
  Outcome outcome;
  outcome.value = call();
  ModuleReset reset = ModuleReset::none;
  if (outcome.value == kLinkNotConfigured) {
    const bool ambiguous = std::find(library_codes.begin(), library_codes.end(), RES_DATA_LENGTH) !=
                           library_codes.end();
    reset = recover(ambiguous);
  }
  if (reset != ModuleReset::none) {
    outcome.failure.code = module_error(kLinkNotConfigured);
    outcome.failure.why = module_reset_text(reset).data();
    outcome.failure.reset = reset;
  } else {
    outcome.failure = result(outcome.value, library_codes);
  }
  return outcome;
}

/// Runs a step that builds containers; out of memory becomes an error code.
template <typename Step>
Failure allocating(Step &&step) noexcept {
  try {
    return step();
  } catch (const std::bad_alloc &) {
    return {std::make_error_code(std::errc::not_enough_memory)};
  }
}

/// Bytes 1 to 3 of a frame name the entry, index low byte first.
inline bool frame_names(std::span<const uint8_t> frame, uint16_t index, uint8_t subindex) noexcept {
  return frame.size() >= 4 && frame[1] == (index & 0xFFu) && frame[2] == (index >> 8) &&
         frame[3] == subindex;
}

/// The value of an upload, or why there is none.
inline Failure upload_value(const Upload &upload) noexcept {
  switch (upload.kind) {
    case Upload::Kind::abort:
      return abort_failure(upload.abort_code);
    case Upload::Kind::segmented:
      if (!upload.last_segment)
        return failure(errc::timeout, "the segmented upload stopped before its last segment");
      if (!upload.toggle_ok)
        return failure(errc::unusable_reply, "the segments' toggle bit did not alternate");
      return {};
    case Upload::Kind::expedited:
      return {};
    case Upload::Kind::initiated:
      return failure(errc::unusable_reply, "only the initiate frame of a segmented upload came");
    default:
      return failure(errc::unusable_reply, "the node's answer is no upload");
  }
}

inline std::string entry_text(uint16_t index, uint8_t subindex) {
  return detail::hex(index, 4) + ":" + detail::hex(subindex, 2).substr(2);
}

}  // namespace detail

/**@}*/

/// A node on the module's bus, by its ID (0 addresses every node where the module allows it).
/// A light handle: it holds the ID only and may be copied freely.
class Node {
 public:
  /// Throws Error(errc::node_id) for an ID above 127.
  explicit Node(uint8_t id) : id_(id) {
    if (id > kMaxNodeId) throw Error(make_error_code(errc::node_id), "node " + std::to_string(id));
  }

  uint8_t id() const noexcept { return id_; }

  /// @name Network management
  /**@{*/

  /// Adds the node to the module's node list (Tarnix_AddNode; waits up to about 2 s).
  void add() const { check(add_node(), "add"); }
  void add(std::error_code &ec) const noexcept { ec = add_node().code; }

  /// Removes the node from the module's node list (Tarnix_RemoveNode).
  void remove() const { check(remove_node(), "remove"); }
  void remove(std::error_code &ec) const noexcept { ec = remove_node().code; }

  /// Sends an NMT command (Tarnix_ChangeState); node 0 sends it to all nodes, and a reset of
  /// all nodes returns a second after the module acknowledged it.
  void set_state(NmtCommand command) const { check(change_state(command), "NMT command"); }
  void set_state(NmtCommand command, std::error_code &ec) const noexcept {
    ec = change_state(command).code;
  }

  /// The NMT state the module reports for the node (Tarnix_GetState).
  NmtState state() const {
    NmtState state{};
    check(get_state(state), "state");
    return state;
  }
  NmtState state(std::error_code &ec) const noexcept {
    NmtState state{};
    ec = get_state(state).code;
    return state;
  }

  /// Sets up node guarding (Tarnix_Guarding): guard time and life time factor, passed on.
  void guard(uint16_t guard_time, uint8_t life_time_factor) const {
    check(guarding(guard_time, life_time_factor), "guarding");
  }
  void guard(uint16_t guard_time, uint8_t life_time_factor, std::error_code &ec) const noexcept {
    ec = guarding(guard_time, life_time_factor).code;
  }

  /**@}*/

  /// @name SDO transfers
  /**@{*/

  /// The entry's value as T: the upload must carry exactly sizeof(T) bytes.
  template <SdoValue T>
  T read(uint16_t index, uint8_t subindex) const {
    T value{};
    check(read_value(index, subindex, value), entry_call("read", index, subindex) + " as " +
                                                  std::to_string(sizeof(T)) +
                                                  (sizeof(T) == 1 ? " byte" : " bytes"));
    return value;
  }
  template <SdoValue T>
  T read(uint16_t index, uint8_t subindex, std::error_code &ec) const noexcept {
    T value{};
    ec = read_value(index, subindex, value).code;
    return value;
  }

  /// The entry's bytes, of an expedited or a segmented upload.
  std::vector<uint8_t> read_bytes(uint16_t index, uint8_t subindex) const {
    std::vector<uint8_t> bytes;
    check(read_into(index, subindex, bytes), entry_call("read", index, subindex));
    return bytes;
  }
  std::vector<uint8_t> read_bytes(uint16_t index, uint8_t subindex,
                                  std::error_code &ec) const noexcept {
    std::vector<uint8_t> bytes;
    ec = read_into(index, subindex, bytes).code;
    if (ec) bytes.clear();
    return bytes;
  }

  /// The entry's bytes as text, without the NULs that may pad a string entry.
  std::string read_string(uint16_t index, uint8_t subindex) const {
    std::string text;
    check(read_text(index, subindex, text), entry_call("read", index, subindex));
    return text;
  }
  std::string read_string(uint16_t index, uint8_t subindex, std::error_code &ec) const noexcept {
    std::string text;
    ec = read_text(index, subindex, text).code;
    if (ec) text.clear();
    return text;
  }

  /// What Tarnix_ReadSDO delivered, decoded: an abort is a kind of upload here, not an error.
  Upload upload(uint16_t index, uint8_t subindex) const {
    Upload decoded;
    check(upload_into(index, subindex, decoded), entry_call("read", index, subindex));
    return decoded;
  }
  Upload upload(uint16_t index, uint8_t subindex, std::error_code &ec) const noexcept {
    Upload decoded;
    ec = upload_into(index, subindex, decoded).code;
    if (ec) decoded = Upload{};
    return decoded;
  }

  /// Writes a value, least significant byte first.
  template <SdoValue T>
  void write(uint16_t index, uint8_t subindex, T value) const {
    const auto bytes = detail::to_little_endian(value);
    check(download(index, subindex, bytes), entry_call("write", index, subindex));
  }
  template <SdoValue T>
  void write(uint16_t index, uint8_t subindex, T value, std::error_code &ec) const noexcept {
    const auto bytes = detail::to_little_endian(value);
    ec = download(index, subindex, bytes).code;
  }

  /// The value of a dictionary entry, decoded by the entry (an od::Value for an od::Entry). The
  /// entry's decode throws when the bytes do not fit its type (od::ValueError); the form with
  /// a std::error_code gives errc::wrong_size then, and a value-initialised result.
  template <DictionaryEntry E>
  auto read(const E &entry) const {
    return entry.decode(read_bytes(entry.index, entry.subindex));
  }
  template <DictionaryEntry E>
  auto read(const E &entry, std::error_code &ec) const noexcept
      -> std::decay_t<decltype(entry.decode(std::span<const uint8_t>()))> {
    const std::vector<uint8_t> bytes = read_bytes(entry.index, entry.subindex, ec);
    if (ec) return {};
    try {
      return entry.decode(bytes);
    } catch (...) {
      ec = make_error_code(errc::wrong_size);
      return {};
    }
  }

  /// Writes a value to a dictionary entry, encoded by the entry, which checks its type and
  /// limits first and throws when it does not fit (od::ValueError): then nothing is sent. The
  /// form with a std::error_code gives errc::parameter then.
  template <DictionaryEntry E, typename V>
  requires requires(const E &entry, const V &value) {
    { entry.encode(value) } -> std::convertible_to<std::span<const uint8_t>>;
  }
  void write(const E &entry, const V &value) const {
    write_bytes(entry.index, entry.subindex, entry.encode(value));
  }
  template <DictionaryEntry E, typename V>
  requires requires(const E &entry, const V &value) {
    { entry.encode(value) } -> std::convertible_to<std::span<const uint8_t>>;
  }
  void write(const E &entry, const V &value, std::error_code &ec) const noexcept {
    std::vector<uint8_t> bytes;
    try {
      bytes = entry.encode(value);
    } catch (...) {
      ec = make_error_code(errc::parameter);
      return;
    }
    write_bytes(entry.index, entry.subindex, bytes, ec);
  }

  /// Writes up to 43 bytes in one download; more are refused (errc::parameter) before anything
  /// is sent.
  void write_bytes(uint16_t index, uint8_t subindex, std::span<const uint8_t> bytes) const {
    check(download(index, subindex, bytes), entry_call("write", index, subindex));
  }
  void write_bytes(uint16_t index, uint8_t subindex, std::span<const uint8_t> bytes,
                   std::error_code &ec) const noexcept {
    ec = download(index, subindex, bytes).code;
  }

  /// Has the module abort the SDO transfer of an entry (Tarnix_AbortSDO).
  void abort_sdo(uint16_t index, uint8_t subindex) const {
    check(abort_transfer(index, subindex), entry_call("abort", index, subindex));
  }
  void abort_sdo(uint16_t index, uint8_t subindex, std::error_code &ec) const noexcept {
    ec = abort_transfer(index, subindex).code;
  }

  /**@}*/

  /// @name PDO services
  /**@{*/

  /// Installs a PDO (Tarnix_InstallPDO): entry 0 takes the node's mapping, 1 to 8 makes
  /// `mapping` (a CiA 301 mapping entry: index, subindex, bit length) entry and count. Waits its
  /// whole budget, a few seconds; an abort of the node is errc::pdo_abort.
  void install_pdo(uint16_t cob_id, PdoDirection direction, uint8_t entry, uint32_t mapping) const {
    check(install(cob_id, direction, entry, mapping), "install PDO " + detail::hex(cob_id, 3));
  }
  void install_pdo(uint16_t cob_id, PdoDirection direction, uint8_t entry, uint32_t mapping,
                   std::error_code &ec) const noexcept {
    ec = install(cob_id, direction, entry, mapping).code;
  }

  /// Takes an installed PDO down (Tarnix_RemovePDO); `keep` 0 removes it, k keeps mapping
  /// entries 1 to k - 1.
  void remove_pdo(uint16_t cob_id, PdoDirection direction, uint8_t keep) const {
    check(remove_installed(cob_id, direction, keep), "remove PDO " + detail::hex(cob_id, 3));
  }
  void remove_pdo(uint16_t cob_id, PdoDirection direction, uint8_t keep,
                  std::error_code &ec) const noexcept {
    ec = remove_installed(cob_id, direction, keep).code;
  }

  /// Whether the module forwards an installed PDO as events (Tarnix_SetPDOResponse).
  void set_pdo_response(uint16_t cob_id, bool forward) const {
    check(response(cob_id, forward), "PDO response " + detail::hex(cob_id, 3));
  }
  void set_pdo_response(uint16_t cob_id, bool forward, std::error_code &ec) const noexcept {
    ec = response(cob_id, forward).code;
  }

  /// The transmission type of the node's PDO (Tarnix_PDOTxType).
  void set_pdo_tx_type(uint16_t cob_id, uint8_t type) const {
    check(tx_type(cob_id, type), "PDO transmission type " + detail::hex(cob_id, 3));
  }
  void set_pdo_tx_type(uint16_t cob_id, uint8_t type, std::error_code &ec) const noexcept {
    ec = tx_type(cob_id, type).code;
  }

  /**@}*/

  /// @name CiA 401 I/O and identifiers
  /// Channel n is subindex n + 1. A refused read is errc::io_abort and a refused write
  /// errc::sdo_abort, both without the abort code, which these C calls do not hand over.
  /**@{*/

  /// Eight digital inputs, object 0x6000 (Tarnix_ReadDI).
  uint8_t read_di(uint8_t channel) const {
    uint8_t value = 0;
    check(digital_in(channel, value), "read DI " + std::to_string(channel));
    return value;
  }
  uint8_t read_di(uint8_t channel, std::error_code &ec) const noexcept {
    uint8_t value = 0;
    ec = digital_in(channel, value).code;
    return value;
  }

  /// Eight digital outputs, object 0x6200 (Tarnix_WriteDO).
  void write_do(uint8_t channel, uint8_t value) const {
    check(digital_out(channel, value), "write DO " + std::to_string(channel));
  }
  void write_do(uint8_t channel, uint8_t value, std::error_code &ec) const noexcept {
    ec = digital_out(channel, value).code;
  }

  /// A 16-bit analogue input, object 0x6401 (Tarnix_ReadAI).
  int16_t read_ai(uint8_t channel) const {
    int16_t value = 0;
    check(analogue_in(channel, value), "read AI " + std::to_string(channel));
    return value;
  }
  int16_t read_ai(uint8_t channel, std::error_code &ec) const noexcept {
    int16_t value = 0;
    ec = analogue_in(channel, value).code;
    return value;
  }

  /// A 16-bit analogue output, object 0x6411 (Tarnix_WriteAO).
  void write_ao(uint8_t channel, int16_t value) const {
    check(analogue_out(channel, value), "write AO " + std::to_string(channel));
  }
  void write_ao(uint8_t channel, int16_t value, std::error_code &ec) const noexcept {
    ec = analogue_out(channel, value).code;
  }

  /// The node's SYNC COB-ID, object 0x1005, written and read back (Tarnix_ChaneSYNCID).
  void set_sync_cob_id(uint16_t cob_id) const {
    check(change_sync(cob_id), "SYNC COB-ID " + detail::hex(cob_id, 3));
  }
  void set_sync_cob_id(uint16_t cob_id, std::error_code &ec) const noexcept {
    ec = change_sync(cob_id).code;
  }

  /// The node's EMCY COB-ID, object 0x1014, written invalid, then valid, and read back
  /// (Tarnix_ChaneEMCYID).
  void set_emcy_cob_id(uint16_t cob_id) const {
    check(change_emcy(cob_id), "EMCY COB-ID " + detail::hex(cob_id, 3));
  }
  void set_emcy_cob_id(uint16_t cob_id, std::error_code &ec) const noexcept {
    ec = change_emcy(cob_id).code;
  }

  /**@}*/

  /// @name SDO polling list
  /**@{*/

  /// Has the module poll an entry every `period` (Tarnix_SetSDOPolling); `mode` 0 forwards
  /// every answer, others only answers that changed.
  void add_sdo_polling(uint16_t index, uint8_t subindex, uint16_t period, uint8_t mode) const {
    check(set_polling(index, subindex, period, mode), entry_call("poll", index, subindex));
  }
  void add_sdo_polling(uint16_t index, uint8_t subindex, uint16_t period, uint8_t mode,
                       std::error_code &ec) const noexcept {
    ec = set_polling(index, subindex, period, mode).code;
  }

  /// Deletes a polling entry (Tarnix_DelSDOPolling).
  void remove_sdo_polling(uint16_t index, uint8_t subindex) const {
    check(delete_polling(index, subindex), entry_call("stop polling", index, subindex));
  }
  void remove_sdo_polling(uint16_t index, uint8_t subindex, std::error_code &ec) const noexcept {
    ec = delete_polling(index, subindex).code;
  }

  /// The node's entries of the SDO polling list, at most 16 (Tarnix_GetSDOPollingList). A last
  /// entry 0xFFFF:FF cannot be told from no entry and is not listed.
  std::vector<SdoPollingEntry> sdo_polling_list() const {
    std::vector<SdoPollingEntry> entries;
    check(polling_list(entries), "SDO polling list");
    return entries;
  }
  std::vector<SdoPollingEntry> sdo_polling_list(std::error_code &ec) const noexcept {
    std::vector<SdoPollingEntry> entries;
    ec = polling_list(entries).code;
    if (ec) entries.clear();
    return entries;
  }

  /**@}*/

 private:
  std::string entry_call(const char *verb, uint16_t index, uint8_t subindex) const {
    return std::string(verb) + " " + detail::entry_text(index, subindex);
  }

  void check(const detail::Failure &failed, const std::string &call) const {
    if (failed) failed.raise("node " + std::to_string(id_) + ": " + call);
  }

  detail::Failure add_node() const noexcept {
    return detail::command({RES_TIMEOUT}, [&] { return Tarnix_AddNode(id_); }).failure;
  }

  detail::Failure remove_node() const noexcept {
    return detail::command({RES_TIMEOUT}, [&] { return Tarnix_RemoveNode(id_); }).failure;
  }

  detail::Failure change_state(NmtCommand command) const noexcept {
    const detail::Outcome value = detail::command({RES_PARAMETER, RES_TIMEOUT}, [&] {
      return Tarnix_ChangeState(id_, static_cast<uint8_t>(command));
    });
    return value.failure;
  }

  detail::Failure get_state(NmtState &state) const noexcept {
    uint8_t reported = detail::kUnwrittenState;
    const detail::Outcome value =
        detail::command({RES_TIMEOUT}, [&] { return Tarnix_GetState(id_, &reported); });
    if (const detail::Failure failed = value.failure) return failed;
    if (reported == detail::kUnwrittenState) return detail::failure(errc::nothing_delivered);
    state = static_cast<NmtState>(reported);
    return {};
  }

  detail::Failure guarding(uint16_t guard_time, uint8_t factor) const noexcept {
    const detail::Outcome value =
        detail::command({RES_TIMEOUT}, [&] { return Tarnix_Guarding(id_, guard_time, factor); });
    return value.failure;
  }

  /// What Tarnix_ReadSDO delivered, decoded.
  detail::Failure upload_into(uint16_t index, uint8_t subindex, Upload &decoded) const noexcept {
    uint8_t length = 0;
    std::array<uint8_t, kUploadRoom> data;
    const detail::Outcome value = detail::command({RES_DATA_LENGTH, RES_TIMEOUT}, [&] {
      return Tarnix_ReadSDO(id_, index, subindex, &length, data.data());
    });
    if (const detail::Failure failed = value.failure) return failed;
    // Nothing delivered leaves the length 0, as does an empty segment run.
    if (length == 0) return detail::failure(errc::nothing_delivered);
    return detail::allocating([&]() -> detail::Failure {
      decoded = decode_upload(std::span<const uint8_t>(data.data(), length));
      return {};
    });
  }

  detail::Failure read_into(uint16_t index, uint8_t subindex,
                            std::vector<uint8_t> &bytes) const noexcept {
    Upload decoded;
    if (const detail::Failure failed = upload_into(index, subindex, decoded)) return failed;
    if (const detail::Failure failed = detail::upload_value(decoded)) return failed;
    bytes = std::move(decoded.value);
    return {};
  }

  template <SdoValue T>
  detail::Failure read_value(uint16_t index, uint8_t subindex, T &value) const noexcept {
    std::vector<uint8_t> bytes;
    if (const detail::Failure failed = read_into(index, subindex, bytes)) return failed;
    if (bytes.size() != sizeof(T)) return detail::failure(errc::wrong_size);
    value = detail::from_little_endian<T>(bytes);
    return {};
  }

  detail::Failure read_text(uint16_t index, uint8_t subindex, std::string &text) const noexcept {
    std::vector<uint8_t> bytes;
    if (const detail::Failure failed = read_into(index, subindex, bytes)) return failed;
    auto end = bytes.end();
    while (end != bytes.begin() && *(end - 1) == 0)
      --end;
    return detail::allocating([&]() -> detail::Failure {
      text.assign(bytes.begin(), end);
      return {};
    });
  }

  detail::Failure download(uint16_t index, uint8_t subindex,
                           std::span<const uint8_t> bytes) const noexcept {
    if (bytes.size() > kDownloadLimit)
      return detail::failure(errc::parameter, "more than 43 bytes for one download");
    uint8_t reply_length = detail::kUnwrittenLength;
    std::array<uint8_t, kReplyRoom> reply{};
    const detail::Outcome value = detail::command({RES_TIMEOUT}, [&] {
      return Tarnix_WriteSDO(id_, index, subindex, static_cast<uint8_t>(bytes.size()), bytes.data(),
                             &reply_length, reply.data());
    });
    const std::span<const uint8_t> frame(reply.data(),
                                         reply_length <= kReplyRoom ? reply_length : 0);
    if (value.value == RES_SDO_ABORT) return detail::abort_failure(abort_code(frame));
    if (const detail::Failure failed = value.failure) return failed;
    // A frame of the node that names another entry may be there while no confirmation came.
    if (!detail::frame_names(frame, index, subindex))
      return detail::failure(errc::nothing_delivered);
    return {};
  }

  detail::Failure abort_transfer(uint16_t index, uint8_t subindex) const noexcept {
    const detail::Outcome value =
        detail::command({RES_TIMEOUT}, [&] { return Tarnix_AbortSDO(id_, index, subindex); });
    return value.failure;
  }

  detail::Failure install(uint16_t cob_id, PdoDirection direction, uint8_t entry,
                          uint32_t mapping) const noexcept {
    static_assert(sizeof mapping == kMappingBytes);
    const auto bytes = detail::to_little_endian(mapping);
    const detail::Outcome value = detail::command({RES_PARAMETER, RES_PDO_ABORT, RES_TIMEOUT}, [&] {
      return Tarnix_InstallPDO(id_, cob_id, static_cast<uint8_t>(direction), entry, bytes.data());
    });
    return value.failure;
  }

  detail::Failure remove_installed(uint16_t cob_id, PdoDirection direction,
                                   uint8_t keep) const noexcept {
    const detail::Outcome value = detail::command({RES_PARAMETER, RES_TIMEOUT}, [&] {
      return Tarnix_RemovePDO(id_, cob_id, static_cast<uint8_t>(direction), keep);
    });
    return value.failure;
  }

  detail::Failure response(uint16_t cob_id, bool forward) const noexcept {
    const detail::Outcome value = detail::command({RES_TIMEOUT}, [&] {
      return Tarnix_SetPDOResponse(id_, cob_id, static_cast<uint8_t>(forward ? 1 : 0));
    });
    return value.failure;
  }

  detail::Failure tx_type(uint16_t cob_id, uint8_t type) const noexcept {
    const detail::Outcome value =
        detail::command({RES_TIMEOUT}, [&] { return Tarnix_PDOTxType(id_, cob_id, type); });
    return value.failure;
  }

  detail::Failure digital_in(uint8_t channel, uint8_t &out) const noexcept {
    uint8_t value = 0;
    const detail::Outcome result =
        detail::command({RES_IO_ABORT, RES_DATA_LENGTH, RES_TIMEOUT},
                        [&] { return Tarnix_ReadDI(id_, channel, &value); });
    if (const detail::Failure failed = result.failure) return failed;
    out = value;
    return {};
  }

  detail::Failure digital_out(uint8_t channel, uint8_t value) const noexcept {
    const detail::Outcome result = detail::command(
        {RES_SDO_ABORT, RES_TIMEOUT}, [&] { return Tarnix_WriteDO(id_, channel, value); });
    return result.failure;
  }

  detail::Failure analogue_in(uint8_t channel, int16_t &out) const noexcept {
    int16_t value = 0;
    const detail::Outcome result =
        detail::command({RES_IO_ABORT, RES_DATA_LENGTH, RES_TIMEOUT},
                        [&] { return Tarnix_ReadAI(id_, channel, &value); });
    if (const detail::Failure failed = result.failure) return failed;
    out = value;
    return {};
  }

  detail::Failure analogue_out(uint8_t channel, int16_t value) const noexcept {
    const detail::Outcome result = detail::command(
        {RES_SDO_ABORT, RES_TIMEOUT}, [&] { return Tarnix_WriteAO(id_, channel, value); });
    return result.failure;
  }

  detail::Failure change_sync(uint16_t cob_id) const noexcept {
    const detail::Outcome value = detail::command({RES_SDO_ABORT, RES_DATA_LENGTH, RES_TIMEOUT},
                                                  [&] { return Tarnix_ChaneSYNCID(id_, cob_id); });
    return value.failure;
  }

  detail::Failure change_emcy(uint16_t cob_id) const noexcept {
    const detail::Outcome value = detail::command({RES_SDO_ABORT, RES_DATA_LENGTH, RES_TIMEOUT},
                                                  [&] { return Tarnix_ChaneEMCYID(id_, cob_id); });
    return value.failure;
  }

  detail::Failure set_polling(uint16_t index, uint8_t subindex, uint16_t period,
                              uint8_t mode) const noexcept {
    const detail::Outcome value = detail::command(
        {RES_TIMEOUT}, [&] { return Tarnix_SetSDOPolling(id_, index, subindex, period, mode); });
    return value.failure;
  }

  detail::Failure delete_polling(uint16_t index, uint8_t subindex) const noexcept {
    const detail::Outcome value =
        detail::command({RES_TIMEOUT}, [&] { return Tarnix_DelSDOPolling(id_, index, subindex); });
    return value.failure;
  }

  detail::Failure polling_list(std::vector<SdoPollingEntry> &entries) const noexcept {
    std::array<uint16_t, kSdoListRoom> indexes;
    std::array<uint8_t, kSdoListRoom> subindexes;
    indexes.fill(detail::kUnwrittenIndex);
    subindexes.fill(detail::kUnwrittenSubindex);
    const detail::Outcome value = detail::command({RES_TIMEOUT}, [&] {
      return Tarnix_GetSDOPollingList(id_, indexes.data(), subindexes.data());
    });
    if (const detail::Failure failed = value.failure) return failed;
    // Entries are written from the first on; every value is possible, so the list ends after
    // the last element that does not hold both marks.
    std::size_t count = kSdoListRoom;
    while (count > 0 && indexes[count - 1] == detail::kUnwrittenIndex &&
           subindexes[count - 1] == detail::kUnwrittenSubindex)
      --count;
    return detail::allocating([&]() -> detail::Failure {
      for (std::size_t k = 0; k < count; ++k)
        entries.push_back({indexes[k], subindexes[k]});
      return {};
    });
  }

  uint8_t id_;
};

/// The link to the module, as std::fstream owns its file: made by configuring it
/// (Tarnix_Configure), shut down (Tarnix_ShutdownMaster) when it goes. Movable, not copyable.
class Link {
 public:
  /// Configures the link with a CAN bit-rate index, 0 to 7. When the module answers with an
  /// error line the port stays held, so the link is shut down again before the Error is thrown.
  explicit Link(uint8_t bitrate_index) {
    if (const detail::Failure failed = configure(bitrate_index))
      failed.raise("configure " + std::to_string(bitrate_index));
    held_ = true;
  }

  /// Opens a link without throwing: empty, with the reason in ec, when it could not.
  static std::optional<Link> open(uint8_t bitrate_index, std::error_code &ec) noexcept {
    ec = configure(bitrate_index).code;
    if (ec) return std::nullopt;
    return Link(Held{});
  }

  Link(Link &&other) noexcept : held_(std::exchange(other.held_, false)) {}
  Link &operator=(Link &&other) noexcept {
    if (this != &other) {
      release();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;
  ~Link() { release(); }

  /// True while the link holds a configure that no shutdown has balanced yet.
  bool is_open() const noexcept { return held_; }

  /// Shuts the link down; a failed shutdown keeps it held, and the destructor tries again. A
  /// link that holds nothing sends nothing.
  void shutdown() {
    if (const detail::Failure failed = shut_down()) failed.raise("shutdown");
  }
  void shutdown(std::error_code &ec) noexcept { ec = shut_down().code; }

  /// A node by its ID; Error(errc::node_id) above 127.
  Node node(uint8_t id) const { return Node(id); }
  std::optional<Node> node(uint8_t id, std::error_code &ec) const noexcept {
    if (id > kMaxNodeId) {
      ec = errc::node_id;
      return std::nullopt;
    }
    ec.clear();
    return Node(id);
  }

  /// Has the module scan the network (Tarnix_ScanNodeList): the nodes found join its node list.
  void scan() { check(scan_network(), "scan"); }
  void scan(std::error_code &ec) noexcept { ec = scan_network().code; }

  /// Has the module send one SYNC on a COB-ID now (Tarnix_SendSYNC without a period).
  void send_sync(uint16_t cob_id) { check(sync(cob_id, 0, 0), "SYNC " + detail::hex(cob_id, 3)); }
  void send_sync(uint16_t cob_id, std::error_code &ec) noexcept { ec = sync(cob_id, 0, 0).code; }

  /// Has the module send SYNC every `period`, in the module's unit (0 stops it).
  void produce_sync(uint16_t cob_id, uint16_t period) {
    check(sync(cob_id, 1, period), "SYNC " + detail::hex(cob_id, 3));
  }
  void produce_sync(uint16_t cob_id, uint16_t period, std::error_code &ec) noexcept {
    ec = sync(cob_id, 1, period).code;
  }

  /// Sends a PDO of 1 to 8 bytes (Tarnix_WritePDO); other sizes are refused
  /// (errc::data_length) before anything is sent.
  void write_pdo(uint16_t cob_id, uint8_t digit_value, std::span<const uint8_t> data) {
    check(send_pdo(cob_id, digit_value, data), "write PDO " + detail::hex(cob_id, 3));
  }
  void write_pdo(uint16_t cob_id, uint8_t digit_value, std::span<const uint8_t> data,
                 std::error_code &ec) noexcept {
    ec = send_pdo(cob_id, digit_value, data).code;
  }

  /// Requests a PDO and returns the data of its answer (Tarnix_RemotePDO).
  FixedBytes<kRemotePdoRoom> remote_pdo(uint16_t cob_id) {
    FixedBytes<kRemotePdoRoom> data;
    check(request_pdo(cob_id, data), "remote PDO " + detail::hex(cob_id, 3));
    return data;
  }
  FixedBytes<kRemotePdoRoom> remote_pdo(uint16_t cob_id, std::error_code &ec) noexcept {
    FixedBytes<kRemotePdoRoom> data;
    ec = request_pdo(cob_id, data).code;
    return data;
  }

  /// Takes the oldest event the module forwarded, if any (Tarnix_MsgResponse): never sends or
  /// waits for the module, only for the call of another thread. A module event is told by
  /// COB-ID 0xFFF and no data, so an emergency or PDO on COB-ID 0xFFF without data reads as one.
  std::optional<Event> next_event() {
    std::optional<Event> event;
    check(take_event(event), "next event");
    return event;
  }
  std::optional<Event> next_event(std::error_code &ec) noexcept {
    std::optional<Event> event;
    ec = take_event(event).code;
    return event;
  }

  /// @name PDO polling list, COB-ID list and EEPROM
  /**@{*/

  /// Has the module request a PDO every `period` (Tarnix_SetPDOPolling); `mode` 0 forwards
  /// every answer, others only answers that changed.
  void add_pdo_polling(uint16_t cob_id, uint16_t period, uint8_t mode) {
    check(set_polling(cob_id, period, mode), "poll PDO " + detail::hex(cob_id, 3));
  }
  void add_pdo_polling(uint16_t cob_id, uint16_t period, uint8_t mode,
                       std::error_code &ec) noexcept {
    ec = set_polling(cob_id, period, mode).code;
  }

  /// Deletes a PDO polling entry (Tarnix_DelPDOPolling).
  void remove_pdo_polling(uint16_t cob_id) {
    check(delete_polling(cob_id), "stop polling PDO " + detail::hex(cob_id, 3));
  }
  void remove_pdo_polling(uint16_t cob_id, std::error_code &ec) noexcept {
    ec = delete_polling(cob_id).code;
  }

  /// The COB-IDs of the PDO polling list, at most 33 (Tarnix_GetPDOPollingList).
  std::vector<uint16_t> pdo_polling_list() {
    std::vector<uint16_t> cob_ids;
    check(pdo_list(cob_ids), "PDO polling list");
    return cob_ids;
  }
  std::vector<uint16_t> pdo_polling_list(std::error_code &ec) noexcept {
    std::vector<uint16_t> cob_ids;
    ec = pdo_list(cob_ids).code;
    if (ec) cob_ids.clear();
    return cob_ids;
  }

  /// The module's COB-IDs, at most 25 (Tarnix_GetTotalCobIdList): `list` 0 for all of them,
  /// else those of that node.
  std::vector<CobIdEntry> cob_id_list(uint8_t list) {
    std::vector<CobIdEntry> entries;
    check(cob_ids(list, entries), "COB-ID list " + std::to_string(list));
    return entries;
  }
  std::vector<CobIdEntry> cob_id_list(uint8_t list, std::error_code &ec) noexcept {
    std::vector<CobIdEntry> entries;
    ec = cob_ids(list, entries).code;
    if (ec) entries.clear();
    return entries;
  }

  /// Stores both polling lists in the module's EEPROM (Tarnix_SavePollingListToEEP).
  void save_polling_lists() { check(eeprom(true), "save polling lists"); }
  void save_polling_lists(std::error_code &ec) noexcept { ec = eeprom(true).code; }

  /// Loads both polling lists from the module's EEPROM (Tarnix_LoadPollingListFromEEP).
  void load_polling_lists() { check(eeprom(false), "load polling lists"); }
  void load_polling_lists(std::error_code &ec) noexcept { ec = eeprom(false).code; }

  /**@}*/

 private:
  struct Held {};
  explicit Link(Held) noexcept : held_(true) {}

  static void check(const detail::Failure &failed, const std::string &call) {
    if (failed) failed.raise(call);
  }

  static detail::Failure configure(uint8_t bitrate_index) noexcept {
    if (bitrate_index > kMaxBitrateIndex)
      return detail::failure(errc::parameter, "a bit-rate index above 7");
    const int value = detail::locked([&] { return Tarnix_Configure(bitrate_index); });
    // With the index checked here, RES_PARAMETER cannot come: 25 is the module's.
    const detail::Failure failed = detail::result(value, {RES_OPEN_FAILED, RES_TIMEOUT});
    if (is_module_error(failed.code)) detail::locked([] { return Tarnix_ShutdownMaster(); });
    return failed;
  }

  detail::Failure shut_down() noexcept {
    if (!held_) return {};
    const int value = detail::locked([] { return Tarnix_ShutdownMaster(); });
    const detail::Failure failed = detail::result(value, {RES_TIMEOUT});
    if (!failed) held_ = false;
    return failed;
  }

  void release() noexcept {
    if (held_) (void)shut_down();
  }

  static detail::Failure scan_network() noexcept {
    return detail::command({RES_TIMEOUT}, [] { return Tarnix_ScanNodeList(); }).failure;
  }

  static detail::Failure sync(uint16_t cob_id, uint8_t period_flag, uint16_t period) noexcept {
    const detail::Outcome value = detail::command(
        {RES_TIMEOUT}, [&] { return Tarnix_SendSYNC(cob_id, period_flag, period); });
    return value.failure;
  }

  static detail::Failure send_pdo(uint16_t cob_id, uint8_t digit_value,
                                  std::span<const uint8_t> data) noexcept {
    if (data.empty() || data.size() > kPdoBytes)
      return detail::failure(errc::data_length, "a PDO carries 1 to 8 bytes");
    const detail::Outcome value = detail::command({RES_TIMEOUT}, [&] {
      return Tarnix_WritePDO(cob_id, digit_value, static_cast<uint8_t>(data.size()), data.data());
    });
    return value.failure;
  }

  static detail::Failure request_pdo(uint16_t cob_id, FixedBytes<kRemotePdoRoom> &out) noexcept {
    uint8_t length = detail::kUnwrittenLength;
    std::array<uint8_t, kRemotePdoRoom> data{};
    const detail::Outcome value = detail::command(
        {RES_TIMEOUT}, [&] { return Tarnix_RemotePDO(cob_id, &length, data.data()); });
    if (const detail::Failure failed = value.failure) return failed;
    if (length > kRemotePdoRoom) return detail::failure(errc::nothing_delivered);
    out = FixedBytes<kRemotePdoRoom>(std::span<const uint8_t>(data.data(), length));
    return {};
  }

  static detail::Failure take_event(std::optional<Event> &event) noexcept {
    uint8_t node = 0;
    uint16_t cob_id = 0;
    uint8_t length = detail::kUnwrittenLength;
    std::array<uint8_t, kEventBytes> data{};
    // A boot-up of the module itself (event 02 of node 00) may mean it forgot the link: the
    // event is handed on either way.
    const int value = detail::locked([&] {
      const int taken = Tarnix_MsgResponse(&node, &cob_id, &length, data.data());
      if (length == 0 && cob_id == detail::kModuleEventCobId && taken == detail::kModuleBootUp &&
          node == 0)
        (void)detail::recover(true);
      return taken;
    });
    if (length == detail::kUnwrittenLength) return {};  // nothing was taken
    const FixedBytes<kEventBytes> bytes(std::span<const uint8_t>(data.data(), length));
    if (cob_id == detail::kModuleEventCobId && length == 0) {
      event = ModuleEvent{value, node};
    } else if (value == RES_EMCY_MESSAGE) {
      Emergency emergency{node, cob_id, static_cast<uint16_t>(data[0] | data[1] << 8), data[2], {}};
      if (length > 3)
        emergency.manufacturer = std::span<const uint8_t>(data.data() + 3, length - 3u);
      event = emergency;
    } else if (node == detail::kPdoNode) {
      event = PdoEvent{cob_id, bytes};  // RES_NO_MESSAGE with length 0: a PDO without data
    } else {
      event = SdoEvent{node, cob_id, bytes};
    }
    return {};
  }

  static detail::Failure set_polling(uint16_t cob_id, uint16_t period, uint8_t mode) noexcept {
    const detail::Outcome value =
        detail::command({RES_TIMEOUT}, [&] { return Tarnix_SetPDOPolling(cob_id, period, mode); });
    return value.failure;
  }

  static detail::Failure delete_polling(uint16_t cob_id) noexcept {
    const detail::Outcome value =
        detail::command({RES_TIMEOUT}, [&] { return Tarnix_DelPDOPolling(cob_id); });
    return value.failure;
  }

  static detail::Failure pdo_list(std::vector<uint16_t> &out) noexcept {
    std::array<uint16_t, kPdoListRoom> cob_ids;
    cob_ids.fill(detail::kUnwrittenCobId);
    const detail::Outcome value =
        detail::command({RES_TIMEOUT}, [&] { return Tarnix_GetPDOPollingList(cob_ids.data()); });
    if (const detail::Failure failed = value.failure) return failed;
    const auto end = std::find(cob_ids.begin(), cob_ids.end(), detail::kUnwrittenCobId);
    return detail::allocating([&]() -> detail::Failure {
      out.assign(cob_ids.begin(), end);
      return {};
    });
  }

  static detail::Failure cob_ids(uint8_t list, std::vector<CobIdEntry> &out) noexcept {
    std::array<uint8_t, kCobIdListRoom> kinds;
    std::array<uint16_t, kCobIdListRoom> cob_ids;
    kinds.fill(0);
    cob_ids.fill(detail::kUnwrittenCobId);
    const detail::Outcome value = detail::command({RES_TIMEOUT}, [&] {
      return Tarnix_GetTotalCobIdList(list, kinds.data(), cob_ids.data());
    });
    if (const detail::Failure failed = value.failure) return failed;
    const auto count = static_cast<std::size_t>(
        std::find(cob_ids.begin(), cob_ids.end(), detail::kUnwrittenCobId) - cob_ids.begin());
    return detail::allocating([&]() -> detail::Failure {
      for (std::size_t k = 0; k < count; ++k)
        out.push_back({static_cast<CobIdKind>(kinds[k]), cob_ids[k]});
      return {};
    });
  }

  static detail::Failure eeprom(bool save) noexcept {
    const detail::Outcome value = detail::command({RES_TIMEOUT}, [&] {
      return save ? Tarnix_SavePollingListToEEP() : Tarnix_LoadPollingListFromEEP();
    });
    return value.failure;
  }

  bool held_ = false;
};

/// The library's version number, 1.01 (Tarnix_GetVersion); works before any configure.
inline float version() noexcept {
  return Tarnix_GetVersion();
}

}  // namespace tarnix

#undef TARNIX_HPP_ONE_COPY

#endif  // TARNIX_HPP
