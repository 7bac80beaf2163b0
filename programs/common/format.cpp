/*
 * Turns results of the C++ interface into a Shown, building the terminal text and the JSON members
 * side by side from the same values. format_event picks a helper by the event's alternative, and
 * the kinds that carry data bytes start from frame_line, which sets the common columns and the
 * first two members. Uploads and polled SDO replies both choose their type through shown_type
 * before decoding, so with no type asked a known object reads the same in either place. The
 * functions keep no state between calls. shown_message stands apart: it prepares text that may
 * echo input.
 */
#include "format.h"

#include <cstdio>

#include "canopen.h"
#include "numbers.h"

namespace tarnix::tool {
namespace {

// Eleven columns with six decimals keep the lines aligned: 1.25 becomes "(   1.250000)".
std::string timestamp(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "(%11.6f)", seconds);
  return text;
}

// Text longer than the width is left whole, so it pushes the later columns right instead of losing
// characters.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

/// Objects whose CiA 301 or CiA 401 type is not the unsigned number their size suggests.
struct KnownType {
  uint16_t index;
  ValueType type;
  // Bytes the value must have for the type to apply; 0 accepts any length, as a string needs.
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
  // The size guards against a reply that does not match the object: 2 bytes from 0x6401 are shown
  // as i16, while 4 bytes from it match no row and stay automatic, to be shown by their size.
  for (const KnownType &known : kKnownTypes)
    if (known.index == index && (known.size == 0 || known.size == size)) return known.type;
  return asked;
}

/// What a COB-ID list entry's kind says, as the module numbers it.
std::string cob_id_kind(CobIdKind kind) {
  constexpr std::array<std::string_view, 4> kKinds{"a PDO the module receives",
                                                   "a PDO the module sends", "SYNC", "EMCY"};
  const auto number = static_cast<std::size_t>(kind);
  // The kind may hold a number outside the table, and then gives no words rather than an index
  // past the end; the caller prints the raw byte as well.
  return number < kKinds.size() ? " (" + std::string(kKinds[number]) + ")" : "";
}

/// The line's head: time, kind, who, [length] and the data bytes.
Shown frame_line(double seconds, const Event &event, const std::string &who,
                 std::span<const uint8_t> data) {
  Shown shown;
  shown.json["time"] = seconds;
  shown.json["event"] = event_kind(event);
  std::string kind(event_kind(event));
  // This shift holds only for the letters a to z, which is all that event_kind's names contain:
  // 'e' becomes 'E'. A name with a digit or a dash would come out garbled.
  for (char &c : kind)
    c = static_cast<char>(c - 'a' + 'A');
  shown.text = timestamp(seconds) + " " + padded(kind, 5) + " " + padded(who, 15) + "[" +
               std::to_string(data.size()) + "]  " + hex_bytes(data);
  return shown;
}

// The event holds decoded fields, so the data bytes are put together again here for the line to
// look like the other frames: code 0x8110 gives 10 81, followed by the register and the
// manufacturer's bytes.
Shown emergency(const Emergency &emcy, double seconds) {
  // The message's bytes: the error code low byte first, the register, the manufacturer's.
  std::vector<uint8_t> data{static_cast<uint8_t>(emcy.code), static_cast<uint8_t>(emcy.code >> 8),
                            emcy.error_register};
  data.insert(data.end(), emcy.manufacturer.begin(), emcy.manufacturer.end());
  // Passing the Emergency converts it to a temporary Event, from which frame_line gets the kind.
  Shown shown =
      frame_line(seconds, emcy, hex(emcy.cob_id, 3) + " node " + std::to_string(emcy.node), data);
  shown.text += "  " + hex(emcy.code, 4) + " " + std::string(emcy_code_meaning(emcy.code)) +
                "; register " + hex(emcy.error_register, 2) + " " +
                error_register_bits(emcy.error_register);
  shown.json["node"] = emcy.node;
  shown.json["cob_id"] = emcy.cob_id;
  shown.json["length"] = data.size();
  // The empty separator gives the JSON one run of hex digits, where the text line keeps the bytes
  // apart.
  shown.json["data"] = hex_bytes(data, "");
  shown.json["error_code"] = emcy.code;
  shown.json["meaning"] = emcy_code_meaning(emcy.code);
  shown.json["error_register"] = emcy.error_register;
  shown.json["register_bits"] = error_register_bits(emcy.error_register);
  return shown;
}

// Has no data bytes to show, so it builds its line without frame_line but with the same widths:
// "EVENT" fills the five columns of the kind and the node is padded to 15.
Shown module_event(const ModuleEvent &event, double seconds) {
  Shown shown;
  const std::string_view name = module_event_name(event.number);
  shown.text = timestamp(seconds) + " EVENT " + padded("node " + std::to_string(event.node), 15) +
               hex(static_cast<uint32_t>(event.number), 2) + " " +
               (name.empty() ? std::string("(no name)") : std::string(name));
  shown.json["time"] = seconds;
  shown.json["event"] = "module";
  shown.json["node"] = event.node;
  shown.json["number"] = event.number;
  // An event without a name stays an empty string here, while the text says "(no name)"; a script
  // can test for it without knowing that wording.
  shown.json["name"] = name;
  return shown;
}

Shown pdo_event(const PdoEvent &pdo, double seconds) {
  Shown shown = frame_line(seconds, pdo, hex(pdo.cob_id, 3), pdo.data);
  shown.json["cob_id"] = pdo.cob_id;
  shown.json["length"] = pdo.data.size();
  shown.json["data"] = hex_bytes(pdo.data, "");
  return shown;
}

Shown sdo_event(const SdoEvent &sdo, double seconds) {
  Shown shown =
      frame_line(seconds, sdo, hex(sdo.cob_id, 3) + " node " + std::to_string(sdo.node), sdo.frame);
  shown.json["node"] = sdo.node;
  shown.json["cob_id"] = sdo.cob_id;
  shown.json["length"] = sdo.frame.size();
  shown.json["data"] = hex_bytes(sdo.frame, "");
  // Bytes 1 to 3 are read below: the index low byte first, then the sub-index, so 01 64 00 is
  // 0x6401:00. A shorter frame keeps its raw bytes but gets no "index" or "subindex" member.
  if (sdo.frame.size() < 4) return shown;
  // A polled SDO entry arrives as the node's reply frame: name the entry and its value.
  const auto index = static_cast<uint16_t>(sdo.frame[1] | sdo.frame[2] << 8);
  const Upload upload = decode_upload(sdo.frame);
  std::string value;
  // Only an expedited reply has its whole value in this one frame. Replies that are neither this
  // nor an abort leave `value` empty, and the line then names the entry alone.
  if (upload.kind == Upload::Kind::expedited)
    value = " = " +
            decode_value(shown_type(ValueType::automatic, index, upload.value.size()), upload.value)
                .text;
  else if (upload.kind == Upload::Kind::abort)
    value = " aborted " + hex(upload.abort_code, 8) + " " +
            std::string(abort_code_meaning(upload.abort_code));
  shown.text += "  " + entry_name(index, sdo.frame[3]) + value;
  shown.json["index"] = index;
  shown.json["subindex"] = sdo.frame[3];
  return shown;
}

}  // namespace

