#include "format.h"

#include <array>
#include <cstdio>

#include "canopen.h"
#include "numbers.h"
#include "results.h"
#include "sdo_frames.h"
#include "tarnix.h"

namespace tarnix::tool {
namespace {

std::string timestamp(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "(%11.6f)", seconds);
  return text;
}

std::string entry_name(uint16_t index, uint8_t subindex) {
  return hex(index, 4) + ":" + hex(subindex, 2).substr(2);
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

/// Objects whose CiA 301 or CiA 401 type is not the unsigned number their size suggests.
struct KnownType {
  uint16_t index;
  ValueType type;
  std::size_t size;
};
constexpr std::array<KnownType, 5> kKnownTypes{{
    {0x6401, ValueType::i16, 2},  // analogue inputs
    {0x6411, ValueType::i16, 2},  // analogue outputs
    {0x6424, ValueType::i32, 4},  // analogue upper limits
    {0x6425, ValueType::i32, 4},  // analogue lower limits
    {0x1008, ValueType::str, 0},  // device name
}};

/// The type a value is shown as: the one asked for, else the object's own where it is known
/// and the size fits it, else by its size.
ValueType shown_type(ValueType asked, uint16_t index, std::size_t size) {
  if (asked != ValueType::automatic) return asked;
  for (const KnownType &known : kKnownTypes)
    if (known.index == index && (known.size == 0 || known.size == size)) return known.type;
  return asked;
}

/// What the first byte of a COB-ID list entry says, as the simulated module numbers it.
std::string cob_id_kind(uint8_t first_byte) {
  constexpr std::array<std::string_view, 4> kKinds{"a PDO the module receives",
                                                   "a PDO the module sends", "SYNC", "EMCY"};
  return first_byte < kKinds.size() ? " (" + std::string(kKinds[first_byte]) + ")" : "";
}

void add_common(JsonObject &json, const EventRecord &event, double seconds) {
  json.add("time", seconds).add("event", event_kind(event));
}

Shown emergency(const EventRecord &event, std::span<const uint8_t> data, double seconds) {
  Shown shown;
  add_common(shown.json, event, seconds);
  shown.json.add("node", event.node).add("cob_id", event.cob_id).add("length", event.length);
  shown.json.add("data", hex_bytes(data, ""));
  std::string meaning;
  if (data.size() >= 3) {
    const uint16_t code = static_cast<uint16_t>(data[0] | data[1] << 8);
    meaning = "  " + hex(code, 4) + " " + std::string(emcy_code_meaning(code)) + "; register " +
              hex(data[2], 2) + " " + error_register_bits(data[2]);
    shown.json.add("error_code", code).add("meaning", emcy_code_meaning(code));
    shown.json.add("error_register", data[2]).add("register_bits", error_register_bits(data[2]));
  }
  shown.text = timestamp(seconds) + " EMCY  " +
               padded(hex(event.cob_id, 3) + " node " + std::to_string(event.node), 15) + "[" +
               std::to_string(event.length) + "]  " + hex_bytes(data) + meaning;
  return shown;
}

Shown module_event(const EventRecord &event, double seconds) {
  Shown shown;
  add_common(shown.json, event, seconds);
  const auto name = module_event_name(event.result);
  shown.json.add("node", event.node).add("number", event.result).add("name", name.value_or(""));
  shown.text = timestamp(seconds) + " EVENT " + padded("node " + std::to_string(event.node), 15) +
               hex(static_cast<uint32_t>(event.result), 2) + " " +
               std::string(name.value_or("(no name)"));
  return shown;
}

Shown forwarded_frame(const EventRecord &event, std::span<const uint8_t> data, double seconds) {
  Shown shown;
  add_common(shown.json, event, seconds);
  const bool pdo = event.node == kNoNode;
  if (!pdo) shown.json.add("node", event.node);
  shown.json.add("cob_id", event.cob_id)
      .add("length", event.length)
      .add("data", hex_bytes(data, ""));
  std::string who = hex(event.cob_id, 3);
  if (!pdo) who += " node " + std::to_string(event.node);
  shown.text = timestamp(seconds) + (pdo ? " PDO   " : " SDO   ") + padded(who, 15) + "[" +
               std::to_string(event.length) + "]  " + hex_bytes(data);
  if (!pdo && data.size() >= 4) {
    // A polled SDO entry arrives as the node's reply frame: name the entry and its value.
    const uint16_t index = static_cast<uint16_t>(data[1] | data[2] << 8);
    const Upload upload = decode_upload(data);
    std::string value;
    if (upload.kind == Upload::Kind::expedited)
      value = " = " + decode_value(shown_type(ValueType::automatic, index, upload.value.size()),
                                   upload.value)
                          .text;
    else if (upload.kind == Upload::Kind::abort)
      value = " aborted " + hex(upload.abort_code, 8) + " " +
              std::string(abort_code_meaning(upload.abort_code));
    shown.text += "  " + entry_name(index, data[3]) + value;
    shown.json.add("index", index).add("subindex", data[3]);
  }
  return shown;
}

}  // namespace

std::string_view event_kind(const EventRecord &event) {
  if (!event.written) return "none";
  if (event.result == RES_EMCY_MESSAGE) return "emcy";
  if (event.cob_id == kModuleEventCobId && event.length == 0) return "module";
  if (event.node == kNoNode) return "pdo";
  return "sdo";
}

Shown format_event(const EventRecord &event, double seconds) {
  const std::span<const uint8_t> data(event.data.data(),
                                      event.length <= event.data.size() ? event.length : 0);
  const std::string_view kind = event_kind(event);
  if (kind == "emcy") return emergency(event, data, seconds);
  if (kind == "module") return module_event(event, seconds);
  if (kind == "none") {
    Shown shown;
    add_common(shown.json, event, seconds);
    shown.text = timestamp(seconds) + " no message waiting";
    return shown;
  }
  return forwarded_frame(event, data, seconds);
}

Shown format_upload(uint8_t node, uint16_t index, uint8_t subindex, ValueType type,
                    std::span<const uint8_t> delivered) {
  Shown shown;
  shown.json.add("node", node).add("index", index).add("subindex", subindex);
  const std::string where = "node " + std::to_string(node) + "  " + entry_name(index, subindex);
  const Upload upload = decode_upload(delivered);
  switch (upload.kind) {
    case Upload::Kind::abort:
      shown.text = where + "  aborted: " + hex(upload.abort_code, 8) + " " +
                   std::string(abort_code_meaning(upload.abort_code));
      shown.json.add("abort_code", upload.abort_code)
          .add("meaning", abort_code_meaning(upload.abort_code));
      return shown;
    case Upload::Kind::expedited:
    case Upload::Kind::segmented: {
      const DecodedValue value =
          decode_value(shown_type(type, index, upload.value.size()), upload.value);
      shown.text = where + "  " + std::string(type_name(value.type)) + " " + value.text;
      if (upload.kind == Upload::Kind::segmented) {
        shown.text += "  (segmented, " + std::to_string(upload.segments) +
                      (upload.segments == 1 ? " segment" : " segments") +
                      (upload.last_segment ? "" : ", no last-segment bit") +
                      (upload.toggle_ok ? "" : ", toggle bit not alternated") + ")";
      }
      shown.json.add("type", type_name(value.type)).add_raw("value", value.json);
      shown.json.add("bytes", hex_bytes(upload.value, ""));
      shown.json.add_bool("segmented", upload.kind == Upload::Kind::segmented);
      return shown;
    }
    case Upload::Kind::initiated:
      shown.text = where + "  segmented upload of " + std::to_string(upload.indicated_size) +
                   " bytes began, but no segment came";
      break;
    case Upload::Kind::unexpected:
      shown.text = where + "  unexpected reply: " + hex_bytes(delivered);
      break;
  }
  shown.json.add("frames", hex_bytes(delivered, ""));
  return shown;
}

Shown format_download(uint8_t node, uint16_t index, uint8_t subindex,
                      std::span<const uint8_t> written, std::span<const uint8_t> reply) {
  Shown shown;
  shown.json.add("node", node).add("index", index).add("subindex", subindex);
  shown.json.add("bytes", hex_bytes(written, ""));
  const std::string where = "node " + std::to_string(node) + "  " + entry_name(index, subindex);
  const uint32_t code = abort_code(reply);
  if (!reply.empty() && reply[0] == kAbortSpecifier) {
    shown.text = where + "  aborted: " + hex(code, 8) + " " + std::string(abort_code_meaning(code));
    shown.json.add("abort_code", code).add("meaning", abort_code_meaning(code));
  } else {
    shown.text = where + "  written: " + (written.empty() ? "(no bytes)" : hex_bytes(written));
  }
  return shown;
}

Shown format_state(uint8_t node, uint8_t state) {
  Shown shown;
  shown.text = "node " + std::to_string(node) + ": " + std::string(nmt_state_name(state)) + " (" +
               hex(state, 2) + ")";
  shown.json.add("node", node).add("state", state).add("name", nmt_state_name(state));
  return shown;
}

Shown format_sdo_polling_list(uint8_t node, std::span<const uint16_t> indexes,
                              std::span<const uint8_t> subindexes) {
  Shown shown;
  std::string entries;
  std::string lines;
  std::size_t count = 0;
  while (count < indexes.size() && count < subindexes.size() &&
         !(indexes[count] == kNoIndex && subindexes[count] == kNoSubindex)) {
    if (count != 0) entries += ",";
    JsonObject entry;
    entry.add("index", indexes[count]).add("subindex", subindexes[count]);
    entries += entry.str();
    lines += "\n  " + entry_name(indexes[count], subindexes[count]);
    ++count;
  }
  shown.text = "SDO polling list of node " + std::to_string(node) + ": " + std::to_string(count) +
               (count == 1 ? " entry" : " entries") + lines;
  shown.json.add("node", node).add("count", count).add_raw("entries", "[" + entries + "]");
  return shown;
}

Shown format_pdo_polling_list(std::span<const uint16_t> cob_ids) {
  Shown shown;
  std::string entries;
  std::string lines;
  std::size_t count = 0;
  while (count < cob_ids.size() && cob_ids[count] != kNoCobId) {
    if (count != 0) entries += ",";
    entries += std::to_string(cob_ids[count]);
    lines += "\n  " + hex(cob_ids[count], 3);
    ++count;
  }
  shown.text =
      "PDO polling list: " + std::to_string(count) + (count == 1 ? " entry" : " entries") + lines;
  shown.json.add("count", count).add_raw("cob_ids", "[" + entries + "]");
  return shown;
}

Shown format_cob_id_list(uint8_t list, std::span<const uint8_t> first_bytes,
                         std::span<const uint16_t> cob_ids) {
  Shown shown;
  std::string entries;
  std::string lines;
  std::size_t count = 0;
  while (count < cob_ids.size() && count < first_bytes.size() && cob_ids[count] != kNoCobId) {
    if (count != 0) entries += ",";
    JsonObject entry;
    entry.add("first_byte", first_bytes[count]).add("cob_id", cob_ids[count]);
    entries += entry.str();
    lines += "\n  " + hex(cob_ids[count], 3) + "  first byte " + hex(first_bytes[count], 2) +
             cob_id_kind(first_bytes[count]);
    ++count;
  }
  shown.text = "COB-ID list " + std::to_string(list) + ": " + std::to_string(count) +
               (count == 1 ? " entry" : " entries") + lines;
  shown.json.add("list", list).add("count", count).add_raw("entries", "[" + entries + "]");
  return shown;
}

}  // namespace tarnix::tool
