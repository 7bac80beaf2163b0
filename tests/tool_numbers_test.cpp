// The tool's number parsing: decimal or 0x hex, range checks, hex byte strings, seconds.
#include "numbers.h"

#include <gtest/gtest.h>

namespace tarnix::tool {
namespace {

// The maximum itself is accepted. A leading zero does not mean octal, so 010 is ten, and both the
// prefix and the hex digits may be in either case.
TEST(ParseUnsigned, TakesDecimalAndHexUpToItsMaximum) {
  struct Row {
    const char *text;
    uint32_t max;
    uint32_t value;
  };
  const Row rows[] = {
      {"0", 127, 0},
      {"127", 127, 127},
      {"0x7F", 127, 127},
      {"0X7f", 127, 127},
      {"0x1018", 0xFFFF, 0x1018},
      {"010", 255, 10},
      {"4294967295", 0xFFFFFFFF, 0xFFFFFFFF},
      {"0xFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_unsigned(row.text, row.max, "node ID"), row.value);
  }
}

// Checks the form alone, with no upper limit: 0xFFFFFFFFFFFF is a number although it does not fit
// 32 bits. The whole text has to match, so '1. Receive' and '0x10 offset' are not numbers despite
// how they begin.
TEST(IsNumber, TellsANumberOfAnySizeFromAnythingElse) {
  struct Row {
    const char *text;
    bool number;
  };
  const Row rows[] = {
      {"0", true},
      {"5120", true},
      {"0x1400", true},
      {"0X1a00", true},
      {"99999999999", true},
      {"0xFFFFFFFFFFFF", true},
      {"", false},
      {"0x", false},
      {"-1", false},
      {"+1", false},
      {" 5", false},
      {"5 ", false},
      {"1.", false},
      {"1. Receive", false},
      {"3 second timer", false},
      {"0x10 offset", false},
      {"1st", false},
      {"0x1G", false},
      {"12a", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_number(row.text), row.number);
  }
}

// Values too big for the integer type must still be reported as out of range. 4294967296 is 2^32,
// which would wrap to 0 in 32 bits and pass, and the row of twenty nines does not fit even 64
// bits.
TEST(ParseUnsigned, RefusesWhatIsNotANumberOrOutOfRange) {
  struct Row {
    const char *text;
    uint32_t max;
    const char *message;
  };
  const Row rows[] = {
      {"128", 127, "node ID: '128' is out of range 0 to 127 (0x7F)"},
      {"0x80", 127, "node ID: '0x80' is out of range 0 to 127 (0x7F)"},
      {"99999999999999999999", 127,
       "node ID: '99999999999999999999' is out of range 0 to 127 (0x7F)"},
      {"4294967296", 0xFFFFFFFF,
       "node ID: '4294967296' is out of range 0 to 4294967295 (0xFFFFFFFF)"},
      {"", 127, "node ID: '' is not a number (decimal or 0x hex)"},
      {"0x", 127, "node ID: '0x' is not a number (decimal or 0x hex)"},
      {"12a", 127, "node ID: '12a' is not a number (decimal or 0x hex)"},
      {"-1", 127, "node ID: '-1' is not a number (decimal or 0x hex)"},
      {"0x1G", 127, "node ID: '0x1G' is not a number (decimal or 0x hex)"},
      {" 5", 127, "node ID: ' 5' is not a number (decimal or 0x hex)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    try {
      parse_unsigned(row.text, row.max, "node ID");
      ADD_FAILURE() << "accepted";
    } catch (const UsageError &error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

// The minus sign comes before the prefix, so -0x10 is -16.
TEST(ParseSigned, TakesBothSignsUpToItsBounds) {
  struct Row {
    const char *text;
    int32_t value;
  };
  const Row rows[] = {{"-32768", -32768}, {"32767", 32767}, {"-1000", -1000},
                      {"0x10", 16},       {"-0x10", -16},   {"-0", 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_signed(row.text, -32768, 32767, "i16 value"), row.value);
  }
  // 0x8000 is 32768 and therefore too big; hex is not reread as the bit pattern of -32768.
  for (const char *text : {"-32769", "32768", "0x8000", "-", "--5", "1-"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_signed(text, -32768, 32767, "i16 value"), UsageError);
  }
  // The lowest value has a magnitude one above INT32_MAX, so it would overflow if it were parsed
  // as a positive int32_t and then negated.
  EXPECT_EQ(parse_signed("-2147483648", INT32_MIN, INT32_MAX, "i32 value"), INT32_MIN);
  EXPECT_THROW(parse_signed("-2147483649", INT32_MIN, INT32_MAX, "i32 value"), UsageError);
}

// A colon or a space may stand between pairs but not inside one.
TEST(ParseHexBytes, ReadsPairsFirstByteFirstWithOptionalSeparators) {
  struct Row {
    const char *text;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"E803", {0xE8, 0x03}},
      {"e8:03", {0xE8, 0x03}},
      {"12 34 56 78", {0x12, 0x34, 0x56, 0x78}},
      {"00", {0x00}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_hex_bytes(row.text, "PDO data"), row.bytes);
  }
  // E:803 has an even number of digits and is still refused, because the colon splits a pair. The
  // 0x prefix is not allowed here, unlike in the number parsers.
  for (const char *text : {"", "E", "E80", "0xE8", "E8:0", "ZZ", "E:803"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_hex_bytes(text, "PDO data"), UsageError);
  }
}

// Zero is refused in any spelling, as no time at all is not a valid duration here.
TEST(ParseSeconds, ReadsDecimalsAboveZeroUpToTheMaximum) {
  EXPECT_DOUBLE_EQ(parse_seconds("2", 60, "--seconds"), 2.0);
  EXPECT_DOUBLE_EQ(parse_seconds("0.5", 60, "--seconds"), 0.5);
  EXPECT_DOUBLE_EQ(parse_seconds("1.25", 60, "--seconds"), 1.25);
  // Forms such as 0x10, 1e1, inf and nan are ones the C library's strtod would take; here only
  // digits with at most one decimal point pass.
  for (const char *text :
       {"0", "0.0", "61", "", ".", "1.2.3", "-1", "-0.5", "1s", "0x10", "1e1", "inf", "nan"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_seconds(text, 60, "--seconds"), UsageError);
  }
}

// The digit count is a minimum: 0x12345 keeps its five digits when four are asked for, so no value
// is cut. Digits are upper case, the x is not.
TEST(Hex, PadsToTheMinimumDigits) {
  EXPECT_EQ(hex(0x85, 3), "0x085");
  EXPECT_EQ(hex(0x1018, 4), "0x1018");
  EXPECT_EQ(hex(0x12345, 4), "0x12345");
  EXPECT_EQ(hex(0xab, 2), "0xAB");
}

}  // namespace
}  // namespace tarnix::tool
