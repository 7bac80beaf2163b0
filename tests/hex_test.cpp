/*
 * Checks the table that turns a character code into a hex digit value, and the helpers that join
 * two or three such values into one number, with 16 marking a code that is no digit.
 */
#include "link/hex.h"

#include <gtest/gtest.h>

namespace tarnix::link {
namespace {

struct NibbleRow {
  unsigned code;
  uint8_t value;
};

TEST(HexNibbleTable, GivesDigitValuesAnd16ForEverythingElse) {
  const NibbleRow rows[] = {{'7', 7},  {'0', 0},  {'9', 9},  {'c', 12}, {'C', 12}, {'a', 10},
                            {'F', 15}, {'f', 15}, {'G', 16}, {'g', 16}, {0, 16},   {176, 16},
                            {'/', 16}, {':', 16}, {'@', 16}, {'`', 16}, {255, 16}, {' ', 16}};
  for (const NibbleRow &row : rows) {
    EXPECT_EQ(kHexNibbleTable[row.code], row.value) << "code " << row.code;
  }
  int digits = 0;
  for (unsigned code = 0; code < 256; ++code)
    digits += kHexNibbleTable[code] < 16 ? 1 : 0;
  // 10 decimal digits plus 6 letters in each case make 22, so no other code maps below 16.
  EXPECT_EQ(digits, 22);
}

TEST(HexNibbleTable, PairsAndTriplesReadMostSignificantFirst) {
  EXPECT_EQ(hex_pair('1', 'A'), 26u);
  EXPECT_EQ(hex_pair('F', 'F'), 255u);
  EXPECT_EQ(hex_pair('G', '0'), 256u);  // an untested digit counts as 16
  EXPECT_EQ(hex_triple('1', '8', '1'), 0x181u);
  EXPECT_EQ(hex_triple('f', 'f', 'f'), 0xFFFu);
}

}  // namespace
}  // namespace tarnix::link
