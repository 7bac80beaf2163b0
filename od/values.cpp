// Values of entries: text to value, value to text, value to bytes and back, each checked against
// the entry's type and limits.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "od/ini.h"
#include "od/numbers.h"
#include "od/types.h"
#include "tarnix_od.hpp"

namespace tarnix::od {

namespace {

[[noreturn]] void refuse(const Entry &entry, const std::string &what) {
  throw ValueError(entry.describe() + ": " + what);
}

std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 60;
  return "'" + std::string(text.substr(0, kShown)) + (text.size() > kShown ? "...'" : "'");
}

unsigned bits_of(const Entry &entry) {
  return static_cast<unsigned>(type_size(entry.type) * 8);
}

uint64_t unsigned_max(unsigned bits) {
  return bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
}

int64_t signed_max(unsigned bits) {
  return static_cast<int64_t>(unsigned_max(bits - 1));
}

int64_t signed_min(unsigned bits) {
  return -signed_max(bits) - 1;
}

std::string hex(uint64_t value, std::size_t digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", static_cast<int>(digits),
                static_cast<unsigned long long>(value));
  return text;
}

std::string range_of(const Entry &entry) {
  const unsigned bits = bits_of(entry);
  if (is_signed(entry.type))
    return std::to_string(signed_min(bits)) + " to " + std::to_string(signed_max(bits));
  return "0 to " + std::to_string(unsigned_max(bits)) + " (" + hex(unsigned_max(bits), 0) + ")";
}

[[noreturn]] void out_of_range(const Entry &entry, std::string_view text) {
  refuse(entry, quoted(text) + " is out of range " + range_of(entry));
}

/// What a lenient form dropped or how it read the text, for the reader's warning.
void note(std::string *notes, const std::string &what) {
  if (notes) *notes += (notes->empty() ? "" : ", ") + what;
}

Value parse_integer(const Entry &entry, std::string_view text, uint8_t node_id,
                    std::string *notes) {
  const NodeIdForm form = split_node_id(text);
  if (!form.well_formed)
    refuse(entry, quoted(text) + " is no $NODEID form ($NODEID, $NODEID+0x180, 0x180+$NODEID)");
  if (form.with_node_id && node_id == 0)
    refuse(entry, quoted(text) +
                      " follows the node ID, and no node ID is given: it stays unresolved until "
                      "the file is given for a node");
  std::string_view suffix;
  const std::string_view digits = drop_c_suffix(form.number, &suffix);
  if (!suffix.empty()) note(notes, "the C suffix " + std::string(suffix) + " dropped");
  std::optional<Number> number =
      form.with_node_id && digits.empty() ? Number{} : parse_number(digits);
  if (!number) refuse(entry, quoted(text) + " is no number (decimal, 0x hex or 0 octal)");
  if (form.with_node_id) {
    if (number->magnitude > UINT64_MAX - node_id) out_of_range(entry, text);
    number->magnitude += node_id;
  }
  const unsigned bits = bits_of(entry);
  if (!is_signed(entry.type)) {
    if ((number->negative && number->magnitude != 0) || number->magnitude > unsigned_max(bits))
      out_of_range(entry, text);
    return number->magnitude;
  }
  const uint64_t positive_max = static_cast<uint64_t>(signed_max(bits));
  if (number->negative) {
    if (number->magnitude > positive_max + 1) out_of_range(entry, text);
    return number->magnitude == positive_max + 1 ? signed_min(bits)
                                                 : -static_cast<int64_t>(number->magnitude);
  }
  if (number->magnitude <= positive_max) return static_cast<int64_t>(number->magnitude);
  // 0xFF for an INTEGER8 is its bit pattern: -1.
  if (number->decimal || number->magnitude > unsigned_max(bits)) out_of_range(entry, text);
  return static_cast<int64_t>(number->magnitude - positive_max - 1) + signed_min(bits);
}

Value normalize(const Entry &entry, const Value &value);

/// A REAL32 holds a float: its value is the nearest float's, so that it reads back the same.
double as_stored(const Entry &entry, double value) {
  return entry.type == DataType::real32 ? static_cast<double>(static_cast<float>(value)) : value;
}

