// Values of entries: text to value, value to text and bytes and back, per data type, with
// limits and the values each type refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnix_od.hpp"

namespace tarnix::od {
namespace {

// Checks how an entry turns text into a typed value, a value into text and into little-endian
// bytes, and bytes back into a value, with the exact message of each refusal. Most tests are
// tables: a loop or a parameterized test builds an entry for a row's type, runs the conversion and
// compares the result or the ValueError text. The entries share one index and name, which the
// expected messages repeat, so changing either here breaks those strings. Later tests cover limits
// and defaults that depend on the node ID, then the lookup tables for data types and access modes.
Entry entry_of(DataType type, std::optional<std::string> low = std::nullopt,
               std::optional<std::string> high = std::nullopt) {
  Entry entry;
  entry.index = 0x2000;
  entry.object_name = entry.name = "Setting";
  entry.type = type;
  entry.access = Access::rw;
  entry.low_limit = std::move(low);
  entry.high_limit = std::move(high);
  return entry;
}

using Bytes = std::vector<uint8_t>;

// One conversion seen from all sides: the text and node ID go in, and the value, its formatted
// text and its bytes must come out. The text and the formatted text often differ, since formatting
// has one form per type while parsing takes several: "010" for an UNSIGNED8 is octal 8 and is
// written back as "0x08".
struct ValueRow {
  // Also becomes the name of the generated test, so it must be unique in the table and hold only
  // letters, digits and underscores, or GoogleTest rejects the suite.
  const char *name;
  DataType type;
  const char *text;
  // Counts only for texts with $NODEID; the other rows pass 0.
  uint8_t node_id;
  // Compared with both the parsed and the decoded value, so it has to be what the type can really
  // hold. The REAL32 row for "0.1" therefore expects 0.1f widened to double, not the double 0.1,
  // which four bytes could not give back.
  Value value;
  const char *formatted;
  Bytes bytes;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failing row would be shown as a dump of the struct's raw bytes.
void PrintTo(const ValueRow &row, std::ostream *out) {
  *out << row.name;
}

class ValueTest : public testing::TestWithParam<ValueRow> {};

// Takes one row round the full circle. Decoding starts from the bytes of the row rather than from
// those just encoded, so a mistake made the same way in encode and decode cannot cancel itself
// out.
TEST_P(ValueTest, ParsesFormatsEncodesAndDecodes) {
  const ValueRow &row = GetParam();
  const Entry entry = entry_of(row.type);
  const Value parsed = parse_value(entry, row.text, row.node_id);
  EXPECT_EQ(parsed, row.value);
  EXPECT_EQ(format_value(entry, parsed), row.formatted);
  EXPECT_EQ(entry.encode(parsed), row.bytes);
  EXPECT_EQ(entry.decode(row.bytes), row.value);
  // Node ID 0 is enough here even for the $NODEID rows, because formatting writes the resolved
  // number: "$NODEID+0x180" for node 5 has become "0x00000185".
  EXPECT_EQ(parse_value(entry, row.formatted, 0), row.value) << "the formatted text reads back";
}

// The casts choose the kind of value: int64_t for signed types, uint64_t for unsigned and time
// types, double for reals. Signed types print in decimal, unsigned and time types in hex with two
// digits per byte. Hex text for a signed type is its bit pattern, so 0xFF as INTEGER8 is -1. Two
// numbers for a time are days above bit 32 and milliseconds below: 365 is 0x016D and 43200000 is
// 0x02932E00, giving 0x016D02932E00. Text after a semicolon is dropped for numbers but kept for a
// VISIBLE_STRING.
const ValueRow kValueRows[] = {
    {"BooleanOne", DataType::boolean, "1", 0, true, "1", {0x01}},
    {"BooleanFalseWord", DataType::boolean, "FALSE", 0, false, "0", {0x00}},
    {"Integer8Minimum", DataType::integer8, "-128", 0, int64_t{-128}, "-128", {0x80}},
    {"Integer8HexBitPattern", DataType::integer8, "0xFF", 0, int64_t{-1}, "-1", {0xFF}},
    {"Integer16Negative", DataType::integer16, "-1000", 0, int64_t{-1000}, "-1000", {0x18, 0xFC}},
    {"Integer16Octal", DataType::integer16, "0777", 0, int64_t{511}, "511", {0xFF, 0x01}},
    {"Integer24Negative", DataType::integer24, "-2", 0, int64_t{-2}, "-2", {0xFE, 0xFF, 0xFF}},
    {"Integer32Maximum",
     DataType::integer32,
     "2147483647",
     0,
     int64_t{2147483647},
     "2147483647",
     {0xFF, 0xFF, 0xFF, 0x7F}},
    {"Integer40Minimum",
     DataType::integer40,
     "-549755813888",
     0,
     int64_t{-549755813888},
     "-549755813888",
     {0x00, 0x00, 0x00, 0x00, 0x80}},
    {"Integer48",
     DataType::integer48,
     "0x123456789ABC",
     0,
     int64_t{0x123456789ABC},
     "20015998343868",
     {0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}},
    {"Integer56BitPattern",
     DataType::integer56,
     "0xFFFFFFFFFFFFFE",
     0,
     int64_t{-2},
     "-2",
     {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"Integer64Minimum",
     DataType::integer64,
     "-9223372036854775808",
     0,
     INT64_MIN,
     "-9223372036854775808",
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
    {"Unsigned8Octal", DataType::unsigned8, "010", 0, uint64_t{8}, "0x08", {0x08}},
    {"Unsigned16Decimal", DataType::unsigned16, "1000", 0, uint64_t{1000}, "0x03E8", {0xE8, 0x03}},
    {"Unsigned24",
     DataType::unsigned24,
     "0xABCDEF",
     0,
     uint64_t{0xABCDEF},
     "0xABCDEF",
     {0xEF, 0xCD, 0xAB}},
    {"Unsigned32NodeIdAfter",
     DataType::unsigned32,
     "$NODEID+0x180",
     5,
     uint64_t{0x185},
     "0x00000185",
     {0x85, 0x01, 0x00, 0x00}},
    {"Unsigned32NodeIdBefore",
     DataType::unsigned32,
     "0x200 + $NodeId",
     127,
     uint64_t{0x27F},
     "0x0000027F",
     {0x7F, 0x02, 0x00, 0x00}},
    {"Unsigned8NodeIdAlone", DataType::unsigned8, "$NODEID", 42, uint64_t{42}, "0x2A", {0x2A}},
    {"Unsigned40Maximum",
     DataType::unsigned40,
     "0xFFFFFFFFFF",
     0,
     uint64_t{0xFFFFFFFFFF},
     "0xFFFFFFFFFF",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"Unsigned48",
     DataType::unsigned48,
     "1",
     0,
     uint64_t{1},
     "0x000000000001",
     {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"Unsigned56",
     DataType::unsigned56,
     "0x01020304050607",
     0,
     uint64_t{0x01020304050607},
     "0x01020304050607",
     {0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {"Unsigned64Maximum",
     DataType::unsigned64,
     "18446744073709551615",
     0,
     UINT64_MAX,
     "0xFFFFFFFFFFFFFFFF",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"Real32", DataType::real32, "1.5", 0, 1.5, "1.5", {0x00, 0x00, 0xC0, 0x3F}},
    {"Real32Tenth",
     DataType::real32,
     "0.1",
     0,
     static_cast<double>(0.1f),
     "0.1",
     {0xCD, 0xCC, 0xCC, 0x3D}},
    {"Real64Exponent",
     DataType::real64,
     "-2.5e3",
     0,
     -2500.0,
     "-2500",
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0xA3, 0xC0}},
    {"TimeOfDay",
     DataType::time_of_day,
     "0x2EE00003E8",
     0,
     uint64_t{0x2EE00003E8},
     "0x002EE00003E8",
     {0xE8, 0x03, 0x00, 0xE0, 0x2E, 0x00}},
    {"TimeDifference",
     DataType::time_difference,
     "1000",
     0,
     uint64_t{1000},
     "0x0000000003E8",
     {0xE8, 0x03, 0x00, 0x00, 0x00, 0x00}},
    {"VisibleStringWithASemicolon",
     DataType::visible_string,
     "TX; 401",
     0,
     std::string("TX; 401"),
     "TX; 401",
     {'T', 'X', ';', ' ', '4', '0', '1'}},
    {"VisibleStringEmpty", DataType::visible_string, "", 0, std::string(), "", {}},
    {"OctetStringWithBlanks",
     DataType::octet_string,
     "01 02 ab",
     0,
     Bytes{0x01, 0x02, 0xAB},
     "0102AB",
     {0x01, 0x02, 0xAB}},
    {"UnicodeString",
     DataType::unicode_string,
     "A\xC3\xA9\xF0\x9F\x98\x80",
     0,
     std::string("A\xC3\xA9\xF0\x9F\x98\x80"),
     "A\xC3\xA9\xF0\x9F\x98\x80",
     {0x41, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}},
    {"Domain",
     DataType::domain,
     "DEADBEEF",
     0,
     Bytes{0xDE, 0xAD, 0xBE, 0xEF},
     "DEADBEEF",
     {0xDE, 0xAD, 0xBE, 0xEF}},
    // Forms that files write and that cannot be misread.
    {"Unsigned64WithTheCSuffixLL",
     DataType::unsigned64,
     "0x234567890ABCDEF1LL",
     0,
     uint64_t{0x234567890ABCDEF1},
     "0x234567890ABCDEF1",
     {0xF1, 0xDE, 0xBC, 0x0A, 0x89, 0x67, 0x45, 0x23}},
    {"Integer64NegativeWithTheCSuffixLL",
     DataType::integer64,
     "-5ll",
     0,
     int64_t{-5},
     "-5",
     {0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"Unsigned16WithTheCSuffixU",
     DataType::unsigned16,
     "10U",
     0,
     uint64_t{10},
     "0x000A",
     {0x0A, 0x00}},
    {"Unsigned32WithTheCSuffixUL",
     DataType::unsigned32,
     "5UL",
     0,
     uint64_t{5},
     "0x00000005",
     {0x05, 0x00, 0x00, 0x00}},
    {"NodeIdFormWithTheCSuffixU",
     DataType::unsigned32,
     "$NODEID+0x180U",
     5,
     uint64_t{0x185},
     "0x00000185",
     {0x85, 0x01, 0x00, 0x00}},
    {"Unsigned16WithACommentAfterIt",
     DataType::unsigned16,
     "0x3ED ; prevent homing",
     0,
     uint64_t{0x3ED},
     "0x03ED",
     {0xED, 0x03}},
    {"BooleanWithACommentAfterIt", DataType::boolean, "1;on", 0, true, "1", {0x01}},
    {"Real32WithTheCSuffixF", DataType::real32, "0.0f", 0, 0.0, "0", {0x00, 0x00, 0x00, 0x00}},
    {"Real64WithTheCSuffixF",
     DataType::real64,
     "-2.5F",
     0,
     -2.5,
     "-2.5",
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0}},
    {"Real32AsItsBitPattern",
     DataType::real32,
     "0x3FC00000",
     0,
     1.5,
     "1.5",
     {0x00, 0x00, 0xC0, 0x3F}},
    {"Real64AsItsBitPattern",
     DataType::real64,
     "0xBFF8000000000000",
     0,
     -1.5,
     "-1.5",
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0xBF}},
    {"TimeOfDayAsDaysAndMilliseconds",
     DataType::time_of_day,
     "365 43200000",
     0,
     uint64_t{0x016D02932E00},
     "0x016D02932E00",
     {0x00, 0x2E, 0x93, 0x02, 0x6D, 0x01}},
    {"TimeDifferenceAsDaysAndMillisecondsBetweenTabs",
     DataType::time_difference,
     "1\t\t1000",
     0,
     uint64_t{0x1000003E8},
     "0x0001000003E8",
     {0xE8, 0x03, 0x00, 0x00, 0x01, 0x00}},
    {"VisibleStringKeepsItsSemicolonComment",
     DataType::visible_string,
     "0x3ED ; prevent homing",
     0,
     std::string("0x3ED ; prevent homing"),
     "0x3ED ; prevent homing",
     {'0', 'x', '3', 'E', 'D', ' ', ';', ' ', 'p', 'r', 'e',
      'v', 'e', 'n', 't', ' ', 'h', 'o', 'm', 'i', 'n', 'g'}},
};

// The lambda replaces GoogleTest's default numbering with the row's name, so a single row can be
// picked with a test filter and a new row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Types, ValueTest, testing::ValuesIn(kValueRows),
                         [](const auto &row) { return std::string(row.param.name); });

// Holds a whole entry rather than just a type, and the full message expected, including the prefix
// built from the entry's name, index, subindex and type.
struct RefusedRow {
  const char *name;
  Entry entry;
  const char *text;
  const char *message;
};

// Runs texts that must not parse and compares each message in full, so the wording, the ranges
// quoted and the examples of valid forms are all fixed by this table.
TEST(ParseValue, RefusesTextThatIsNoValueOfTheType) {
  // Some rows sit just past a boundary: 256 for an UNSIGNED8, -32769 for an INTEGER16, 0x100 for
  // an INTEGER8, whose bit patterns end at 0xFF. A number past 64 bits is reported as no number,
  // not as out of range, while a time past 48 bits still fits 64 and gets the range message, with
  // the value in decimal instead of the text as written. A real's bit pattern needs exactly 8 or
  // 16 hex digits, so that it cannot be taken for a plain hex number.
  const RefusedRow rows[] = {
      {"unsigned too large", entry_of(DataType::unsigned8), "256",
       "Setting (0x2000:00, UNSIGNED8): '256' is out of range 0 to 255 (0xFF)"},
      {"unsigned negative", entry_of(DataType::unsigned32), "-1",
       "Setting (0x2000:00, UNSIGNED32): '-1' is out of range 0 to 4294967295 (0xFFFFFFFF)"},
      {"signed decimal too large", entry_of(DataType::integer8), "128",
       "Setting (0x2000:00, INTEGER8): '128' is out of range -128 to 127"},
      {"signed hex past the bit pattern", entry_of(DataType::integer8), "0x100",
       "Setting (0x2000:00, INTEGER8): '0x100' is out of range -128 to 127"},
      {"signed too small", entry_of(DataType::integer16), "-32769",
       "Setting (0x2000:00, INTEGER16): '-32769' is out of range -32768 to 32767"},
      {"past 64 bits", entry_of(DataType::unsigned64), "18446744073709551616",
       "Setting (0x2000:00, UNSIGNED64): '18446744073709551616' is no number (decimal, 0x hex or "
       "0 octal)"},
      {"words", entry_of(DataType::unsigned16), "ten",
       "Setting (0x2000:00, UNSIGNED16): 'ten' is no number (decimal, 0x hex or 0 octal)"},
      {"hex without digits", entry_of(DataType::unsigned16), "0x",
       "Setting (0x2000:00, UNSIGNED16): '0x' is no number (decimal, 0x hex or 0 octal)"},
      {"node ID past the type", entry_of(DataType::unsigned8), "$NODEID+0xFF",
       "Setting (0x2000:00, UNSIGNED8): '$NODEID+0xFF' is out of range 0 to 255 (0xFF)"},
      {"node ID form with a minus", entry_of(DataType::unsigned32), "$NODEID-0x10",
       "Setting (0x2000:00, UNSIGNED32): '$NODEID-0x10' is no $NODEID form ($NODEID, "
       "$NODEID+0x180, 0x180+$NODEID)"},
      {"node ID of a real", entry_of(DataType::real32), "$NODEID",
       "Setting (0x2000:00, REAL32): '$NODEID': $NODEID is for integer types only"},
      {"boolean two", entry_of(DataType::boolean), "2",
       "Setting (0x2000:00, BOOLEAN): '2' is no BOOLEAN (0, 1, true, false)"},
      {"real words", entry_of(DataType::real64), "1.5 V",
       "Setting (0x2000:00, REAL64): '1.5 V' is no decimal number"},
      {"real32 too large", entry_of(DataType::real32), "1e39",
       "Setting (0x2000:00, REAL32): '1e39' is beyond the range of REAL32"},
      {"odd hex digits", entry_of(DataType::octet_string), "ABC",
       "Setting (0x2000:00, OCTET_STRING): 'ABC' is no hex bytes (pairs of hex digits: 0102AB or "
       "01 02 AB)"},
      {"real32 bit pattern of 4 digits", entry_of(DataType::real32), "0x3FC0",
       "Setting (0x2000:00, REAL32): '0x3FC0' is no decimal number, nor the bit pattern of a "
       "REAL32 (0x and 8 hex digits)"},
      {"real64 bit pattern of 8 digits", entry_of(DataType::real64), "0x3FC00000",
       "Setting (0x2000:00, REAL64): '0x3FC00000' is no decimal number, nor the bit pattern of a "
       "REAL64 (0x and 16 hex digits)"},
      {"real with a suffix that is no C suffix", entry_of(DataType::real32), "1.5d",
       "Setting (0x2000:00, REAL32): '1.5d' is no decimal number"},
      {"integer with a suffix that is no C suffix", entry_of(DataType::unsigned16), "10UU",
       "Setting (0x2000:00, UNSIGNED16): '10UU' is no number (decimal, 0x hex or 0 octal)"},
      {"a suffix alone", entry_of(DataType::unsigned16), "UL",
       "Setting (0x2000:00, UNSIGNED16): 'UL' is no number (decimal, 0x hex or 0 octal)"},
      {"a comment alone", entry_of(DataType::unsigned16), "; none",
       "Setting (0x2000:00, UNSIGNED16): '; none' is no number (decimal, 0x hex or 0 octal)"},
      {"time of days past 16 bits", entry_of(DataType::time_of_day), "65536 0",
       "Setting (0x2000:00, TIME_OF_DAY): '65536 0': days go to 65535, milliseconds to "
       "268435455"},
      {"time of milliseconds past 28 bits", entry_of(DataType::time_difference), "1 0x10000000",
       "Setting (0x2000:00, TIME_DIFFERENCE): '1 0x10000000': days go to 65535, milliseconds to "
       "268435455"},
      {"time of three numbers", entry_of(DataType::time_of_day), "1 2 3",
       "Setting (0x2000:00, TIME_OF_DAY): '1 2 3' is neither a number nor days and milliseconds "
       "(365 43200000)"},
      {"time past 48 bits", entry_of(DataType::time_of_day), "0x1000000000000",
       "Setting (0x2000:00, TIME_OF_DAY): '281474976710656' is out of range 0 to 281474976710655 "
       "(0xFFFFFFFFFFFF)"},
  };
  for (const RefusedRow &row : rows) {
    // The rows share the same assertion lines, so this trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(row.name);
    try {
      // A real node ID is needed for the row "$NODEID+0xFF": 255 + 5 is 260, past the 255 of an
      // UNSIGNED8. With 0 the text would fail for lack of a node ID instead, and the message would
      // differ.
      parse_value(row.entry, row.text, 5);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError &error) {
      // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

// Covers values handed over by a program rather than read from text. Encoding checks that the kind
// of value suits the type, that the number fits the type, and that it lies within the entry's own
// limits, both ends included.
TEST(EncodeValue, ChecksTheKindTheRangeAndTheLimits) {
  struct Row {
    const char *name;
    Entry entry;
    Value value;
    const char *message;  ///< nullptr when the value is accepted
    // Left empty in the refused rows, where encode throws before the comparison is made.
    Bytes bytes;
  };
  // An integer of the other signedness is accepted when the number fits, and an integer serves for
  // a real: int64 2 becomes the REAL32 bytes of 2.0. A BOOLEAN takes 0 and 1, but 2 is refused as
  // the wrong kind, not as out of range. Limit messages use the type's own format, so limits of 50
  // and 5000 appear as 0x0032 and 0x1388, with "-" for a limit that is not set. A limit with
  // $NODEID is skipped, since encode is given no node ID to resolve it. ED A0 80 would be U+D800,
  // a surrogate, which UTF-8 does not allow.
  const Row rows[] = {
      {"an int64 for an unsigned",
       entry_of(DataType::unsigned16),
       int64_t{1000},
       nullptr,
       {0xE8, 0x03}},
      {"a uint64 for a signed", entry_of(DataType::integer8), uint64_t{127}, nullptr, {0x7F}},
      {"an integer for a real",
       entry_of(DataType::real32),
       int64_t{2},
       nullptr,
       {0x00, 0x00, 0x00, 0x40}},
      {"0 and 1 for a boolean", entry_of(DataType::boolean), uint64_t{1}, nullptr, {0x01}},
      {"at the low limit",
       entry_of(DataType::integer16, "-10000", "10000"),
       int64_t{-10000},
       nullptr,
       {0xF0, 0xD8}},
      {"at the high limit",
       entry_of(DataType::unsigned16, "50", "5000"),
       uint64_t{5000},
       nullptr,
       {0x88, 0x13}},
      {"below the low limit",
       entry_of(DataType::integer16, "-10000", "10000"),
       int64_t{-10001},
       "Setting (0x2000:00, INTEGER16): -10001 is outside its limits -10000 to 10000",
       {}},
      {"above the high limit",
       entry_of(DataType::unsigned16, "50", "5000"),
       uint64_t{5001},
       "Setting (0x2000:00, UNSIGNED16): 0x1389 is outside its limits 0x0032 to 0x1388",
       {}},
      {"above a high limit alone",
       entry_of(DataType::real64, std::nullopt, "1.5"),
       2.0,
       "Setting (0x2000:00, REAL64): 2 is outside its limits - to 1.5",
       {}},
      {"a limit that follows the node is not checked",
       entry_of(DataType::unsigned32, "$NODEID+0x180"),
       uint64_t{1},
       nullptr,
       {0x01, 0x00, 0x00, 0x00}},
      {"past the type",
       entry_of(DataType::unsigned8),
       uint64_t{256},
       "Setting (0x2000:00, UNSIGNED8): '256' is out of range 0 to 255 (0xFF)",
       {}},
      {"negative for an unsigned",
       entry_of(DataType::unsigned8),
       int64_t{-1},
       "Setting (0x2000:00, UNSIGNED8): '-1' is out of range 0 to 255 (0xFF)",
       {}},
      {"past a signed type",
       entry_of(DataType::integer24),
       int64_t{8388608},
       "Setting (0x2000:00, INTEGER24): '8388608' is out of range -8388608 to 8388607",
       {}},
      {"text for a number",
       entry_of(DataType::unsigned8),
       std::string("5"),
       "Setting (0x2000:00, UNSIGNED8): text is no value of this type",
       {}},
      {"a number for text",
       entry_of(DataType::visible_string),
       uint64_t{5},
       "Setting (0x2000:00, VISIBLE_STRING): an unsigned number is no value of this type",
       {}},
      {"bytes for a boolean",
       entry_of(DataType::boolean),
       Bytes{1},
       "Setting (0x2000:00, BOOLEAN): bytes is no value of this type",
       {}},
      {"two for a boolean",
       entry_of(DataType::boolean),
       int64_t{2},
       "Setting (0x2000:00, BOOLEAN): a signed number is no value of this type",
       {}},
      {"a real32 too large",
       entry_of(DataType::real32),
       1e39,
       "Setting (0x2000:00, REAL32): 1e+39 is beyond the range of REAL32",
       {}},
      {"UTF-8 cut short",
       entry_of(DataType::unicode_string),
       std::string("\xC3"),
       "Setting (0x2000:00, UNICODE_STRING): the text is no UTF-8",
       {}},
      {"UTF-8 of a surrogate",
       entry_of(DataType::unicode_string),
       std::string("\xED\xA0\x80"),
       "Setting (0x2000:00, UNICODE_STRING): the text is no UTF-8",
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    try {
      EXPECT_EQ(row.entry.encode(row.value), row.bytes);
      // Runs only if encode did not throw, so a row that expects a message fails here when its
      // value is accepted.
      EXPECT_EQ(row.message, nullptr) << "accepted";
    } catch (const ValueError &error) {
      // A row without a message was meant to be accepted, so the thrown text is printed to show
      // why it was not. Being an ASSERT, this leaves the test at once and the rows after it do not
      // run.
      ASSERT_NE(row.message, nullptr) << error.what();
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

// Fixed-size types must get exactly their number of bytes, with nothing padded or cut off, and
// UTF-16 must consist of whole units and matched surrogate pairs.
TEST(DecodeValue, ChecksTheSizeOfFixedTypesAndTheFormOfUnicode) {
  struct Row {
    const char *name;
    DataType type;
    Bytes bytes;
    const char *message;
  };
  // The units are little-endian: 3D D8 is 0xD83D, a high surrogate with nothing after it, and 00
  // DE is 0xDE00, a low surrogate with no high one before it. The odd row has three bytes, one and
  // a half units.
  const Row rows[] = {
      {"too short",
       DataType::unsigned16,
       {0xE8},
       "Setting (0x2000:00, UNSIGNED16): UNSIGNED16 has 2 bytes, not 1"},
      {"too long",
       DataType::unsigned16,
       {0xE8, 0x03, 0x00, 0x00},
       "Setting (0x2000:00, UNSIGNED16): UNSIGNED16 has 2 bytes, not 4"},
      {"nothing for a boolean",
       DataType::boolean,
       {},
       "Setting (0x2000:00, BOOLEAN): BOOLEAN has 1 bytes, not 0"},
      {"odd unicode",
       DataType::unicode_string,
       {0x41, 0x00, 0x42},
       "Setting (0x2000:00, UNICODE_STRING): 3 bytes are no UTF-16"},
      {"lone high surrogate",
       DataType::unicode_string,
       {0x3D, 0xD8},
       "Setting (0x2000:00, UNICODE_STRING): a lone UTF-16 high surrogate"},
      {"lone low surrogate",
       DataType::unicode_string,
       {0x00, 0xDE, 0x41, 0x00},
       "Setting (0x2000:00, UNICODE_STRING): a lone UTF-16 low surrogate"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    try {
      entry_of(row.type).decode(row.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const ValueError &error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
  // Decoding is more lenient than encoding: a byte of 2 reads as true, although encode refuses the
  // number 2 for a BOOLEAN.
  EXPECT_EQ(entry_of(DataType::boolean).decode(Bytes{0x02}), Value(true));
  // A trailing zero byte stays part of the text. The expected string is built with its length,
  // because the constructor from a plain C string would stop at the zero and hold only "I".
  EXPECT_EQ(entry_of(DataType::visible_string).decode(Bytes{'I', 0x00}),
            Value(std::string("I\0", 2)));
}

// A NaN's decimal text would lose its sign and payload: it is formatted as its IEEE bit pattern,
// which reads back as the same bytes.
TEST(FormatValue, ANanReadsBackAsItsBits) {
  for (const DataType type : {DataType::real32, DataType::real64}) {
    const Entry entry = entry_of(type);
    // Both patterns have the sign bit, the whole exponent and the lowest payload bit set, so text
    // that dropped the sign or the payload would give other bytes. The digit counts, 8 and 16, are
    // those the parser asks for in a bit pattern.
    const std::string bits = type == DataType::real32 ? "0xFFC00001" : "0xFFFFFFFFFFFFFFFF";
    const std::vector<uint8_t> bytes = entry.encode(parse_value(entry, bits, 0));
    const std::string text = format_value(entry, entry.decode(bytes));
    EXPECT_EQ(text, bits);
    // Compares bytes rather than values, since a NaN is unequal even to itself.
    EXPECT_EQ(entry.encode(parse_value(entry, text, 0)), bytes);
  }
}

// The limits as typed values, as the default: none when not given, $NODEID resolved for a node.
TEST(LimitsFor, AreValuesOfTheEntrysType) {
  // An INTEGER16, so the limits must come back as int64 values. A minus before hex negates the
  // number instead of giving a bit pattern: "-0x10" is -16. "$NODEID+100" for node 5 is 105.
  Entry entry = entry_of(DataType::integer16);
  EXPECT_EQ(entry.low_limit_for(5), std::nullopt);
  entry.low_limit = "-0x10";
  entry.high_limit = "$NODEID+100";
  EXPECT_EQ(entry.low_limit_for(5), Value(int64_t{-16}));
  EXPECT_EQ(entry.high_limit_for(5), Value(int64_t{105}));
  // Node 0 means that no node is given, so a limit that follows the node ID throws. That differs
  // from a limit that is not set, which gives nullopt without an error.
  EXPECT_THROW(entry.high_limit_for(0), ValueError);
}

// Resolves one default for several nodes, then checks the two ways it can fail: a default that
// follows the node ID without a node, and no default at all.
TEST(DefaultFor, AddsTheNodeIdAndSaysWhenThereIsNoDefault) {
  Entry entry = entry_of(DataType::unsigned32);
  // As a sub-entry of a record with two different names, the entry is reported as both names
  // joined by a dot, unlike the single "Setting" in the tables above.
  entry.object_type = ObjectType::record;
  entry.object_name = "TPDO communication parameter";
  entry.name = "COB-ID used by TPDO";
  entry.index = 0x1800;
  entry.subindex = 1;
  entry.default_value = "$NODEID+0x180";
  EXPECT_EQ(entry.default_for(5), Value(uint64_t{0x185}));
  // 127 is the highest node ID in CANopen; 0x180 + 0x7F gives 0x1FF.
  EXPECT_EQ(entry.default_for(127), Value(uint64_t{0x1FF}));
  try {
    entry.default_for(0);
    ADD_FAILURE() << "resolved without a node";
  } catch (const ValueError &error) {
    EXPECT_STREQ(error.what(),
                 "TPDO communication parameter.COB-ID used by TPDO (0x1800:01, UNSIGNED32): "
                 "'$NODEID+0x180' follows the node ID, and no node ID is given: it stays "
                 "unresolved until the file is given for a node");
  }
  entry.default_value = "0x180";
  EXPECT_EQ(entry.default_for(0), Value(uint64_t{0x180})) << "no node needed";
  // From here the entry has no default, and default_for throws even with a valid node, where the
  // limit functions would return nullopt.
  entry.default_value.reset();
  try {
    entry.default_for(5);
    ADD_FAILURE() << "a default";
  } catch (const ValueError &error) {
    EXPECT_STREQ(error.what(),
                 "TPDO communication parameter.COB-ID used by TPDO (0x1800:01, UNSIGNED32): no "
                 "DefaultValue");
  }
}

// Ties each data type to its name, size, gateway name and kinds, and checks both name lookups in
// reverse, so two types that shared a name would fail here.
TEST(DataTypes, NamesSizesKindsAndGatewayNames) {
  struct Row {
    DataType type;
    const char *name;
    // Size in bytes, with 0 for the types of variable length.
    std::size_t size;
    const char *gateway;
    // The kinds do not cover every type: BOOLEAN, the two time types and DOMAIN have none of these
    // flags, so code that branches on them needs a case for the rest.
    bool is_signed, is_integer, is_float, is_string;
  };
  const Row rows[] = {
      {DataType::boolean, "BOOLEAN", 1, "b", false, false, false, false},
      {DataType::integer8, "INTEGER8", 1, "i8", true, true, false, false},
      {DataType::integer16, "INTEGER16", 2, "i16", true, true, false, false},
      {DataType::integer24, "INTEGER24", 3, "i24", true, true, false, false},
      {DataType::integer32, "INTEGER32", 4, "i32", true, true, false, false},
      {DataType::integer40, "INTEGER40", 5, "i40", true, true, false, false},
      {DataType::integer48, "INTEGER48", 6, "i48", true, true, false, false},
      {DataType::integer56, "INTEGER56", 7, "i56", true, true, false, false},
      {DataType::integer64, "INTEGER64", 8, "i64", true, true, false, false},
      {DataType::unsigned8, "UNSIGNED8", 1, "u8", false, true, false, false},
      {DataType::unsigned16, "UNSIGNED16", 2, "u16", false, true, false, false},
      {DataType::unsigned24, "UNSIGNED24", 3, "u24", false, true, false, false},
      {DataType::unsigned32, "UNSIGNED32", 4, "u32", false, true, false, false},
      {DataType::unsigned40, "UNSIGNED40", 5, "u40", false, true, false, false},
      {DataType::unsigned48, "UNSIGNED48", 6, "u48", false, true, false, false},
      {DataType::unsigned56, "UNSIGNED56", 7, "u56", false, true, false, false},
      {DataType::unsigned64, "UNSIGNED64", 8, "u64", false, true, false, false},
      {DataType::real32, "REAL32", 4, "r32", false, false, true, false},
      {DataType::real64, "REAL64", 8, "r64", false, false, true, false},
      {DataType::time_of_day, "TIME_OF_DAY", 6, "t", false, false, false, false},
      {DataType::time_difference, "TIME_DIFFERENCE", 6, "td", false, false, false, false},
      {DataType::visible_string, "VISIBLE_STRING", 0, "vs", false, false, false, true},
      {DataType::octet_string, "OCTET_STRING", 0, "os", false, false, false, true},
      {DataType::unicode_string, "UNICODE_STRING", 0, "us", false, false, false, true},
      {DataType::domain, "DOMAIN", 0, "d", false, false, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(type_name(row.type), row.name);
    EXPECT_EQ(type_size(row.type), row.size);
    EXPECT_EQ(gateway_name(row.type), row.gateway);
    EXPECT_EQ(type_from_gateway_name(row.gateway), row.type);
    EXPECT_EQ(type_from_name(row.name), row.type);
    EXPECT_EQ(is_signed(row.type), row.is_signed);
    EXPECT_EQ(is_integer(row.type), row.is_integer);
    EXPECT_EQ(is_float(row.type), row.is_float);
    EXPECT_EQ(is_string(row.type), row.is_string);
    EXPECT_TRUE(is_basic(row.type));
  }
  // Both lookups ignore case, and a name they do not know gives nullopt instead of throwing.
  EXPECT_EQ(type_from_gateway_name("U32"), DataType::unsigned32);
  EXPECT_EQ(type_from_name("unsigned32"), DataType::unsigned32);
  EXPECT_EQ(type_from_gateway_name("x32"), std::nullopt);
  EXPECT_EQ(type_from_name("UNSIGNED128"), std::nullopt);
  // A type code outside the basic types still gets a printable name, its number in four hex
  // digits, but an empty gateway name. Its size is 0, the same as for a string, so only is_basic
  // tells the two apart.
  const auto other = static_cast<DataType>(0x0040);
  EXPECT_EQ(type_name(other), "0x0040");
  EXPECT_FALSE(is_basic(other));
  EXPECT_EQ(type_size(other), 0u);
  EXPECT_EQ(gateway_name(other), "");
}

// Checks names in both directions and the read and write rights of each mode. rwr and rww allow
// the same as rw here, and const reads like ro.
TEST(Accesses, NamesAndWhatEachAllows) {
  struct Row {
    Access access;
    const char *name;
    bool readable, writable;
  };
  const Row rows[] = {
      {Access::ro, "ro", true, false},  {Access::wo, "wo", false, true},
      {Access::rw, "rw", true, true},   {Access::rwr, "rwr", true, true},
      {Access::rww, "rww", true, true}, {Access::const_, "const", true, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(access_name(row.access), row.name);
    EXPECT_EQ(access_from_name(row.name), row.access);
    EXPECT_EQ(readable(row.access), row.readable);
    EXPECT_EQ(writable(row.access), row.writable);
  }
  // Access names ignore case too, but must be the full short form: "read" is not taken as an
  // abbreviation or synonym of any mode.
  EXPECT_EQ(access_from_name("CONST"), Access::const_);
  EXPECT_EQ(access_from_name("read"), std::nullopt);
  EXPECT_EQ(object_type_name(ObjectType::record), "RECORD");
}

}  // namespace
}  // namespace tarnix::od
