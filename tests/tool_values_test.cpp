// Typed SDO values: encoding what a person types, decoding what a node sent.
#include "values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dictionaries.h"
#include "numbers.h"

namespace tarnix::tool {
namespace {

// 1000 is 0x03E8 and becomes E8 03. Negative numbers go out in two's complement of the type's
// width: -1000 is 0xFC18 in 16 bits, so 18 FC. Text and hex bytes keep the order in which they
// were typed, and empty text is accepted and gives no bytes.
TEST(EncodeValue, PutsEachTypeLeastSignificantByteFirst) {
  struct Row {
    const char *name;
    ValueType type;
    const char *text;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"u8", ValueType::u8, "255", {0xFF}},
      {"u16 heartbeat", ValueType::u16, "1000", {0xE8, 0x03}},
      {"u16 hex", ValueType::u16, "0x1234", {0x34, 0x12}},
      {"u32", ValueType::u32, "0x80000085", {0x85, 0x00, 0x00, 0x80}},
      {"i8 negative", ValueType::i8, "-1", {0xFF}},
      {"i16 negative", ValueType::i16, "-1000", {0x18, 0xFC}},
      {"i32 minimum", ValueType::i32, "-2147483648", {0x00, 0x00, 0x00, 0x80}},
      {"str", ValueType::str, "hi there", {'h', 'i', ' ', 't', 'h', 'e', 'r', 'e'}},
      {"empty str", ValueType::str, "", {}},
      {"hex", ValueType::hex, "01:02:ff", {0x01, 0x02, 0xFF}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // 43 is the most bytes the value may have. None of these rows comes near it; the refusal at 44
    // is checked in the next test.
    EXPECT_EQ(encode_value(row.type, row.text, 43), row.bytes);
  }
}

// Each message names the type, quotes the input and says what would have been accepted. The signed
// and unsigned types differ on a minus sign: "-129" for an i8 is a number out of range, while "-1"
// for a u16 is not taken as a number at all.
TEST(EncodeValue, RefusesValuesThatDoNotFit) {
  struct Row {
    const char *name;
    ValueType type;
    // An owning string, because one row builds its 44 characters at run time.
    std::string text;
    const char *message;
  };
  const Row rows[] = {
      {"u8 too big", ValueType::u8, "256", "u8 value: '256' is out of range 0 to 255 (0xFF)"},
      {"u16 negative", ValueType::u16, "-1", "u16 value: '-1' is not a number (decimal or 0x hex)"},
      {"i8 too small", ValueType::i8, "-129", "i8 value: '-129' is out of range -128 to 127"},
      {"i16 too big", ValueType::i16, "32768",
       "i16 value: '32768' is out of range -32768 to 32767"},
      {"u32 not a number", ValueType::u32, "ten",
       "u32 value: 'ten' is not a number (decimal or 0x hex)"},
      {"str too long", ValueType::str, std::string(44, 'x'),
       "str value: 44 bytes, at most 43 fit one command"},
      {"hex odd", ValueType::hex, "E80",
       "hex value: 'E80' is not hex bytes (pairs of hex digits, first byte first: E803 or e8:03)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    try {
      encode_value(row.type, row.text, 43);
      // Reached only when nothing was thrown. ADD_FAILURE does not leave the test, so the
      // remaining rows still run. An exception of another type is not caught below and would end
      // the test.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError &error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

TEST(DecodeValue, ShowsEachTypeForAPersonAndForJson) {
  struct Row {
    const char *name;
    ValueType type;
    std::vector<uint8_t> bytes;
    // The type really used, which can differ from the one asked for: a u32 of a single byte is too
    // short to read and is shown as hex. Too many bytes are no obstacle: a u16 of 34 12 00 00
    // takes the first two, 0x1234 or 4660, and only the text for a person mentions the rest.
    ValueType shown_as;
    const char *text;
    const char *json;
  };
  const Row rows[] = {
      {"auto 1 byte", ValueType::automatic, {0x55}, ValueType::u8, "85 (0x55)", "85"},
      {"auto 2 bytes", ValueType::automatic, {0xE8, 0x03}, ValueType::u16, "1000 (0x03E8)", "1000"},
      {"auto 4 bytes",
       ValueType::automatic,
       {0x91, 0x01, 0x0F, 0x00},
       ValueType::u32,
       "983441 (0x000F0191)",
       "983441"},
      {"auto text",
       ValueType::automatic,
       {'T', 'X', '-', '4', '0', '1'},
       ValueType::str,
       "\"TX-401\"",
       "\"TX-401\""},
      {"auto text padded with NULs",
       ValueType::automatic,
       {'I', '/', 'O', 0, 0},
       ValueType::str,
       "\"I/O\\x00\\x00\"",
       "\"I/O\\u0000\\u0000\""},
      {"auto 3 binary bytes",
       ValueType::automatic,
       {0x01, 0x02, 0x03},
       ValueType::hex,
       "01 02 03",
       "\"010203\""},
      {"i16 negative", ValueType::i16, {0x18, 0xFC}, ValueType::i16, "-1000 (0xFC18)", "-1000"},
      {"i8", ValueType::i8, {0x80}, ValueType::i8, "-128 (0x80)", "-128"},
      {"i32", ValueType::i32, {0xFF, 0xFF, 0xFF, 0xFF}, ValueType::i32, "-1 (0xFFFFFFFF)", "-1"},
      {"u16 of 4 bytes",
       ValueType::u16,
       {0x34, 0x12, 0x00, 0x00},
       ValueType::u16,
       "4660 (0x1234) (first 2 of 4 bytes)",
       "4660"},
      {"u32 of 1 byte",
       ValueType::u32,
       {0x07},
       ValueType::hex,
       "07 (1 byte, too short for u32)",
       "\"07\""},
      {"str with a quote",
       ValueType::str,
       {'a', '"', 'b'},
       ValueType::str,
       "\"a\\\"b\"",
       "\"a\\\"b\""},
      {"hex", ValueType::hex, {0xDE, 0xAD}, ValueType::hex, "DE AD", "\"DEAD\""},
      {"nothing", ValueType::automatic, {}, ValueType::hex, "(no bytes)", "\"\""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const DecodedValue decoded = decode_value(row.type, row.bytes);
    EXPECT_EQ(decoded.type, row.shown_as);
    EXPECT_EQ(decoded.text, row.text);
    EXPECT_EQ(decoded.json, row.json);
  }
}

// The flag says whether "auto" is acceptable to the caller. It makes sense when a value is read
// and its bytes are there to judge by.
TEST(ValueType, NamesRoundTripAndAutoOnlyWhereAllowed) {
  for (const char *name : {"u8", "u16", "u32", "i8", "i16", "i32", "str", "hex"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(type_name(parse_value_type(name, false)), name);
  }
  EXPECT_EQ(parse_value_type("auto", true), ValueType::automatic);
  EXPECT_THROW(parse_value_type("auto", false), UsageError);
  try {
    // The flag is true here, so the refusal is about u64 alone; the message lists the plain types
    // and leaves "auto" out.
    parse_value_type("u64", true);
    ADD_FAILURE() << "accepted";
  } catch (const UsageError &error) {
    EXPECT_STREQ(error.what(), "type: 'u64' is not a type (u8|u16|u32|i8|i16|i32|str|hex)");
  }
}

// The rows follow the way a dictionary file writes values. A leading 0 means octal, so 01750 is
// 512 + 448 + 40 = 1000. Hex for a signed type is its bit pattern, so 0xFF as an integer8 is -1.
// Text that the type cannot read gives null and no exception.
TEST(FileValueJson, ReadsTheFilesTextByTheEntrysTypeInTheOneJsonForm) {
  struct Row {
    od::DataType type;
    // No value stands for an entry without the text, which is not the same as an empty one: both
    // give null for a number, but an empty visible_string stays "".
    std::optional<std::string> text;
    // 0 means that no node is known yet. With node 5, $NODEID+0x180 is 0x185; with 0 the sum
    // cannot be formed and the answer is null.
    uint8_t node;
    Json json;
  };
  using T = od::DataType;
  const Row rows[] = {
      {T::unsigned8, "0xFF", 0, 255},
      {T::integer8, "0xFF", 0, -1},  // hex is the type's bit pattern
      {T::integer16, "-32768", 0, -32768},
      {T::unsigned16, "01750", 0, 1000},
      {T::boolean, "1", 0, true},
      {T::boolean, "0", 0, false},
      // A JSON number up to 2^53, the decimal text beyond, either sign.
      {T::unsigned64, "9007199254740992", 0, uint64_t{9007199254740992}},
      {T::unsigned64, "9007199254740993", 0, "9007199254740993"},
      {T::unsigned64, "0xFFFFFFFFFFFFFFFF", 0, "18446744073709551615"},
      {T::integer64, "-9007199254740992", 0, int64_t{-9007199254740992}},
      {T::integer64, "-9007199254740993", 0, "-9007199254740993"},
      {T::integer64, "0x8000000000000000", 0, "-9223372036854775808"},
      {T::unsigned48, "0xFFFFFFFFFFFF", 0, uint64_t{0xFFFFFFFFFFFF}},
      {T::time_of_day, "0x002EE00003E8", 0, uint64_t{0x002EE00003E8}},
      {T::real32, "1.5", 0, 1.5},
      {T::real32, "0.1", 0, static_cast<double>(0.1f)},  // the REAL32 that is read
      {T::real64, "-2.5e3", 0, -2500.0},
      {T::visible_string, "A; B", 0, "A; B"},
      {T::visible_string, "", 0, ""},
      {T::visible_string, "$NODEID", 0, "$NODEID"},  // text, not a node's number
      {T::octet_string, "01 02 ab", 0, "0102AB"},
      {T::domain, "DEADBEEF", 0, "DEADBEEF"},
      // $NODEID forms: the node's number once one is known, null until then.
      {T::unsigned32, "$NODEID+0x180", 5, 0x185},
      {T::unsigned32, "0x180+$nodeid", 5, 0x185},
      {T::unsigned32, "$NODEID+0x180", 0, nullptr},
      {T::unsigned8, "$nodeid", 0, nullptr},
      // Nothing, or nothing the type reads.
      {T::unsigned16, std::nullopt, 0, nullptr},
      {T::unsigned16, "", 0, nullptr},
      {T::unsigned16, "fast", 0, nullptr},
      {T::unsigned8, "256", 0, nullptr},
      {T::octet_string, "0x01", 0, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(od::type_name(row.type) + " " + row.text.value_or("(none)") + " node " +
                 std::to_string(row.node));
    // A fresh entry for each row; only its type varies, while index, name and access are filler
    // that stays the same.
    od::Entry entry;
    entry.index = 0x2000;
    entry.name = "Value";
    entry.type = row.type;
    entry.access = od::Access::rw;
    const Json json = file_value_json(entry, row.text, row.node);
    EXPECT_EQ(json, row.json);
    EXPECT_EQ(json_text(json), json_text(row.json));  // as written: 1.0 is no 1, "1" no 1
  }
}

// JSON has no way to write NaN or an infinity, so they become null. The largest finite double must
// still come out as a number, with enough digits to be read back as the same double.
TEST(EntryValueJson, RealsThatJsonCannotCarryAreNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json_text(entry_value_json(od::Value{nan})), "null");
  EXPECT_EQ(json_text(entry_value_json(od::Value{inf})), "null");
  EXPECT_EQ(json_text(entry_value_json(od::Value{-inf})), "null");
  EXPECT_EQ(json_text(entry_value_json(od::Value{-0.5})), "-0.5");
  EXPECT_EQ(json_text(entry_value_json(od::Value{std::numeric_limits<double>::max()})),
            "1.7976931348623157e+308");
}

}  // namespace
}  // namespace tarnix::tool
