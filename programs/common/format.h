// What the programs print for a call's outputs, for a person and for a script: forwarded
// messages, SDO uploads and downloads, NMT states, polling lists. Each gives a text and the
// members of a JSON object.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "tarnix.hpp"
#include "values.h"

namespace tarnix::tool {

/// A JSON object whose members keep the order they were added in.
using Json = nlohmann::ordered_json;

/// A text for a person and the members a JSON line adds for the same thing.
struct Shown {
  std::string text;
  Json json = Json::object();
};

/// "pdo", "sdo", "emcy" or "module".
std::string_view event_kind(const Event &event);

/// One time-stamped line, like a CAN dump: "(   1.250000) EMCY  0x085 node 5   [8]  ...".
Shown format_event(const Event &event, double seconds);

/// "node 5  0x1018:01  u32 983441 (0x000F0191)"; an abort with its CiA 301 meaning.
Shown format_upload(uint8_t node, uint16_t index, uint8_t subindex, ValueType type,
                    const Upload &upload);
/// A confirmed download: "node 5  0x1017:00  written: E8 03".
Shown format_download(uint8_t node, uint16_t index, uint8_t subindex,
                      std::span<const uint8_t> written);
/// An abort of a node: "node 5  0x1000:00  aborted: 0x06010002 attempt to write ...".
Shown format_abort(uint8_t node, uint16_t index, uint8_t subindex, uint32_t abort_code);
/// "node 5: operational (0x05)".
Shown format_state(uint8_t node, uint8_t state);

/// The entries of a polling list or of the COB-ID list.
Shown format_sdo_polling_list(uint8_t node, std::span<const SdoPollingEntry> entries);
Shown format_pdo_polling_list(std::span<const uint16_t> cob_ids);
Shown format_cob_id_list(uint8_t list, std::span<const CobIdEntry> entries);

/// "0x1018:01".
std::string entry_name(uint16_t index, uint8_t subindex);

/// The most bytes of one line of a message that may echo input (a word of the command line, a
/// line of the shell) that are shown; the rest is cut.
inline constexpr std::size_t kShownLineBytes = 400;

/// A message for the terminal that may echo input: each control byte (below 0x20, or DEL) shows
/// as \xNN, as the gateway shows them, but the line ends the message is made of; a line longer
/// than kShownLineBytes is cut there, saying how long it was: "... (100000 bytes, cut)".
std::string shown_message(std::string_view text);

}  // namespace tarnix::tool
