/*
 * Converts typed values between text and the little-endian bytes that carry them, with one table
 * of names, sizes and signedness behind both directions. Encoding range-checks integers through
 * the number parsers, then holds the result to the caller's byte limit. Decoding first settles
 * automatic by size and content, then builds one text for people and one JSON fragment for
 * scripts. No state is kept between calls, so they need no order.
 */
#include "values.h"

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "numbers.h"

namespace tarnix::tool {
namespace {

struct TypeInfo {
  ValueType type;
  std::string_view name;
  std::size_t size;  ///< bytes of an integer type; 0 for str, hex and automatic
  bool is_signed;
};

constexpr std::array<TypeInfo, 9> kTypes{{
    {ValueType::automatic, "auto", 0, false},
    {ValueType::u8, "u8", 1, false},
    {ValueType::u16, "u16", 2, false},
    {ValueType::u32, "u32", 4, false},
    {ValueType::i8, "i8", 1, true},
    {ValueType::i16, "i16", 2, true},
    {ValueType::i32, "i32", 4, true},
    {ValueType::str, "str", 0, false},
    {ValueType::hex, "hex", 0, false},
}};

const TypeInfo &info(ValueType type) {
  for (const TypeInfo &t : kTypes)
    if (t.type == type) return t;
  // A value outside the table gets the automatic row, whose size 0 keeps it off the integer paths.
  return kTypes[0];
}

bool visible_text(std::span<const uint8_t> bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0)
    --end;  // a string entry may be padded with NULs
  // Empty or all-NUL data is no text, so automatic shows it as hex. A NUL between characters fails
  // the loop below, as only the tail is trimmed.
  if (end == 0) return false;
  for (std::size_t k = 0; k < end; ++k)
    if (bytes[k] < 0x20 || bytes[k] > 0x7E) return false;
  return true;
}

std::string quoted_text(std::span<const uint8_t> bytes) {
  std::string text = "\"";
  // Works byte by byte, so UTF-8 beyond ASCII is escaped too: C3 A9 shows as \xC3\xA9.
  for (uint8_t b : bytes) {
    if (b == '"' || b == '\\') {
      text += '\\';
      text += static_cast<char>(b);
    } else if (b >= 0x20 && b <= 0x7E) {
      text += static_cast<char>(b);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", b);
      text += escape;
    }
  }
  return text + "\"";
}

// Reads t.size bytes unchecked, so the caller must ensure that many are there.
DecodedValue decode_integer(const TypeInfo &t, std::span<const uint8_t> bytes) {
  uint32_t raw = 0;
  for (std::size_t k = 0; k < t.size; ++k)
    raw |= static_cast<uint32_t>(bytes[k]) << (8 * k);
  std::string number;
  if (t.is_signed) {
    const uint32_t sign = 1u << (8 * t.size - 1);
    // Two's complement in 64 bits, as twice the i32 sign bit exceeds 32 bits. For i8, FE is raw
    // 254 with sign 128, giving 254 - 256 = -2.
    const int64_t value = (raw & sign) != 0
                              ? static_cast<int64_t>(raw) - 2 * static_cast<int64_t>(sign)
                              : static_cast<int64_t>(raw);
    number = std::to_string(value);
  } else {
    number = std::to_string(raw);
  }
  std::string text = number + " (" + hex(raw, static_cast<int>(2 * t.size)) + ")";
  if (bytes.size() > t.size)
    text += " (first " + std::to_string(t.size) + " of " + std::to_string(bytes.size()) + " bytes)";
  return {t.type, text, number};
}

}  // namespace

ValueType parse_value_type(std::string_view name, bool allow_auto) {
  for (const TypeInfo &t : kTypes)
    if (t.name == name && (allow_auto || t.type != ValueType::automatic)) return t.type;
  throw UsageError("type: '" + std::string(name) + "' is not a type (" + std::string(type_names()) +
                   ")");
}

std::string_view type_name(ValueType type) {
  return info(type).name;
}

std::size_t type_size(ValueType type) {
  return info(type).size;
}

std::string_view type_names() {
  // Written out apart from kTypes, so a new type must be added in both. It leaves out auto, which
  // encode_value refuses.
  return "u8|u16|u32|i8|i16|i32|str|hex";
}

std::vector<uint8_t> encode_value(ValueType type, std::string_view text, std::size_t max_bytes) {
  const TypeInfo &t = info(type);
  std::vector<uint8_t> bytes;
  if (type == ValueType::str) {
    bytes.assign(text.begin(), text.end());
  } else if (type == ValueType::hex) {
    bytes = parse_hex_bytes(text, "hex value");
  } else if (t.size != 0) {
    const std::string what = std::string(t.name) + " value";
    const uint32_t bits = static_cast<uint32_t>(8 * t.size);
    uint32_t raw = 0;
    if (t.is_signed) {
      // For i16 this is 32767, and -max - 1 gives -32768 without overflowing, even for i32.
      const int32_t max = static_cast<int32_t>((1u << (bits - 1)) - 1);
      raw = static_cast<uint32_t>(parse_signed(text, -max - 1, max, what));
    } else {
      // Shifting a 32-bit 1 by 32 is undefined, so the u32 limit is spelled out.
      raw = parse_unsigned(text, bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1, what);
    }
    for (std::size_t k = 0; k < t.size; ++k)
      bytes.push_back(static_cast<uint8_t>(raw >> (8 * k)));
  } else {
    throw UsageError("type: a value to write needs a type (" + std::string(type_names()) + ")");
  }
  // Integers are held to this limit as well, not just str and hex.
  if (bytes.size() > max_bytes)
    throw UsageError(std::string(t.name) + " value: " + std::to_string(bytes.size()) +
                     " bytes, at most " + std::to_string(max_bytes) + " fit one command");
  return bytes;
}

DecodedValue decode_value(ValueType type, std::span<const uint8_t> bytes) {
  if (type == ValueType::automatic) {
    // Size wins over content: the four bytes of "ABCD" decode as u32 1145258561, not as str.
    if (bytes.size() == 1)
      type = ValueType::u8;
    else if (bytes.size() == 2)
      type = ValueType::u16;
    else if (bytes.size() == 4)
      type = ValueType::u32;
    else if (visible_text(bytes))
      type = ValueType::str;
    else
      type = ValueType::hex;
  }
  const TypeInfo &t = info(type);
  if (type == ValueType::str) {
    const std::string text(bytes.begin(), bytes.end());
    // The JSON string keeps padding NULs, and the quoted text shows them as \x00.
    return {type, quoted_text(bytes), json_text(nlohmann::json(text))};
  }
  if (t.size != 0 && bytes.size() >= t.size) return decode_integer(t, bytes);
  std::string text = bytes.empty() ? std::string("(no bytes)") : hex_bytes(bytes);
  if (t.size != 0)
    text += " (" + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes") +
            ", too short for " + std::string(t.name) + ")";
  // An integer type with too few bytes reports hex, so type matches the JSON, a string of hex
  // digits.
  return {type == ValueType::hex ? type : ValueType::hex, text,
          json_text(nlohmann::json(hex_bytes(bytes, "")))};
}

std::string json_text(const nlohmann::json &value) {
  // Indent -1 keeps the output on one line; the default error handler would throw on invalid
  // UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_text(const nlohmann::ordered_json &value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string hex_bytes(std::span<const uint8_t> bytes, std::string_view separator) {
  std::string text;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X", bytes[k]);
    if (k != 0) text += separator;
    text += pair;
  }
  return text;
}

}  // namespace tarnix::tool