/// The shortest text that reads back as the same double.
std::string shortest(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

bool hex_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Value parse_real(const Entry &entry, std::string_view text, std::string *notes) {
  const bool real32 = entry.type == DataType::real32;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // The IEEE 754 bit pattern, when it has exactly the type's digits: 0x3FC00000 is 1.5.
    const std::string_view digits = text.substr(2);
    const std::size_t wanted = real32 ? 8 : 16;
    if (digits.size() != wanted || !hex_digits(digits))
      refuse(entry, quoted(text) + " is no decimal number, nor the bit pattern of a " +
                        type_name(entry.type) + " (0x and " + std::to_string(wanted) +
                        " hex digits)");
    const uint64_t bits = *parse_unsigned(text);
    note(notes, "the bit pattern of a " + type_name(entry.type));
    return real32 ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits)))
                  : std::bit_cast<double>(bits);
  }
  double value = 0;
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  // A C float suffix after the digits: 0.0f.
  if (digits.size() > 1 && (digits.back() == 'f' || digits.back() == 'F') &&
      (std::isdigit(static_cast<unsigned char>(digits[digits.size() - 2])) ||
       digits[digits.size() - 2] == '.')) {
    digits.remove_suffix(1);
    note(notes, "the C suffix " + std::string(text.substr(text.size() - 1)) + " dropped");
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
    refuse(entry, quoted(text) + " is no decimal number");
  if (real32 && std::isfinite(value) && std::fabs(value) > FLT_MAX)
    refuse(entry, quoted(text) + " is beyond the range of REAL32");
  return as_stored(entry, value);
}

/// TIME_OF_DAY and TIME_DIFFERENCE: the one 48-bit number, or days and milliseconds as two
/// numbers ("365 43200000"): days in bits 32 to 47, milliseconds in the low 28.
Value parse_time(const Entry &entry, std::string_view text, std::string *notes) {
  const auto number = [&](std::string_view part) -> std::optional<uint64_t> {
    std::string_view suffix;
    const std::string_view digits = drop_c_suffix(part, &suffix);
    if (!suffix.empty()) note(notes, "the C suffix " + std::string(suffix) + " dropped");
    return parse_unsigned(digits);
  };
  const std::size_t blank = text.find_first_of(" \t");
  if (blank == std::string_view::npos) {
    const std::optional<uint64_t> whole = number(text);
    if (!whole) refuse(entry, quoted(text) + " is no number (decimal, 0x hex or 0 octal)");
    return normalize(entry, *whole);
  }
  const std::size_t second = text.find_first_not_of(" \t", blank);
  const std::optional<uint64_t> days = number(text.substr(0, blank));
  const std::optional<uint64_t> ms = number(text.substr(second));
  if (!days || !ms)
    refuse(entry, quoted(text) + " is neither a number nor days and milliseconds (365 43200000)");
  if (*days > 0xFFFF || *ms > 0xFFFFFFF)
    refuse(entry, quoted(text) + ": days go to 65535, milliseconds to 268435455");
  note(notes, std::to_string(*days) + " days and " + std::to_string(*ms) + " ms");
  return *days << 32 | *ms;
}

Value parse_bytes(const Entry &entry, std::string_view text) {
  std::vector<uint8_t> bytes;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == '\t') {
      ++at;
      continue;
    }
    const auto digit = [&](std::size_t k) -> int {
      if (k >= text.size()) return -1;
      const char c = text[k];
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = digit(at), low = digit(at + 1);
    if (high < 0 || low < 0)
      refuse(entry, quoted(text) + " is no hex bytes (pairs of hex digits: 0102AB or 01 02 AB)");
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    at += 2;
  }
  return bytes;
}

Value parse_boolean(const Entry &entry, std::string_view text) {
  if (equal_ignoring_case(text, "true")) return true;
  if (equal_ignoring_case(text, "false")) return false;
  const std::optional<uint64_t> number = parse_unsigned(text);
  if (!number || *number > 1) refuse(entry, quoted(text) + " is no BOOLEAN (0, 1, true, false)");
  return *number == 1;
}

const char *kind_text(const Value &value) {
  static constexpr const char *kNames[] = {
      "a boolean", "a signed number", "an unsigned number", "a real number", "text", "bytes"};
  return kNames[value.index()];
}

