// Hex digits of module messages: every hexadecimal character is read through one table.
#pragma once

#include <array>
#include <cstdint>

namespace tarnix::link {

/// Value of a character as a hex digit; 16 marks every character that is no hex digit.
inline constexpr std::array<uint8_t, 256> kHexNibbleTable = [] {
  std::array<uint8_t, 256> table{};
  for (auto &value : table)
    value = 16;
  for (int c = '0'; c <= '9'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) {
    table[static_cast<std::size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
    table[static_cast<std::size_t>(c - 'A' + 'a')] = static_cast<uint8_t>(c - 'A' + 10);
  }
  return table;
}();

/// HexNibbleTable value of one character, taken as an unsigned byte.
constexpr uint8_t nibble(uint8_t c) {
  return kHexNibbleTable[c];
}
constexpr uint8_t nibble(char c) {
  return kHexNibbleTable[static_cast<uint8_t>(c)];
}

constexpr bool is_hex_digit(uint8_t c) {
  return nibble(c) < 16;
}

/// Two digits, most significant first; untested digits count as 16 like any value.
constexpr unsigned hex_pair(uint8_t high, uint8_t low) {
  return nibble(high) * 16u + nibble(low);
}

/// Three digits, most significant first.
constexpr unsigned hex_triple(uint8_t a, uint8_t b, uint8_t c) {
  return nibble(a) * 256u + nibble(b) * 16u + nibble(c);
}

}  // namespace tarnix::link
