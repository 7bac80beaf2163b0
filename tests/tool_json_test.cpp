// JSON output: strings escaped so that every line is valid JSON, objects in member order.
#include "json.h"

#include <gtest/gtest.h>

namespace tarnix::tool {
namespace {

TEST(JsonString, EscapesWhatJsonRequires) {
  struct Row {
    const char *name;
    // A std::string, because the NUL row needs an explicit length: built from a plain literal,
    // a\0b would end after the a.
    std::string text;
    const char *json;
  };
  const Row rows[] = {
      {"plain", "TX-401 I/O", "\"TX-401 I/O\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"newline, return, tab", "1\n2\r3\t", "\"1\\n2\\r3\\t\""},
      {"control characters", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001F\\u007F\""},
      {"NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"valid UTF-8 kept", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"stray byte as Latin-1", "\xFF", "\"\\u00FF\""},
      {"cut sequence", "\xE2\x82", "\"\\u00E2\\u0082\""},
      {"overlong", "\xC0\xAF", "\"\\u00C0\\u00AF\""},
      {"surrogate", "\xED\xA0\x80", "\"\\u00ED\\u00A0\\u0080\""},
      {"empty", "", "\"\""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_string(row.text), row.json);
  }
}

TEST(JsonObject, KeepsMembersInOrder) {
  JsonObject object;
  // The uint8_t must print as the number 5, not as a character. 0x1018 comes out in decimal as
  // 4120, doubles get six decimals, and add_raw inserts its text without quoting.
  object.add("command", "sdo read")
      .add("node", uint8_t{5})
      .add("index", 0x1018)
      .add("result", 0)
      .add_bool("ok", true)
      .add("time", 1.5)
      .add_raw("data", "[1,2]")
      .add("name", std::string_view("a\"b"));
  EXPECT_EQ(object.str(),
            "{\"command\":\"sdo read\",\"node\":5,\"index\":4120,\"result\":0,\"ok\":true,"
            "\"time\":1.500000,\"data\":[1,2],\"name\":\"a\\\"b\"}");
  EXPECT_EQ(JsonObject().str(), "{}");
}

}  // namespace
}  // namespace tarnix::tool
