/*
 * Converts between JSON values and the bytes of a dictionary entry. value_entry first settles
 * which entry, and so which type, applies; encode_json and decode_json then work from that entry.
 * When a read has neither a requested type nor a file's entry, the server passes the name of
 * guessed_type's result back through value_entry.
 */
#include "sdo_json.h"

#include <array>
#include <string>

#include "dictionaries.h"
#include "values.h"

namespace tarnix::tool::web {
namespace {

/// The command line's names beside the gateway's.
struct Alias {
  std::string_view name;
  od::DataType type;
};
constexpr auto kAliases = std::to_array<Alias>({
    {"str", od::DataType::visible_string},
    {"hex", od::DataType::octet_string},
});

od::DataType named_type(std::string_view name) {
  for (const Alias &alias : kAliases)
    if (alias.name == name) return alias.type;
  if (const std::optional<od::DataType> type = od::type_from_gateway_name(name)) return *type;
  throw BadInput("type '" + std::string(name) +
                 "' is none of b i8 i16 i24 i32 i40 i48 i56 i64 u8 u16 u24 u32 u40 u48 u56 u64 "
                 "r32 r64 t td vs os us d (or str, hex)");
}

}  // namespace

std::optional<od::Entry> value_entry(std::string_view type, const od::Entry *file_entry,
                                     uint8_t node, uint16_t index, uint8_t subindex) {
  if (type.empty()) {
    // Without an entry a read falls back on guessed_type, while a write is refused.
    if (file_entry == nullptr) return std::nullopt;
    return *file_entry;
  }
  // Nothing of file_entry is carried over: a type named in the request replaces the file's
  // description.
  od::Entry entry;
  entry.index = index;
  entry.subindex = subindex;
  entry.name = "node " + std::to_string(node);
  entry.type = named_type(type);
  entry.access = od::Access::rw;
  return entry;
}

std::vector<uint8_t> encode_json(const od::Entry &entry, const nlohmann::ordered_json &value,
                                 uint8_t node) {
  // The unsigned test must precede the integer one, which is true for unsigned numbers too:
  // 18446744073709551615 would otherwise become -1.
  od::Value given;
  if (value.is_boolean())
    given = value.get<bool>();
  else if (value.is_number_unsigned())
    given = value.get<uint64_t>();
  else if (value.is_number_integer())
    given = value.get<int64_t>();
  else if (value.is_number_float())
    given = value.get<double>();
  else if (value.is_string())
    given = od::parse_value(entry, value.get<std::string>(), node);
  else
    throw BadInput("value: give a number, true or false, or a string");
  return entry.encode(given);
}

// Trimming narrows only the local span, so the caller's bytes keep their padding: 41 42 00 00 is
// decoded as 41 42, and a string of NULs alone as empty.
nlohmann::ordered_json decode_json(const od::Entry &entry, std::span<const uint8_t> bytes) {
  // A visible string may be padded with NULs at its end; they are no part of the text.
  if (entry.type == od::DataType::visible_string)
    while (!bytes.empty() && bytes.back() == 0)
      bytes = bytes.first(bytes.size() - 1);
  const od::Value value = entry.decode(bytes);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = std::string(od::gateway_name(entry.type));
  out["value"] = entry_value_json(value);
  out["text"] = od::format_value(entry, value);
  return out;
}

// No case yields a signed type, so a byte FF taken as u8 reads as 255, not -1.
od::DataType guessed_type(std::span<const uint8_t> bytes) {
  switch (decode_value(ValueType::automatic, bytes).type) {
    case ValueType::u8:
      return od::DataType::unsigned8;
    case ValueType::u16:
      return od::DataType::unsigned16;
    case ValueType::u32:
      return od::DataType::unsigned32;
    case ValueType::str:
      return od::DataType::visible_string;
    default:
      return od::DataType::octet_string;
  }
}

std::string hex_digits(std::span<const uint8_t> bytes) {
  return hex_bytes(bytes, "");
}

}  // namespace tarnix::tool::web