std::string entry_name(uint16_t index, uint8_t subindex) {
  // hex() puts "0x" in front, which substr(2) drops from the sub-index: 0x1018 and 1 give
  // "0x1018:01".
  return hex(index, 4) + ":" + hex(subindex, 2).substr(2);
}

std::string_view event_kind(const Event &event) {
  // The names must follow the order of Event's alternatives, since index() picks them. The array
  // takes its size from the variant, so an alternative added without a name here still compiles
  // and gives an empty kind.
  constexpr std::array<std::string_view, std::variant_size_v<Event>> kKinds{"pdo", "sdo", "emcy",
                                                                            "module"};
  return kKinds[event.index()];
}

Shown format_event(const Event &event, double seconds) {
  if (const auto *pdo = std::get_if<PdoEvent>(&event)) return pdo_event(*pdo, seconds);
  if (const auto *sdo = std::get_if<SdoEvent>(&event)) return sdo_event(*sdo, seconds);
  if (const auto *emcy = std::get_if<Emergency>(&event)) return emergency(*emcy, seconds);
  // Whatever is left must be a ModuleEvent: std::get throws on another alternative, so a new kind
  // of event needs its own branch above.
  return module_event(std::get<ModuleEvent>(event), seconds);
}

Shown format_upload(uint8_t node, uint16_t index, uint8_t subindex, ValueType type,
                    const Upload &upload) {
  // An abort leaves first, so its JSON has "abort_code" and "meaning" and none of the value
  // members, the same as when format_abort is called directly.
  if (upload.kind == Upload::Kind::abort)
    return format_abort(node, index, subindex, upload.abort_code);
  Shown shown;
  shown.json["node"] = node;
  shown.json["index"] = index;
  shown.json["subindex"] = subindex;
  const std::string where = "node " + std::to_string(node) + "  " + entry_name(index, subindex);
  switch (upload.kind) {
    case Upload::Kind::expedited:
    case Upload::Kind::segmented: {
      const DecodedValue value =
          decode_value(shown_type(type, index, upload.value.size()), upload.value);
      shown.text = where + "  " + std::string(type_name(value.type)) + " " + value.text;
      // Only departures from a regular transfer are spelled out: two segments with a repeated
      // toggle bit give "(segmented, 2 segments, toggle bit not alternated)".
      if (upload.kind == Upload::Kind::segmented)
        shown.text += "  (segmented, " + std::to_string(upload.segments) +
                      (upload.segments == 1 ? " segment" : " segments") +
                      (upload.last_segment ? "" : ", no last-segment bit") +
                      (upload.toggle_ok ? "" : ", toggle bit not alternated") + ")";
      shown.json["type"] = type_name(value.type);
      // value.json is JSON text already; parsing it keeps a number a number, where assigning the
      // text would store a quoted string.
      shown.json["value"] = Json::parse(value.json);
      shown.json["bytes"] = hex_bytes(upload.value, "");
      shown.json["segmented"] = upload.kind == Upload::Kind::segmented;
      // Returning here keeps "frames" out of a decoded upload; that member belongs to the replies
      // below, which have no value to show.
      return shown;
    }
    case Upload::Kind::initiated:
      shown.text = where + "  segmented upload of " + std::to_string(upload.indicated_size) +
                   " bytes began, but no segment came";
      break;
    default:
      shown.text = where + "  unexpected reply: " + hex_bytes(upload.value);
      break;
  }
  shown.json["frames"] = hex_bytes(upload.value, "");
  return shown;
}