[[noreturn]] void wrong_kind(const Entry &entry, const Value &value) {
  refuse(entry, std::string(kind_text(value)) + " is no value of this type");
}

/// The value in the form its type keeps (an int64_t 5 for an UNSIGNED8 becomes uint64_t 5),
/// checked against the type's range.
Value normalize(const Entry &entry, const Value &value) {
  const unsigned bits = bits_of(entry);
  switch (kind_of(entry.type)) {
    case Kind::boolean:
      if (std::holds_alternative<bool>(value)) return value;
      if (const auto *s = std::get_if<int64_t>(&value); s && (*s == 0 || *s == 1)) return *s == 1;
      if (const auto *u = std::get_if<uint64_t>(&value); u && *u <= 1) return *u == 1;
      break;
    case Kind::signed_integer:
      if (const auto *s = std::get_if<int64_t>(&value)) {
        if (*s < signed_min(bits) || *s > signed_max(bits)) out_of_range(entry, std::to_string(*s));
        return value;
      }
      if (const auto *u = std::get_if<uint64_t>(&value)) {
        if (*u > static_cast<uint64_t>(signed_max(bits))) out_of_range(entry, std::to_string(*u));
        return static_cast<int64_t>(*u);
      }
      break;
    case Kind::unsigned_integer:
    case Kind::time: {
      const uint64_t max =
          entry.type == DataType::time_of_day || entry.type == DataType::time_difference
              ? unsigned_max(48)
              : unsigned_max(bits);
      if (const auto *u = std::get_if<uint64_t>(&value)) {
        if (*u > max) out_of_range(entry, std::to_string(*u));
        return value;
      }
      if (const auto *s = std::get_if<int64_t>(&value)) {
        if (*s < 0 || static_cast<uint64_t>(*s) > max) out_of_range(entry, std::to_string(*s));
        return static_cast<uint64_t>(*s);
      }
      break;
    }
    case Kind::real: {
      double real = 0;
      if (const auto *d = std::get_if<double>(&value))
        real = *d;
      else if (const auto *s = std::get_if<int64_t>(&value))
        real = static_cast<double>(*s);
      else if (const auto *u = std::get_if<uint64_t>(&value))
        real = static_cast<double>(*u);
      else
        break;
      if (entry.type == DataType::real32 && std::isfinite(real) && std::fabs(real) > FLT_MAX)
        refuse(entry, shortest(real) + " is beyond the range of REAL32");
      return as_stored(entry, real);
    }
    case Kind::visible:
    case Kind::unicode:
      if (std::holds_alternative<std::string>(value)) return value;
      break;
    case Kind::octets:
    case Kind::other:
      if (std::holds_alternative<std::vector<uint8_t>>(value)) return value;
      break;
  }
  wrong_kind(entry, value);
}

/// A limit as a value of the entry's type; none when absent or when it follows the node ID,
/// which an entry alone does not know.
std::optional<Value> limit_of(const Entry &entry, const std::optional<std::string> &text) {
  if (!text || text->empty() || split_node_id(*text).with_node_id) return std::nullopt;
  return parse_value(entry, *text, 0);
}

/// Negative when a is below b, 0 when equal, positive above; both normalized, same kind.
int compare(const Value &a, const Value &b) {
  if (const auto *s = std::get_if<int64_t>(&a)) {
    const int64_t t = std::get<int64_t>(b);
    return *s < t ? -1 : *s > t;
  }
  if (const auto *u = std::get_if<uint64_t>(&a)) {
    const uint64_t t = std::get<uint64_t>(b);
    return *u < t ? -1 : *u > t;
  }
  if (const auto *d = std::get_if<double>(&a)) {
    const double t = std::get<double>(b);
    return *d < t ? -1 : *d > t;
  }
  return 0;
}

void check_limits(const Entry &entry, const Value &value) {
  if (!is_integer(entry.type) && !is_float(entry.type)) return;
  const std::optional<Value> low = limit_of(entry, entry.low_limit);
  const std::optional<Value> high = limit_of(entry, entry.high_limit);
  const bool below = low && compare(value, *low) < 0;
  const bool above = high && compare(value, *high) > 0;
  if (!below && !above) return;
  refuse(entry, format_value(entry, value) + " is outside its limits " +
                    (low ? format_value(entry, *low) : std::string("-")) + " to " +
                    (high ? format_value(entry, *high) : std::string("-")));
}

