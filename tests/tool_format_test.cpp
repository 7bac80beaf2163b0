// What the programs print for a call's outputs: forwarded messages, uploads, downloads, aborts,
// states and lists, as text and as JSON members.
#include "format.h"

#include <gtest/gtest.h>

namespace tarnix::tool {
namespace {

using Bytes = std::vector<uint8_t>;

// Each row holds one event and the three forms expected of it: the kind word, the text line and
// the JSON members. The strings are compared whole, so blanks, member order and the case of hex
// digits are part of what callers may rely on; a change in the formatter's spacing has to be made
// here too.
TEST(FormatEvent, ShowsEachKindOnOneTimeStampedLine) {
  struct Row {
    const char *name;
    Event event;
    const char *kind;
    const char *text;
    // Numbers in the JSON are decimal and data bytes run together without blanks. For an SDO event
    // it gives index and subindex (25601 is 0x6401) but no decoded value and no abort text; those
    // stand in the text line alone.
    const char *json;
  };
  // An emergency is shown as its frame: code 0x8130 goes low byte first as 30 81, then register
  // 0x11, then five more bytes, 8 in all; without those five the length is 3. Register bits are
  // named from the lowest up: 0x11 has bits 0 and 4, so generic and communication. In the SDO
  // event the bytes 01 64 give index 0x6401, and 18 FC give 0xFC18, which is 64536 - 65536 = -1000
  // as a signed number.
  const Row rows[] = {
      {"PDO event", PdoEvent{0x181, {0x01, 0x02}}, "pdo",
       "(   1.500000) PDO   0x181          [2]  01 02",
       R"({"time":1.5,"event":"pdo","cob_id":385,"length":2,"data":"0102"})"},
      {"PDO event without data", PdoEvent{0x181, {}}, "pdo",
       "(   1.500000) PDO   0x181          [0]  ",
       R"({"time":1.5,"event":"pdo","cob_id":385,"length":0,"data":""})"},
      {"emergency", Emergency{5, 0x085, 0x8130, 0x11, {0, 0, 0, 0, 0}}, "emcy",
       "(   1.500000) EMCY  0x085 node 5   [8]  30 81 11 00 00 00 00 00  0x8130 life guard error "
       "or heartbeat error; register 0x11 generic, communication",
       R"({"time":1.5,"event":"emcy","node":5,"cob_id":133,"length":8,"data":"3081110000000000",)"
       R"("error_code":33072,"meaning":"life guard error or heartbeat error","error_register":17,)"
       R"("register_bits":"generic, communication"})"},
      {"emergency of three bytes", Emergency{5, 0x085, 0x2310, 0x03, {}}, "emcy",
       "(   1.500000) EMCY  0x085 node 5   [3]  10 23 03  0x2310 current, device output side; "
       "register 0x03 generic, current",
       R"({"time":1.5,"event":"emcy","node":5,"cob_id":133,"length":3,"data":"102303",)"
       R"("error_code":8976,"meaning":"current, device output side","error_register":3,)"
       R"("register_bits":"generic, current"})"},
      {"module event", ModuleEvent{26, 5}, "module",
       "(   1.500000) EVENT node 5         0x1A (no name)",
       R"({"time":1.5,"event":"module","node":5,"number":26,"name":""})"},
      {"module event named", ModuleEvent{1, 5}, "module",
       "(   1.500000) EVENT node 5         0x01 node guarding lost",
       R"({"time":1.5,"event":"module","node":5,"number":1,"name":"node guarding lost"})"},
      {"SDO event", SdoEvent{5, 0x585, {0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC, 0, 0}}, "sdo",
       "(   1.500000) SDO   0x585 node 5   [8]  4B 01 64 01 18 FC 00 00  0x6401:01 = -1000 "
       "(0xFC18)",
       R"({"time":1.5,"event":"sdo","node":5,"cob_id":1413,"length":8,"data":"4B01640118FC0000",)"
       R"("index":25601,"subindex":1})"},
      {"SDO event of an abort", SdoEvent{5, 0x585, {0x80, 0x00, 0x60, 0x01, 0, 0, 2, 6}}, "sdo",
       "(   1.500000) SDO   0x585 node 5   [8]  80 00 60 01 00 00 02 06  0x6000:01 aborted "
       "0x06020000 object does not exist in the object dictionary",
       R"({"time":1.5,"event":"sdo","node":5,"cob_id":1413,"length":8,"data":"8000600100000206",)"
       R"("index":24576,"subindex":1})"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The text pads the time to eleven columns with six decimals, so that the lines of a log
    // align; the JSON keeps the plain number 1.5.
    const Shown shown = format_event(row.event, 1.5);
    // The kind word equals the JSON member "event", not the column word of the text, which differs
    // for a module event: module against EVENT.
    EXPECT_EQ(event_kind(row.event), row.kind);
    EXPECT_EQ(shown.text, row.text);
    EXPECT_EQ(json_text(shown.json), row.json);
  }
}

// Raw reply frames go through decode_upload and then format_upload, so a row fails if either step
// changes. With ValueType::automatic the type follows from the object and the size: four bytes at
// 0x1018 are a u32, 0x6401 is an i16, and 0x1008 is text even when it holds the one byte 0x01. A
// type asked for by the caller wins over that.
TEST(FormatUpload, ShowsTheValueOrTheAbortWithItsMeaning) {
  struct Row {
    const char *name;
    uint16_t index;
    ValueType type;
    // An expedited reply starts with a byte that tells its size (0x43 four bytes, 0x4B two, 0x4F
    // one), then the index low byte first, the subindex and the value. A segmented upload is given
    // as its segment frames of eight bytes, back to back, without the initiate frame.
    Bytes delivered;
    const char *text;
  };
  // In the segmented text the first frame's 0x00 means seven data bytes and more to come. The
  // second frame's 0x17 has the last-segment bit 0x01, the toggle bit 0x10 and the count 3 in bits
  // 1 to 3, so three of its seven bytes are unused and four remain: "TX-401 " and "node" make
  // eleven characters.
  const Row rows[] = {
      {"expedited u32",
       0x1018,
       ValueType::automatic,
       {0x43, 0x18, 0x10, 0x01, 0x91, 0x01, 0x0F, 0x00},
       "node 5  0x1018:01  u32 983441 (0x000F0191)"},
      {"expedited as i32",
       0x1018,
       ValueType::i32,
       {0x43, 0x18, 0x10, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
       "node 5  0x1018:01  i32 -1 (0xFFFFFFFF)"},
      {"segmented text",
       0x1018,
       ValueType::automatic,
       {0x00, 'T', 'X', '-', '4', '0', '1', ' ', 0x17, 'n', 'o', 'd', 'e', 0x00, 0x00, 0x00},
       "node 5  0x1018:01  str \"TX-401 node\"  (segmented, 2 segments)"},
      {"segments without the last bit",
       0x1018,
       ValueType::str,
       {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'},
       "node 5  0x1018:01  str \"abcdefg\"  (segmented, 1 segment, no last-segment bit)"},
      {"abort",
       0x1018,
       ValueType::automatic,
       {0x80, 0x18, 0x10, 0x01, 0x00, 0x00, 0x02, 0x06},
       "node 5  0x1018:01  aborted: 0x06020000 object does not exist in the object dictionary"},
      {"initiate frame alone",
       0x1018,
       ValueType::automatic,
       {0x41, 0x18, 0x10, 0x01, 0x14, 0x00, 0x00, 0x00},
       "node 5  0x1018:01  segmented upload of 20 bytes began, but no segment came"},
      {"unexpected",
       0x1018,
       ValueType::automatic,
       {0x60, 0x18, 0x10, 0x01},
       "node 5  0x1018:01  unexpected reply: 60 18 10 01"},
      // The analogue objects are signed (CiA 401), the device name text, whatever their size.
      {"analogue input",
       0x6401,
       ValueType::automatic,
       {0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC, 0x00, 0x00},
       "node 5  0x6401:01  i16 -1000 (0xFC18)"},
      {"analogue input as asked",
       0x6401,
       ValueType::u16,
       {0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC, 0x00, 0x00},
       "node 5  0x6401:01  u16 64536 (0xFC18)"},
      {"device name of one byte",
       0x1008,
       ValueType::automatic,
       {0x4F, 0x08, 0x10, 0x01, 0x01, 0x00, 0x00, 0x00},
       "node 5  0x1008:01  str \"\\x01\""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Node, index and subindex are passed in by the caller, since segment frames carry no index
    // from which they could be read back.
    EXPECT_EQ(format_upload(5, row.index, 1, row.type, decode_upload(row.delivered)).text,
              row.text);
  }
  const Upload text = decode_upload(Bytes{0x00, 'a', 0xFF, 0x22, 0x01, 'e', 'f', 'g'});
  EXPECT_EQ(json_text(format_upload(5, 0x2000, 0, ValueType::str, text).json),
            "{\"node\":5,\"index\":8192,\"subindex\":0,\"type\":\"str\",\"value\":\"a\xEF\xBF\xBD"
            "\\\"\\u0001efg\",\"bytes\":\"61FF2201656667\",\"segmented\":true}");
  // A number is given as a JSON number, while "bytes" keeps the order of the wire: E8 03 is
  // 0x03E8, which is 1000.
  const Upload word = decode_upload(Bytes{0x4B, 0x17, 0x10, 0x00, 0xE8, 0x03, 0x00, 0x00});
  EXPECT_EQ(json_text(format_upload(5, 0x1017, 0, ValueType::automatic, word).json),
            R"({"node":5,"index":4119,"subindex":0,"type":"u16","value":1000,"bytes":"E803",)"
            R"("segmented":false})");
}

// A download shows the bytes in the order they were sent, without decoding them, as no type is
// passed in. An abort is told apart in the JSON by its member "abort_code", in decimal: 0x06010002
// is 100728834.
TEST(FormatDownloadAndAbort, ShowWhatWasWrittenOrTheNodesCode) {
  const Shown written = format_download(5, 0x1017, 0, Bytes{0xE8, 0x03});
  EXPECT_EQ(written.text, "node 5  0x1017:00  written: E8 03");
  EXPECT_EQ(json_text(written.json), R"({"node":5,"index":4119,"subindex":0,"bytes":"E803"})");
  const Shown aborted = format_abort(5, 0x1000, 0, 0x06010002);
  EXPECT_EQ(aborted.text,
            "node 5  0x1000:00  aborted: 0x06010002 attempt to write a read-only object");
  EXPECT_EQ(json_text(aborted.json),
            R"({"node":5,"index":4096,"subindex":0,"abort_code":100728834,)"
            R"("meaning":"attempt to write a read-only object"})");
}

TEST(FormatState, NamesTheState) {
  EXPECT_EQ(format_state(5, 0x05).text, "node 5: operational (0x05)");
  EXPECT_EQ(format_state(5, 0x7F).text, "node 5: pre-operational (0x7F)");
  EXPECT_EQ(json_text(format_state(2, 0x04).json), R"({"node":2,"state":4,"name":"stopped"})");
}

// Lists put a header with the count first and one indented entry on each following line, with no
// line break at the end. An empty list is therefore the header alone.
TEST(FormatLists, ShowEachEntryAndTheCount) {
  const SdoPollingEntry sdo_entries[] = {{0x1018, 0x01}, {0x6000, 0x02}};
  const Shown sdo = format_sdo_polling_list(5, sdo_entries);
  EXPECT_EQ(sdo.text, "SDO polling list of node 5: 2 entries\n  0x1018:01\n  0x6000:02");
  EXPECT_EQ(json_text(sdo.json), R"({"node":5,"count":2,"entries":[{"index":4120,"subindex":1},)"
                                 R"({"index":24576,"subindex":2}]})");

  const uint16_t cob_ids[] = {0x181, 0x201};
  const Shown pdo = format_pdo_polling_list(cob_ids);
  EXPECT_EQ(pdo.text, "PDO polling list: 2 entries\n  0x181\n  0x201");
  EXPECT_EQ(json_text(pdo.json), R"({"count":2,"cob_ids":[385,513]})");
  EXPECT_EQ(format_pdo_polling_list({}).text, "PDO polling list: 0 entries");

  // The third entry has a kind without a name; the text then shows its first byte and leaves the
  // explanation in brackets out, and the JSON carries the number 9 like the others.
  const CobIdEntry cob_entries[] = {{CobIdKind::received_pdo, 0x181},
                                    {CobIdKind::sent_pdo, 0x201},
                                    {static_cast<CobIdKind>(9), 0x7FF}};
  const Shown cobs = format_cob_id_list(0, cob_entries);
  EXPECT_EQ(cobs.text,
            "COB-ID list 0: 3 entries\n  0x181  first byte 0x00 (a PDO the module receives)\n"
            "  0x201  first byte 0x01 (a PDO the module sends)\n  0x7FF  first byte 0x09");
  EXPECT_EQ(json_text(cobs.json),
            R"({"list":0,"count":3,"entries":[{"first_byte":0,"cob_id":385},)"
            R"({"first_byte":1,"cob_id":513},{"first_byte":9,"cob_id":2047}]})");
}

// The limit of 400 bytes holds for a line, not for the whole message: the quote and 399 letters
// stay, the note gives the line's full size of 1000 + 2 = 1002 bytes, and the line "next" after it
// is kept. A line of exactly 400 bytes passes uncut.
TEST(ShownMessage, ShowsControlBytesAsHexAndCutsLongLines) {
  const std::string long_word(1000, 'a');
  // The row with the NUL passes its length of 25 to the constructor, since a string made from the
  // bare literal would end at the NUL and the escaping after it would go untested.
  const struct {
    std::string text;
    std::string shown;
  } rows[] = {
      {"unknown command 'fro\x1b[2Jb'", "unknown command 'fro\\x1B[2Jb'"},
      {std::string("NUL \0, BEL \a, CR \r, DEL \x7f", 25),
       "NUL \\x00, BEL \\x07, CR \\x0D, DEL \\x7F"},
      {"line one\nusage: two", "line one\nusage: two"},  // the message's own lines stay
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},        // UTF-8 is no control byte
      {"'" + long_word + "'\nnext", "'" + std::string(399, 'a') + "... (1002 bytes, cut)\nnext"},
      {std::string(400, 'b'), std::string(400, 'b')},
  };
  for (const auto &row : rows) {
    // The label is cut to 40 characters so that a failure does not print a row of a thousand
    // letters as its name.
    SCOPED_TRACE(row.text.substr(0, 40));
    EXPECT_EQ(shown_message(row.text), row.shown);
  }
}

}  // namespace
}  // namespace tarnix::tool