Shown format_download(uint8_t node, uint16_t index, uint8_t subindex,
                      std::span<const uint8_t> written) {
  Shown shown;
  shown.text = "node " + std::to_string(node) + "  " + entry_name(index, subindex) +
               "  written: " + (written.empty() ? "(no bytes)" : hex_bytes(written));
  shown.json["node"] = node;
  shown.json["index"] = index;
  shown.json["subindex"] = subindex;
  shown.json["bytes"] = hex_bytes(written, "");
  return shown;
}

Shown format_abort(uint8_t node, uint16_t index, uint8_t subindex, uint32_t abort_code) {
  Shown shown;
  shown.text = "node " + std::to_string(node) + "  " + entry_name(index, subindex) +
               "  aborted: " + hex(abort_code, 8) + " " +
               std::string(abort_code_meaning(abort_code));
  shown.json["node"] = node;
  shown.json["index"] = index;
  shown.json["subindex"] = subindex;
  shown.json["abort_code"] = abort_code;
  shown.json["meaning"] = abort_code_meaning(abort_code);
  return shown;
}

Shown format_state(uint8_t node, uint8_t state) {
  Shown shown;
  // The number stands beside the name, so the state byte can be read whatever name it was given.
  shown.text = "node " + std::to_string(node) + ": " + std::string(nmt_state_name(state)) + " (" +
               hex(state, 2) + ")";
  shown.json["node"] = node;
  shown.json["state"] = state;
  shown.json["name"] = nmt_state_name(state);
  return shown;
}

