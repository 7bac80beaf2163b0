// Number parsing for the command line: decimal or 0x hex, range-checked, with messages that say
// what was wrong.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::tool {

/// A malformed command line: the tool prints the message and exits with status 2, sending
/// nothing.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads an unsigned number (decimal, or hex after 0x) between 0 and max; what names it in the
/// message ("node ID").
uint32_t parse_unsigned(std::string_view text, uint32_t max, std::string_view what);

/// Whether text is a number as parse_unsigned reads one, whatever its size: decimal digits, or
/// 0x and hex digits; no sign, no blanks.
bool is_number(std::string_view text);

/// Reads a signed number (an optional minus sign, then decimal or 0x hex) between min and max.
int32_t parse_signed(std::string_view text, int32_t min, int32_t max, std::string_view what);

/// Reads hex bytes, first byte first: "E803", "e8:03" or "e8 03".
std::vector<uint8_t> parse_hex_bytes(std::string_view text, std::string_view what);

/// Reads a duration in seconds: decimal with an optional fraction, above 0 and at most max.
double parse_seconds(std::string_view text, double max, std::string_view what);

/// "0x1A2B" with at least min_digits hex digits, uppercase.
std::string hex(uint32_t value, int min_digits);

}  // namespace tarnix::tool
