// Typed SDO values: the --type names, encoding a value given on the command line into the bytes
// of a download, and decoding the bytes of an upload for a person (text) and for a script (JSON).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnix::tool {

/// CANopen values travel least significant byte first; str is visible text, hex raw bytes.
enum class ValueType { automatic, u8, u16, u32, i8, i16, i32, str, hex };

/// Reads a type name (u8 u16 u32 i8 i16 i32 str hex); "auto" only where allow_auto.
ValueType parse_value_type(std::string_view name, bool allow_auto);
std::string_view type_name(ValueType type);
/// Bytes of an integer type; 0 for str, hex and automatic, which take any size.
std::size_t type_size(ValueType type);
/// The list a usage message shows: "u8|u16|u32|i8|i16|i32|str|hex".
std::string_view type_names();

/// The bytes that carry a value of a type; throws UsageError for a malformed or out-of-range
/// value. max_bytes bounds str and hex.
std::vector<uint8_t> encode_value(ValueType type, std::string_view text, std::size_t max_bytes);

struct DecodedValue {
  ValueType type;    ///< the type used (automatic resolved by size and content)
  std::string text;  ///< "1000 (0x03E8)", "\"TX node\"", "E8 03"
  std::string json;  ///< a JSON value as text: 1000, "TX node", "E803"
};

/// Decodes upload bytes as a type; automatic picks u8/u16/u32 by size, str for visible text,
/// else hex. Bytes too short for an integer type fall back to hex with a note.
DecodedValue decode_value(ValueType type, std::span<const uint8_t> bytes);

/// JSON text on one line; bytes that are not UTF-8 in a string become U+FFFD, so the text is
/// always valid JSON.
std::string json_text(const nlohmann::json &value);
std::string json_text(const nlohmann::ordered_json &value);

/// "E8 03": the bytes as uppercase hex pairs separated by spaces.
std::string hex_bytes(std::span<const uint8_t> bytes, std::string_view separator = " ");

}  // namespace tarnix::tool