void put_le(std::vector<uint8_t> &bytes, uint64_t value, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k)
    bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

uint64_t get_le(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (std::size_t k = bytes.size(); k-- > 0;)
    value = value << 8 | bytes[k];
  return value;
}

/// UTF-8 to UTF-16 code units, least significant byte first.
std::vector<uint8_t> utf16_of(const Entry &entry, std::string_view text) {
  std::vector<uint8_t> bytes;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<uint8_t>(text[at]);
    const std::size_t length = lead < 0x80         ? 1
                               : lead >> 5 == 0x6  ? 2
                               : lead >> 4 == 0xE  ? 3
                               : lead >> 3 == 0x1E ? 4
                                                   : 0;
    if (length == 0 || at + length > text.size()) refuse(entry, "the text is no UTF-8");
    uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[at + k]);
      if (next >> 6 != 0x2) refuse(entry, "the text is no UTF-8");
      code = code << 6 | (next & 0x3Fu);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      refuse(entry, "the text is no UTF-8");
    if (code >= 0x10000) {
      put_le(bytes, 0xD800 + ((code - 0x10000) >> 10), 2);
      put_le(bytes, 0xDC00 + ((code - 0x10000) & 0x3FF), 2);
    } else {
      put_le(bytes, code, 2);
    }
    at += length;
  }
  return bytes;
}

void append_utf8(std::string &text, uint32_t code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
    return;
  }
  const std::size_t length = code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  static constexpr uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  text += static_cast<char>(kLead[length] | code >> (6 * (length - 1)));
  for (std::size_t k = length - 1; k-- > 0;)
    text += static_cast<char>(0x80 | ((code >> (6 * k)) & 0x3F));
}

std::string utf8_of(const Entry &entry, std::span<const uint8_t> bytes) {
  if (bytes.size() % 2 != 0) refuse(entry, std::to_string(bytes.size()) + " bytes are no UTF-16");
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 2) {
    const auto unit = static_cast<uint32_t>(get_le(bytes.subspan(at, 2)));
    if (unit >= 0xDC00 && unit <= 0xDFFF) refuse(entry, "a lone UTF-16 low surrogate");
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(text, unit);
      continue;
    }
    const uint32_t low =
        at + 3 < bytes.size() ? static_cast<uint32_t>(get_le(bytes.subspan(at + 2, 2))) : 0;
    if (low < 0xDC00 || low > 0xDFFF) refuse(entry, "a lone UTF-16 high surrogate");
    append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    at += 2;
  }
  return text;
}