namespace {

std::string counted(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

}  // namespace

Shown format_sdo_polling_list(uint8_t node, std::span<const SdoPollingEntry> entries) {
  Shown shown;
  shown.text = "SDO polling list of node " + std::to_string(node) + ": " + counted(entries.size());
  // Made an array at once, so that an empty list prints as [] and not as null.
  Json list = Json::array();
  for (const SdoPollingEntry &entry : entries) {
    shown.text += "\n  " + entry_name(entry.index, entry.subindex);
    // As the target is an array, the two braced pairs become one object per entry.
    list.push_back({{"index", entry.index}, {"subindex", entry.subindex}});
  }
  shown.json["node"] = node;
  shown.json["count"] = entries.size();
  shown.json["entries"] = std::move(list);
  return shown;
}

Shown format_pdo_polling_list(std::span<const uint16_t> cob_ids) {
  Shown shown;
  shown.text = "PDO polling list: " + counted(cob_ids.size());
  for (const uint16_t cob_id : cob_ids)
    shown.text += "\n  " + hex(cob_id, 3);
  shown.json["count"] = cob_ids.size();
  shown.json["cob_ids"] = std::vector<uint16_t>(cob_ids.begin(), cob_ids.end());
  return shown;
}

Shown format_cob_id_list(uint8_t list, std::span<const CobIdEntry> entries) {
  Shown shown;
  shown.text = "COB-ID list " + std::to_string(list) + ": " + counted(entries.size());
  Json items = Json::array();
  for (const CobIdEntry &entry : entries) {
    // The raw byte goes out in both forms, so a kind without words can still be told apart; the
    // JSON carries the number alone.
    const auto kind = static_cast<uint8_t>(entry.kind);
    shown.text +=
        "\n  " + hex(entry.cob_id, 3) + "  first byte " + hex(kind, 2) + cob_id_kind(entry.kind);
    items.push_back({{"first_byte", kind}, {"cob_id", entry.cob_id}});
  }
  shown.json["list"] = list;
  shown.json["count"] = entries.size();
  shown.json["entries"] = std::move(items);
  return shown;
}

// Copies byte by byte, keeping two things for the current line: its length as received and the
// place in `shown` where it was cut. The two differ once a control byte is escaped, since one byte
// 0x1B becomes the four characters \x1B.
std::string shown_message(std::string_view text) {
  std::string shown;
  std::size_t line_bytes = 0;  // of the line so far, as received
  std::size_t cut_at = std::string::npos;
  const auto end_line = [&] {
    if (cut_at != std::string::npos) {
      shown.resize(cut_at);
      shown += "... (" + std::to_string(line_bytes) + " bytes, cut)";
    }
    line_bytes = 0;
    cut_at = std::string::npos;
  };
  for (const char c : text) {
    if (c == '\n') {
      end_line();
      shown += c;
      continue;
    }
    // Counting goes on after the cut because end_line reports the full length: a line of 400 bytes
    // passes whole, while one of 500 stops at its 401st byte and ends in "... (500 bytes, cut)".
    if (++line_bytes > kShownLineBytes && cut_at == std::string::npos) cut_at = shown.size();
    if (cut_at != std::string::npos) continue;
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast lets UTF-8 text through unescaped.
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
      shown += escape;
    } else {
      shown += c;
    }
  }
  // The last line may have no line end to close it. After a final '\n' the line is empty and this
  // adds nothing.
  end_line();
  return shown;
}

}  // namespace tarnix::tool
