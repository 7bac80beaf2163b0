/*
 * Turns command-line text into range-checked numbers, byte lists and durations, and formats
 * numbers back as hex for messages. The signed and unsigned parsers share one helper that reads
 * digits without a sign and reports an excess as limit + 1, so each caller words its own range
 * message. Malformed or out-of-range text ends in a UsageError that names the argument and quotes
 * what was typed. The number test repeats the same prefix rule without throwing, so that a caller
 * can ask what a word is before parsing it.
 */
#include "numbers.h"

#include <charconv>
#include <cstdio>

namespace tarnix::tool {
namespace {

/// Value of one digit in the given base, or -1.
int digit_value(char c, unsigned base) {
  // Letters get 10 to 15 whatever the base; the comparison at the end rejects them for base 10, so
  // 'a' gives 10 in base 16 and -1 in base 10.
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

/// Magnitude of an unsigned literal; values beyond limit come back as limit + 1.
uint64_t magnitude(std::string_view text, uint64_t limit, std::string_view what) {
  // limit + 1 must not wrap, so limit has to stay below the largest uint64_t; the callers pass at
  // most 32-bit magnitudes.
  int base = 10;
  std::string_view digits = text;
  // from_chars takes no 0x prefix in base 16, so it is cut off here. A bare "0x" is too short for
  // this branch, is read as decimal, stops at the x and is rejected.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error == std::errc::result_out_of_range) return limit + 1;
  // Requiring end to reach the last character rejects trailing text such as "12ab"; empty text and
  // a minus sign already fail as invalid, since value is unsigned.
  if (error != std::errc() || end != digits.data() + digits.size())
    throw UsageError(std::string(what) + ": " + quoted(text) +
                     " is not a number (decimal or 0x hex)");
  return value > limit ? limit + 1 : value;
}

}  // namespace

bool is_number(std::string_view text) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // The loop below would accept empty text, having no character to reject.
  if (text.empty()) return false;
  for (const char c : text)
    if (digit_value(c, base) < 0) return false;
  return true;
}

uint32_t parse_unsigned(std::string_view text, uint32_t max, std::string_view what) {
  const uint64_t value = magnitude(text, max, what);
  if (value > max)
    throw UsageError(std::string(what) + ": " + quoted(text) + " is out of range 0 to " +
                     std::to_string(max) + " (" + hex(max, 1) + ")");
  return static_cast<uint32_t>(value);
}

int32_t parse_signed(std::string_view text, int32_t min, int32_t max, std::string_view what) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view body = negative ? text.substr(1) : text;
  // Widening before negating matters: the magnitude of the lowest int32_t does not fit an int32_t.
  // With min -128, "-0x80" gets bound 128, reads 128 and becomes -128.
  const int64_t bound = negative ? -static_cast<int64_t>(min) : static_cast<int64_t>(max);
  // A bound of 0 or less leaves limit 0, so with min 0 "-0" passes while "-1" comes back as 1 and
  // is out of range.
  const uint64_t limit = bound > 0 ? static_cast<uint64_t>(bound) : 0;
  const uint64_t value = magnitude(body, limit, what);
  if (value > limit)
    throw UsageError(std::string(what) + ": " + quoted(text) + " is out of range " +
                     std::to_string(min) + " to " + std::to_string(max));
  const int64_t signed_value =
      negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return static_cast<int32_t>(signed_value);
}

std::vector<uint8_t> parse_hex_bytes(std::string_view text, std::string_view what) {
  std::vector<uint8_t> bytes;
  // The first digit of a byte waits in high; -1 means the next digit starts a new byte.
  int high = -1;
  for (char c : text) {
    // Separators count only between whole bytes: "e8:03" gives 232 and 3, while "e:8" reaches
    // digit_value with the colon and throws.
    if ((c == ':' || c == ' ') && high < 0) continue;
    const int d = digit_value(c, 16);
    if (d < 0)
      throw UsageError(std::string(what) + ": " + quoted(text) +
                       " is not hex bytes (pairs of hex digits, first byte first: E803 or e8:03)");
    if (high < 0) {
      high = d;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  // A leftover digit means an odd count; no bytes at all covers empty text and text of separators
  // only.
  if (high >= 0 || bytes.empty())
    throw UsageError(std::string(what) + ": " + quoted(text) +
                     " is not hex bytes (pairs of hex digits, first byte first: E803 or e8:03)");
  return bytes;
}

double parse_seconds(std::string_view text, double max, std::string_view what) {
  double value = 0;
  // The fixed format takes no exponent, so "1e3" stops at the e and fails the end check.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || text.starts_with('-'))
    throw UsageError(std::string(what) + ": " + quoted(text) + " is not a number of seconds");
  // Written as a negated condition so that NaN, for which both comparisons are false, is rejected
  // too.
  if (!(value > 0 && value <= max))
    throw UsageError(std::string(what) + ": " + quoted(text) +
                     " is out of range (above 0, at most " +
                     std::to_string(static_cast<long>(max)) + " s)");
  return value;
}

std::string hex(uint32_t value, int min_digits) {
  // Eight hex digits, the prefix and the terminator take 11 bytes; padding fits up to min_digits
  // 13, and snprintf cuts off what goes beyond.
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", min_digits, value);
  return text;
}

}  // namespace tarnix::tool