std::string hex_pairs(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace

Value parse_value_noted(const Entry &entry, std::string_view text, uint8_t node_id,
                        std::string *notes) {
  const Kind kind = kind_of(entry.type);
  const bool number_kind = kind == Kind::boolean || kind == Kind::signed_integer ||
                           kind == Kind::unsigned_integer || kind == Kind::real ||
                           kind == Kind::time;
  if (number_kind) {
    std::string_view comment;
    text = drop_comment(text, &comment);
    if (!comment.empty()) note(notes, "the comment '" + std::string(comment) + "' dropped");
  }
  if (kind != Kind::visible && kind != Kind::unicode && split_node_id(text).with_node_id &&
      !is_integer(entry.type))
    refuse(entry, quoted(text) + ": $NODEID is for integer types only");
  switch (kind) {
    case Kind::boolean:
      return parse_boolean(entry, text);
    case Kind::signed_integer:
    case Kind::unsigned_integer:
      return parse_integer(entry, text, node_id, notes);
    case Kind::time:
      return parse_time(entry, text, notes);
    case Kind::real:
      return parse_real(entry, text, notes);
    case Kind::visible:
    case Kind::unicode:
      return std::string(text);
    case Kind::octets:
    case Kind::other:
      break;
  }
  return parse_bytes(entry, text);
}

Value parse_value(const Entry &entry, std::string_view text, uint8_t node_id) {
  return parse_value_noted(entry, text, node_id, nullptr);
}

std::string format_value(const Entry &entry, const Value &value) {
  const Value normal = normalize(entry, value);
  if (const auto *b = std::get_if<bool>(&normal)) return *b ? "1" : "0";
  if (const auto *s = std::get_if<int64_t>(&normal)) return std::to_string(*s);
  if (const auto *u = std::get_if<uint64_t>(&normal)) return hex(*u, 2 * type_size(entry.type));
  if (const auto *d = std::get_if<double>(&normal)) {
    // A NaN has no decimal text that reads back as its bits: its IEEE bit pattern does.
    if (std::isnan(*d)) {
      return entry.type == DataType::real32
                 ? hex(std::bit_cast<uint32_t>(static_cast<float>(*d)), 8)
                 : hex(std::bit_cast<uint64_t>(*d), 16);
    }
    char text[64];
    const auto result = entry.type == DataType::real32
                            ? std::to_chars(text, text + sizeof text, static_cast<float>(*d))
                            : std::to_chars(text, text + sizeof text, *d);
    return std::string(text, result.ptr);
  }
  if (const auto *t = std::get_if<std::string>(&normal)) return *t;
  return hex_pairs(std::get<std::vector<uint8_t>>(normal));
}

Value Entry::default_for(uint8_t node_id) const {
  if (!default_value) refuse(*this, "no DefaultValue");
  return parse_value(*this, *default_value, node_id);
}

std::optional<Value> Entry::low_limit_for(uint8_t node_id) const {
  if (!low_limit) return std::nullopt;
  return parse_value(*this, *low_limit, node_id);
}

std::optional<Value> Entry::high_limit_for(uint8_t node_id) const {
  if (!high_limit) return std::nullopt;
  return parse_value(*this, *high_limit, node_id);
}

std::vector<uint8_t> Entry::encode(const Value &value) const {
  const Value normal = normalize(*this, value);
  check_limits(*this, normal);
  std::vector<uint8_t> bytes;
  const std::size_t size = type_size(type);
  if (const auto *b = std::get_if<bool>(&normal)) put_le(bytes, *b ? 1 : 0, 1);
  if (const auto *s = std::get_if<int64_t>(&normal)) put_le(bytes, static_cast<uint64_t>(*s), size);
  if (const auto *u = std::get_if<uint64_t>(&normal)) put_le(bytes, *u, size);
  if (const auto *d = std::get_if<double>(&normal)) {
    if (type == DataType::real32)
      put_le(bytes, std::bit_cast<uint32_t>(static_cast<float>(*d)), 4);
    else
      put_le(bytes, std::bit_cast<uint64_t>(*d), 8);
  }
  if (const auto *t = std::get_if<std::string>(&normal)) {
    if (type == DataType::unicode_string) return utf16_of(*this, *t);
    bytes.assign(t->begin(), t->end());
  }
  if (const auto *o = std::get_if<std::vector<uint8_t>>(&normal)) bytes = *o;
  return bytes;
}

Value Entry::decode(std::span<const uint8_t> bytes) const {
  const std::size_t size = type_size(type);
  if (size != 0 && bytes.size() != size)
    refuse(*this, type_name(type) + " has " + std::to_string(size) + " bytes, not " +
                      std::to_string(bytes.size()));
  switch (kind_of(type)) {
    case Kind::boolean:
      return bytes[0] != 0;
    case Kind::signed_integer: {
      const unsigned shift = static_cast<unsigned>(64 - 8 * size);
      return static_cast<int64_t>(get_le(bytes) << shift) >> shift;
    }
    case Kind::unsigned_integer:
    case Kind::time:
      return get_le(bytes);
    case Kind::real:
      if (type == DataType::real32)
        return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(get_le(bytes))));
      return std::bit_cast<double>(get_le(bytes));
    case Kind::visible:
      return std::string(bytes.begin(), bytes.end());
    case Kind::unicode:
      return utf8_of(*this, bytes);
    case Kind::octets:
    case Kind::other:
      break;
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string Entry::describe() const {
  const bool own_name = object_type == ObjectType::var || object_type == ObjectType::domain ||
                        object_type == ObjectType::deftype;
  char where[16];
  std::snprintf(where, sizeof where, "0x%04X:%02X", index, subindex);
  return (own_name ? name : object_name + "." + name) + " (" + where + ", " + type_name(type) + ")";
}

}  // namespace tarnix::od
