// What the tool prints for a call's outputs, for a person and for a script: forwarded messages,
// SDO uploads and downloads, NMT states, polling lists. Each gives a text and JSON members.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "json.h"
#include "values.h"

namespace tarnix::tool {

/// A text for a person and the members a JSON line adds for the same thing.
struct Shown {
  std::string text;
  JsonObject json;
};

/// COB-ID that marks a module event in what Tarnix_MsgResponse writes.
inline constexpr uint16_t kModuleEventCobId = 0xFFF;
/// Node that Tarnix_MsgResponse writes for a PDO, which names no node.
inline constexpr uint8_t kNoNode = 255;

/// What one Tarnix_MsgResponse call gave; `written` is false when it wrote no output (the
/// queue was empty).
struct EventRecord {
  int result = 0;
  bool written = false;
  uint8_t node = 0;
  uint16_t cob_id = 0;
  uint8_t length = 0;
  std::array<uint8_t, 8> data{};
};

/// One time-stamped line, like a CAN dump: "(   1.250000) EMCY  0x085 node 5 [8] ...".
Shown format_event(const EventRecord &event, double seconds);
/// "pdo", "sdo", "emcy", "module" or "none".
std::string_view event_kind(const EventRecord &event);

/// "node 5  0x1018:01  u32 983441 (0x000F0191)"; an abort with its CiA 301 meaning.
Shown format_upload(uint8_t node, uint16_t index, uint8_t subindex, ValueType type,
                    std::span<const uint8_t> delivered);
/// The node's answer to a download: confirmed, or aborted with the code's meaning.
Shown format_download(uint8_t node, uint16_t index, uint8_t subindex,
                      std::span<const uint8_t> written, std::span<const uint8_t> reply);
/// "node 5: operational (0x05)".
Shown format_state(uint8_t node, uint8_t state);

/// The entries of a polling list or the COB-ID list, counted up to the first element that
/// kept the value the tool put there before the call.
Shown format_sdo_polling_list(uint8_t node, std::span<const uint16_t> indexes,
                              std::span<const uint8_t> subindexes);
Shown format_pdo_polling_list(std::span<const uint16_t> cob_ids);
Shown format_cob_id_list(uint8_t list, std::span<const uint8_t> first_bytes,
                         std::span<const uint16_t> cob_ids);

/// What the list readers' arrays are filled with before the call: a decoded COB-ID is at most
/// 0x10EF, and 0xFFFF:FF is no object a node has.
inline constexpr uint16_t kNoIndex = 0xFFFF;
inline constexpr uint8_t kNoSubindex = 0xFF;
inline constexpr uint16_t kNoCobId = 0xFFFF;

}  // namespace tarnix::tool
