// The gateway protocol: a request line, the library call it makes and the response line, with a
// fake of the library calls that records each call and answers as a row says.
#include "gateway.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>

#include "tarnix.hpp"

namespace tarnix::tool::gateway {
namespace {

/// What the fake's next call gives: an error it throws, or the outputs it hands back.
struct Answer {
  /// Thrown as tarnix::Error; none: the call succeeds.
  std::error_code error{};
  /// upload: what the node delivered, as Tarnix_ReadSDO writes it, decoded by the interface.
  std::vector<uint8_t> bytes{};
  /// state, read_di, read_ai: the value handed back.
  int value = 0;
  /// download: thrown as tarnix::SdoAbort with this code.
  std::optional<uint32_t> abort{};
  /// The module reset the thrown error says the call met.
  tarnix::ModuleReset reset = tarnix::ModuleReset::none;
};

// Writes bytes as two capital hex digits with a blank between them, and nothing for an empty span.
// The download's record puts this into brackets, so a write of no data reads as [] and still
// differs from no call.
std::string hex_list(std::span<const uint8_t> data) {
  std::string text;
  for (std::size_t k = 0; k < data.size(); ++k) {
    // Room for a blank, two digits and the closing NUL, which is the longest text one byte can
    // need here.
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02X", k == 0 ? "" : " ", data[k]);
    text += pair;
  }
  return text;
}

/// Records every call as text ("ReadSDO(5, 0x1018, 1)") and answers with `answer`.
class FakeLink final : public Link {
 public:
  // Holds for each call until a test changes it. Left as it is, calls succeed, the value is 0 and
  // an upload gets no bytes at all.
  Answer answer;
  // Kept in the order of the calls, so a test can prove both that a request made exactly one call
  // and that a refused request made none.
  std::vector<std::string> calls;
  std::deque<tarnix::Event> events;

  // The call is recorded before the answer is decoded, and a set error leaves here by way of
  // record. An SDO abort of a read is not thrown by the fake: it is put into the answer's bytes as
  // an abort frame and comes out of decode_upload.
  tarnix::Upload upload(uint8_t node, uint16_t index, uint8_t subindex) override {
    record("ReadSDO(%u, 0x%04X, %u)", node, index, subindex);
    return tarnix::decode_upload(answer.bytes);
  }
  // The data is recorded in the order given, which is how the write tests see the byte order. A
  // set error is thrown first, by record; the abort follows only when there is none.
  void download(uint8_t node, uint16_t index, uint8_t subindex,
                std::span<const uint8_t> bytes) override {
    record("WriteSDO(%u, 0x%04X, %u, [%s])", node, index, subindex, hex_list(bytes).c_str());
    if (answer.abort) throw tarnix::SdoAbort(*answer.abort, "fake download");
  }
  // Recorded as the command's number, so the rows check the value itself: 1 for start, 2 for stop,
  // 128 for pre-operational, 129 and 130 for the two resets.
  void set_state(uint8_t node, tarnix::NmtCommand command) override {
    record("ChangeState(%u, %u)", node, static_cast<unsigned>(command));
  }
  // The number is cast without a check, so a row can hand back a state that has no name, such as
  // 0x12, and see how the gateway shows it.
  tarnix::NmtState state(uint8_t node) override {
    record("GetState(%u)", node);
    return static_cast<tarnix::NmtState>(answer.value);
  }
  void guard(uint8_t node, uint16_t guard_time, uint8_t life_time_factor) override {
    record("Guarding(%u, %u, %u)", node, guard_time, life_time_factor);
  }
  // The optional period is recorded as two numbers, a flag and a time. SYNC sent once gives 0 and
  // 0, a period of 100 gives 1 and 100, so an absent period can be told from a period of 0.
  void sync(uint16_t cob_id, std::optional<uint16_t> period) override {
    record("SendSYNC(0x%03X, %u, %u)", cob_id, period ? 1u : 0u, period.value_or(0));
  }
  void scan() override { record("ScanNodeList()"); }
  uint8_t read_di(uint8_t node, uint8_t channel) override {
    record("ReadDI(%u, %u)", node, channel);
    return static_cast<uint8_t>(answer.value);
  }
  void write_do(uint8_t node, uint8_t channel, uint8_t value) override {
    record("WriteDO(%u, %u, 0x%02X)", node, channel, value);
  }
  // The answer's value is an int and narrows to 16 bits here, which keeps the sign: -1000 comes
  // back as -1000.
  int16_t read_ai(uint8_t node, uint8_t channel) override {
    record("ReadAI(%u, %u)", node, channel);
    return static_cast<int16_t>(answer.value);
  }
  void write_ao(uint8_t node, uint8_t channel, int16_t value) override {
    record("WriteAO(%u, %u, %d)", node, channel, value);
  }
  // Takes events from the front, in the order they were queued, and gives an empty optional when
  // none is left. Unlike the other calls it is not recorded and does not throw the answer's error,
  // so polling for events cannot disturb the check of the calls.
  std::optional<tarnix::Event> next_event() override {
    if (events.empty()) return std::nullopt;
    tarnix::Event event = events.front();
    events.pop_front();
    return event;
  }
  float version() override {
    record("GetVersion()");
    return 1.01f;
  }

 private:
  /// Keeps the call as text, then fails as the answer says; the arguments go through the usual
  /// promotions of a variadic call.
  template <class... Args>
  void record(const char *format, Args... args) {
    // A longer text would be cut without notice. The longest write in the rows has 43 bytes: 128
    // characters of hex and 26 around them make 154, so it fits.
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    // Must come before the throw: the rows for time-outs and module errors expect the failed call
    // among the calls as well.
    calls.emplace_back(text);
    if (answer.error) throw tarnix::Error(answer.error, "fake call", answer.reset);
  }
  // For calls without arguments. Overload resolution prefers this function to the template with an
  // empty pack, so the text is kept as it is and is not read as a format.
  void record(const char *text) {
    calls.emplace_back(text);
    if (answer.error) throw tarnix::Error(answer.error, "fake call", answer.reset);
  }
};

// One request with its whole round trip. The rows are braced lists without member names, so the
// order of the members here is the order of the values in the rows; a new member belongs at the
// end.
struct Case {
  const char *name;
  // A string rather than a character pointer, because some requests hold a NUL, after which a
  // pointer's text would end.
  std::string line;
  // Most rows fill this by position: {{}, frame} is success with these bytes, {error} alone is a
  // failure, a third value is the number handed back, and a fourth is the abort code of a
  // download.
  Answer answer;
  std::string call;  ///< the one call made; empty when nothing may be sent
  std::string response;
};

// Runs each row with a new link and a new responder, so a default node or an event setting from
// one row cannot reach the next. The response and the calls are both checked, since a right answer
// after a wrong call would still be a fault on the bus.
void check(const std::vector<Case> &rows) {
  for (const Case &row : rows) {
    SCOPED_TRACE(row.name);
    FakeLink link;
    link.answer = row.answer;
    Responder responder(link);
    const std::string response = responder.answer(row.line);
    EXPECT_EQ(response, row.response);
    // The protocol is made of lines, so a raw line feed in a response would reach the client as
    // two answers. The cast to an unsigned byte is needed where char is signed: 0xC3 of a UTF-8
    // character would be negative there and count as below 0x20.
    EXPECT_FALSE(std::any_of(response.begin(), response.end(), [](char c) {
      return static_cast<uint8_t>(c) < 0x20 || c == 0x7F;
    })) << "a control byte in the response";
    // With an empty call nothing may have reached the link. The streamed front() is evaluated only
    // when the expectation fails, that is when there is an element to show. The other branch
    // compares the whole vector, so a second call fails the row just as a wrong argument does.
    if (row.call.empty())
      EXPECT_TRUE(link.calls.empty()) << link.calls.front();
    else
      EXPECT_EQ(link.calls, std::vector<std::string>{row.call});
  }
}

/// The answer to a hex value that is none.
std::string hex_error(const std::string &value) {
  // The message repeats the whole value with its inner blanks, not just the byte at fault: for "1
  // 2 3g" all three parts stand between the quotes.
  return "hex value: '" + value +
         "' is not hex bytes (one or two digits a byte between blanks, 01 2 30 ff, or pairs "
         "without blanks, 010230FF)";
}

// Used for the expected record of the largest download, where one "AA" and 42 times " AA" stand
// for 43 bytes.
std::string repeated(const std::string &text, std::size_t times) {
  std::string all;
  for (std::size_t k = 0; k < times; ++k)
    all += text;
  return all;
}

/// A segmented upload of 8 bytes as the library delivers it: two segment frames back to back,
/// the second with 6 bytes unused and the last-segment bit.
std::vector<uint8_t> segmented8(const std::array<uint8_t, 8> &v) {
  // An expedited reply carries at most four bytes, so a value of 64 bits has to come this way.
  // Seven bytes go in the first frame and v[7] in the second. Its 0x1D is 0x10 for the toggle bit,
  // 0x0C for the count 6 in bits 1 to 3, and 0x01 for the last segment.
  return {0x00, v[0], v[1], v[2], v[3], v[4], v[5], v[6], 0x1D, v[7], 0, 0, 0, 0, 0, 0};
}

// The datatype at the end of a read decides how the same bytes are written: 4E 52 54 00 is 5526094
// as u32, 0x0054524E as x32, TlJUAA== as os, and the bare bytes in hex when no datatype is given.
// It has no effect on the call, which is ReadSDO with the same three arguments in each case.
TEST(GatewayRead, ShowsTheValueAsItsDatatypeSays) {
  // An expedited reply for 0x1018:01 with four bytes of value, low byte first.
  const std::vector<uint8_t> vendor{0x43, 0x18, 0x10, 0x01, 0x4E, 0x52, 0x54, 0x00};
  // Nine characters in two segments. The second frame's 0x1B holds the toggle bit, the
  // last-segment bit and the count 5 of unused bytes, so two of its bytes count: a quote and the
  // digit 1. This gives the reader a blank, a quote and a segment border in one value.
  const std::vector<uint8_t> name{0x00, 'T', 'X', ' ', 'n', 'o', 'd', 'e',
                                  0x1B, '"', '1', 0,   0,   0,   0,   0};
  // A vs value is put in quotes even when it is made of digits, so a client can tell text from a
  // number, and a quote inside is doubled. Trailing NULs are dropped as padding, which turns a
  // lone NUL into an empty text. Bytes from 0x80 up pass unchanged, even the cut-off 0xC3 at the
  // end of a row. Command and datatype match in either case, a net may stand before the node, and
  // text after # is a comment.
  check({
      {"u32", "[1] 5 r 0x1018 1 u32", {{}, vendor}, "ReadSDO(5, 0x1018, 1)", "[1] 5526094"},
      {"x32", "[1] 5 r 0x1018 1 x32", {{}, vendor}, "ReadSDO(5, 0x1018, 1)", "[1] 0x0054524E"},
      {"i32",
       "[1] 5 r 0x6424 1 i32",
       {{}, {0x43, 0x24, 0x64, 0x01, 0xE0, 0xB1, 0xFF, 0xFF}},
       "ReadSDO(5, 0x6424, 1)",
       "[1] -20000"},
      {"r32",
       "[1] 5 r 0x6424 1 r32",
       {{}, {0x43, 0x24, 0x64, 0x01, 0x00, 0x00, 0xC0, 0x3F}},
       "ReadSDO(5, 0x6424, 1)",
       "[1] 1.5"},
      {"os", "[1] 5 r 0x1018 1 os", {{}, vendor}, "ReadSDO(5, 0x1018, 1)", "[1] TlJUAA=="},
      {"no datatype: hex",
       "[1] 5 r 0x1018 1",
       {{}, vendor},
       "ReadSDO(5, 0x1018, 1)",
       "[1] 4E 52 54 00"},
      {"u16",
       "[2] 5 read 0x1017 0 u16",
       {{}, {0x4B, 0x17, 0x10, 0x00, 0xE8, 0x03, 0, 0}},
       "ReadSDO(5, 0x1017, 0)",
       "[2] 1000"},
      {"i16",
       "[2] 5 r 0x6401 1 i16",
       {{}, {0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC, 0, 0}},
       "ReadSDO(5, 0x6401, 1)",
       "[2] -1000"},
      {"x16",
       "[2] 5 r 0x6401 1 x16",
       {{}, {0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC, 0, 0}},
       "ReadSDO(5, 0x6401, 1)",
       "[2] 0xFC18"},
      {"us",
       "[2] 5 r 0x6401 1 us",
       {{}, {0x4B, 0x01, 0x64, 0x01, 0x41, 0x00, 0, 0}},
       "ReadSDO(5, 0x6401, 1)",
       "[2] QQA="},
      {"u8",
       "[3] 5 r 0x6200 1 u8",
       {{}, {0x4F, 0x00, 0x62, 0x01, 0xFF, 0, 0, 0}},
       "ReadSDO(5, 0x6200, 1)",
       "[3] 255"},
      {"i8",
       "[3] 5 r 0x6200 1 i8",
       {{}, {0x4F, 0x00, 0x62, 0x01, 0xFF, 0, 0, 0}},
       "ReadSDO(5, 0x6200, 1)",
       "[3] -1"},
      {"x8",
       "[3] 5 r 0x6200 1 x8",
       {{}, {0x4F, 0x00, 0x62, 0x01, 0x0A, 0, 0, 0}},
       "ReadSDO(5, 0x6200, 1)",
       "[3] 0x0A"},
      {"b",
       "[3] 5 r 0x6423 0 b",
       {{}, {0x4F, 0x23, 0x64, 0x00, 0x01, 0, 0, 0}},
       "ReadSDO(5, 0x6423, 0)",
       "[3] 1"},
      {"vs always in quotes",
       "[4] 5 r 0x2001 0 vs",
       {{}, {0x47, 0x01, 0x20, 0x00, 'a', 'b', 'c', 0}},
       "ReadSDO(5, 0x2001, 0)",
       "[4] \"abc\""},
      {"vs of digits",
       "[4] 5 r 0x2001 0 vs",
       {{}, {0x4B, 0x01, 0x20, 0x00, '1', '2', 0, 0}},
       "ReadSDO(5, 0x2001, 0)",
       "[4] \"12\""},
      {"vs of NULs alone is empty",
       "[4] 5 r 0x2001 0 vs",
       {{}, {0x4F, 0x01, 0x20, 0x00, 0, 0, 0, 0}},
       "ReadSDO(5, 0x2001, 0)",
       "[4] \"\""},
      {"vs of UTF-8 text passes as it is",
       "[4] 5 r 0x2001 0 vs",
       {{}, {0x43, 0x01, 0x20, 0x00, 0xC3, 0xA9, '#', 0xC3}},
       "ReadSDO(5, 0x2001, 0)",
       "[4] \"\xC3\xA9#\xC3\""},
      {"vs with a blank and a quote, segmented",
       "[4] 5 r 0x1008 0 vs",
       {{}, name},
       "ReadSDO(5, 0x1008, 0)",
       "[4] \"TX node\"\"1\""},
      {"d", "[4] 5 r 0x1008 0 d", {{}, name}, "ReadSDO(5, 0x1008, 0)", "[4] VFggbm9kZSIx"},
      {"u64",
       "[5] 5 r 0x2002 0 u64",
       {{}, segmented8({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
       "ReadSDO(5, 0x2002, 0)",
       "[5] 18446744073709551615"},
      {"i64",
       "[5] 5 r 0x2002 0 i64",
       {{}, segmented8({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
       "ReadSDO(5, 0x2002, 0)",
       "[5] -2"},
      {"x64",
       "[5] 5 r 0x2002 0 x64",
       {{}, segmented8({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01})},
       "ReadSDO(5, 0x2002, 0)",
       "[5] 0x0123456789ABCDEF"},
      {"r64",
       "[5] 5 r 0x2002 0 r64",
       {{}, segmented8({0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F})},
       "ReadSDO(5, 0x2002, 0)",
       "[5] 0.1"},
      {"datatype in capitals",
       "[6] 5 R 0x1018 1 U32",
       {{}, vendor},
       "ReadSDO(5, 0x1018, 1)",
       "[6] 5526094"},
      {"no sequence number", "5 r 0x1018 1 u32", {{}, vendor}, "ReadSDO(5, 0x1018, 1)", "5526094"},
      {"net 1 and a comment",
       "[7] 1 5 r 0x1018 1 u32 # vendor ID",
       {{}, vendor},
       "ReadSDO(5, 0x1018, 1)",
       "[7] 5526094"},
  });
}

// Two sources of failure meet here. Some rows let the call throw, and the error is mapped to a
// gateway code: 103 for a time-out, 102 for a module error, 100 for an upload that is too long. In
// the others the call succeeds, but the bytes are an abort frame, do not fit the datatype or stop
// before the last segment.
TEST(GatewayRead, AnswersWhatIsNoValueWithAnError) {
  // 0x80 marks an abort frame; its last four bytes are the code, low byte first, so 11 00 09 06 is
  // 0x06090011, which the response gives in place of a gateway code.
  const std::vector<uint8_t> abort{0x80, 0x18, 0x10, 0x07, 0x11, 0x00, 0x09, 0x06};
  // One segment whose first byte lacks the last-segment bit. The text so far is not handed out as
  // a value, since the client could not see that it is cut; it is answered as a time-out.
  const std::vector<uint8_t> unfinished{0x00, 'T', 'X', ' ', 'n', 'o', 'd', 'e'};
  // In the rows with a module reset the fifth value says what became of the link, and the response
  // adds that to the same module error 03: configured again, or not. Without a reset nothing is
  // added. For vs, a NUL at the end is padding, but one between 'a' and 'b' is refused like the
  // line feed 0x0A, as the client would otherwise get a changed or broken line.
  check({
      {"abort",
       "[1] 5 r 0x1018 7 u32",
       {{}, abort},
       "ReadSDO(5, 0x1018, 7)",
       "[1] ERROR:0x06090011 #sub-index does not exist"},
      {"timeout",
       "[2] 5 r 0x1018 1",
       {tarnix::errc::timeout},
       "ReadSDO(5, 0x1018, 1)",
       "[2] ERROR:103 #time-out"},
      {"module error",
       "[3] 9 r 0x1000 0",
       {tarnix::module_error(4)},
       "ReadSDO(9, 0x1000, 0)",
       "[3] ERROR:102 #request not processed due to internal state: module error 04: node not in "
       "node list"},
      {"nothing delivered",
       "[3] 5 r 0x1000 0",
       {tarnix::errc::nothing_delivered},
       "ReadSDO(5, 0x1000, 0)",
       "[3] ERROR:102 #request not processed due to internal state: nothing delivered: the call "
       "succeeded but wrote none of its outputs"},
      {"upload of more than 255 bytes",
       "[4] 5 r 0x1008 0",
       {tarnix::errc::data_length},
       "ReadSDO(5, 0x1008, 0)",
       "[4] ERROR:100 #request not supported: the upload is longer than 255 bytes, or segments "
       "of it were lost"},
      {"a read that met a module reset, the link configured again",
       "[4] 5 r 0x1008 0",
       {tarnix::errc::module_link_not_configured, {}, 0, {}, tarnix::ModuleReset::reconfigured},
       "ReadSDO(5, 0x1008, 0)",
       "[4] ERROR:102 #request not processed due to internal state: module error 03: link not "
       "configured: the module was reset: link configured again"},
      {"a write that met a module reset, not configured again",
       "[4] 5 w 0x1017 0 u16 1000",
       {tarnix::errc::module_link_not_configured, {}, 0, {}, tarnix::ModuleReset::not_reconfigured},
       "WriteSDO(5, 0x1017, 0, [E8 03])",
       "[4] ERROR:102 #request not processed due to internal state: module error 03: link not "
       "configured: the module is not configured: configuring the link again failed"},
      {"module error 03 without a reset met",
       "[4] 5 state",
       {tarnix::errc::module_link_not_configured},
       "GetState(5)",
       "[4] ERROR:102 #request not processed due to internal state: module error 03: link not "
       "configured"},
      {"size does not match the type",
       "[5] 5 r 0x1018 1 u16",
       {{}, {0x43, 0x18, 0x10, 0x01, 0x4E, 0x52, 0x54, 0x00}},
       "ReadSDO(5, 0x1018, 1)",
       "[5] ERROR:102 #request not processed due to internal state: 4 bytes came, u16 takes 2"},
      {"segments without the last one",
       "[6] 5 r 0x1008 0 vs",
       {{}, unfinished},
       "ReadSDO(5, 0x1008, 0)",
       "[6] ERROR:103 #time-out: the segmented upload stopped before its last segment"},
      {"vs ending in a control character",
       "[7] 5 r 0x1018 1 vs",
       {{}, {0x43, 0x18, 0x10, 0x01, 0x4E, 0x52, 0x54, 0x01}},
       "ReadSDO(5, 0x1018, 1)",
       "[7] ERROR:102 #request not processed due to internal state: the value holds the control "
       "character 0x01, which cannot travel on a line; read it as os or hex"},
      {"vs holding a NUL before its end",
       "[7] 5 r 0x1018 1 vs",
       {{}, {0x43, 0x18, 0x10, 0x01, 'a', 0x00, 'b', 0x00}},
       "ReadSDO(5, 0x1018, 1)",
       "[7] ERROR:102 #request not processed due to internal state: the value holds the control "
       "character 0x00, which cannot travel on a line; read it as os or hex"},
      {"vs holding a line feed",
       "[7] 5 r 0x1018 1 vs",
       {{}, {0x4B, 0x18, 0x10, 0x01, 'a', '\n', 0, 0}},
       "ReadSDO(5, 0x1018, 1)",
       "[7] ERROR:102 #request not processed due to internal state: the value holds the control "
       "character 0x0A, which cannot travel on a line; read it as os or hex"},
  });
}

// The records show the bytes that would go to the node, so they prove the encoding itself. A
// negative number is two's complement in the width of its type: -1000 as i16 is 65536 - 1000 =
// 64536 = 0xFC18, sent as 18 FC. The x types take the same numbers as the u types.
TEST(GatewayWrite, SendsTheValueLeastSignificantByteFirst) {
  // In quotes a doubled quote stands for one quote and # starts no comment, so "say ""hi"" #1" is
  // eleven bytes. Hex data comes in two forms that may not be mixed: one or two digits between
  // blanks, or pairs without blanks. 86 digits are 43 bytes, the most one download takes. An abort
  // is thrown here by the fake's download, while a read finds it in the delivered frame, yet both
  // are answered in the same form.
  check({
      {"u8 in hex", "[1] 5 w 0x6200 1 u8 0x55", {}, "WriteSDO(5, 0x6200, 1, [55])", "[1] OK"},
      {"i8", "[1] 5 write 0x6200 1 i8 -1", {}, "WriteSDO(5, 0x6200, 1, [FF])", "[1] OK"},
      {"b", "[1] 5 w 0x6423 0 b 1", {}, "WriteSDO(5, 0x6423, 0, [01])", "[1] OK"},
      {"x8", "[1] 5 w 0x6200 1 x8 0x0A", {}, "WriteSDO(5, 0x6200, 1, [0A])", "[1] OK"},
      {"u16", "[2] 5 w 0x1017 0 u16 1000", {}, "WriteSDO(5, 0x1017, 0, [E8 03])", "[2] OK"},
      {"i16", "[2] 5 w 0x6411 1 i16 -1000", {}, "WriteSDO(5, 0x6411, 1, [18 FC])", "[2] OK"},
      {"x16", "[2] 5 w 0x6411 1 x16 0x1234", {}, "WriteSDO(5, 0x6411, 1, [34 12])", "[2] OK"},
      {"u32",
       "[3] 5 w 0x1014 0 u32 0x80000085",
       {},
       "WriteSDO(5, 0x1014, 0, [85 00 00 80])",
       "[3] OK"},
      {"i32", "[3] 5 w 0x6424 1 i32 -20000", {}, "WriteSDO(5, 0x6424, 1, [E0 B1 FF FF])", "[3] OK"},
      {"x32", "[3] 5 w 0x1005 0 x32 0x80", {}, "WriteSDO(5, 0x1005, 0, [80 00 00 00])", "[3] OK"},
      {"r32", "[3] 5 w 0x6424 1 r32 1.5", {}, "WriteSDO(5, 0x6424, 1, [00 00 C0 3F])", "[3] OK"},
      {"u64",
       "[4] 5 w 0x2002 0 u64 18446744073709551615",
       {},
       "WriteSDO(5, 0x2002, 0, [FF FF FF FF FF FF FF FF])",
       "[4] OK"},
      {"i64 minimum",
       "[4] 5 w 0x2002 0 i64 -9223372036854775808",
       {},
       "WriteSDO(5, 0x2002, 0, [00 00 00 00 00 00 00 80])",
       "[4] OK"},
      {"x64",
       "[4] 5 w 0x2002 0 x64 0x0123456789ABCDEF",
       {},
       "WriteSDO(5, 0x2002, 0, [EF CD AB 89 67 45 23 01])",
       "[4] OK"},
      {"r64",
       "[4] 5 w 0x2002 0 r64 0.1",
       {},
       "WriteSDO(5, 0x2002, 0, [9A 99 99 99 99 99 B9 3F])",
       "[4] OK"},
      {"vs in quotes with a doubled quote",
       "[5] 5 w 0x2001 0 vs \"say \"\"hi\"\" #1\"",
       {},
       "WriteSDO(5, 0x2001, 0, [73 61 79 20 22 68 69 22 20 23 31])",
       "[5] OK"},
      {"vs without quotes",
       "[5] 5 w 0x2001 0 vs abc",
       {},
       "WriteSDO(5, 0x2001, 0, [61 62 63])",
       "[5] OK"},
      {"vs empty", "[5] 5 w 0x2001 0 vs \"\"", {}, "WriteSDO(5, 0x2001, 0, [])", "[5] OK"},
      {"vs of UTF-8 text in quotes",
       "[5] 5 w 0x2001 0 vs \"caf\xC3\xA9 \xE2\x82\xAC\"",
       {},
       "WriteSDO(5, 0x2001, 0, [63 61 66 C3 A9 20 E2 82 AC])",
       "[5] OK"},
      {"vs of UTF-8 text without quotes",
       "[5] 5 w 0x2001 0 vs \xC3\xA9",
       {},
       "WriteSDO(5, 0x2001, 0, [C3 A9])",
       "[5] OK"},
      {"os", "[6] 5 w 0x2001 0 os AQID", {}, "WriteSDO(5, 0x2001, 0, [01 02 03])", "[6] OK"},
      {"us", "[6] 5 w 0x2001 0 us QQBCAA==", {}, "WriteSDO(5, 0x2001, 0, [41 00 42 00])", "[6] OK"},
      {"d", "[6] 5 w 0x2001 0 d AQ==", {}, "WriteSDO(5, 0x2001, 0, [01])", "[6] OK"},
      {"hex bytes of one or two digits between blanks",
       "[7] 5 w 0x2001 0 hex 01 2 30 ff",
       {},
       "WriteSDO(5, 0x2001, 0, [01 02 30 FF])",
       "[7] OK"},
      {"hex pairs without blanks",
       "[7] 5 w 0x2001 0 hex 010230fF",
       {},
       "WriteSDO(5, 0x2001, 0, [01 02 30 FF])",
       "[7] OK"},
      {"hex of one digit", "[7] 5 w 0x2001 0 hex 0", {}, "WriteSDO(5, 0x2001, 0, [00])", "[7] OK"},
      {"hex of one pair", "[7] 5 w 0x2001 0 hex e8", {}, "WriteSDO(5, 0x2001, 0, [E8])", "[7] OK"},
      {"hex between tabs and blanks",
       "[7] 5 w 0x2001 0 hex \t0 \t a  # two bytes",
       {},
       "WriteSDO(5, 0x2001, 0, [00 0A])",
       "[7] OK"},
      {"43 bytes fit",
       "[7] 5 w 0x2001 0 hex " + std::string(86, 'A'),
       {},
       "WriteSDO(5, 0x2001, 0, [AA" + repeated(" AA", 42) + "])",
       "[7] OK"},
      {"abort",
       "[8] 5 w 0x1000 0 u32 1",
       {{}, {}, 0, 0x06010002},
       "WriteSDO(5, 0x1000, 0, [01 00 00 00])",
       "[8] ERROR:0x06010002 #attempt to write a read-only object"},
      {"timeout",
       "[8] 5 w 0x1017 0 u16 0",
       {tarnix::errc::timeout},
       "WriteSDO(5, 0x1017, 0, [00 00])",
       "[8] ERROR:103 #time-out"},
  });
}

/// Node 5's device file: the datatype of a read or write of its entries may be left out.
const tarnix::od::Dictionary &io_device() {
  // Loaded once, on the first use, and kept until the program ends. The responder is given a
  // pointer to it, so it must outlive the rows; a local that is not static would leave that
  // pointer dangling.
  static const tarnix::od::Dictionary dictionary = [] {
    tarnix::od::Diagnostics diagnostics;
    // The path starts at this source file's own directory, so od/io_device.eds has to stay beside
    // the tests and be there when they run.
    return tarnix::od::Dictionary::load(
        std::filesystem::path(__FILE__).parent_path() / "od" / "io_device.eds", diagnostics);
  }();
  return dictionary;
}

// The order of choice for a datatype: the one in the request, then the one of the entry in the
// node's device file. If there is neither, a read falls back to hex. A write cannot, as its bytes
// depend on the type, so the first word after the subindex is taken for a datatype and '7' is
// refused.
TEST(GatewayDictionary, TheDatatypeLeftOutIsTheDeviceFilesEntrys) {
  // The value of a write without a datatype is held to the file's type: 70000 is above 65535, so
  // the u16 entry refuses it before a call is made. The frames here end after their data, without
  // the padding to eight bytes, and are decoded all the same.
  const std::vector<Case> rows = {
      {"u16 from the file",
       "[1] 5 r 0x1017 0",
       {.bytes = {0x4B, 0x17, 0x10, 0x00, 0xE8, 0x03}},
       "ReadSDO(5, 0x1017, 0)",
       "[1] 1000"},
      {"i16 from the file",
       "[2] 5 r 0x6401 1",
       {.bytes = {0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC}},
       "ReadSDO(5, 0x6401, 1)",
       "[2] -1000"},
      {"a datatype given wins",
       "[3] 5 r 0x1017 0 x16",
       {.bytes = {0x4B, 0x17, 0x10, 0x00, 0xE8, 0x03}},
       "ReadSDO(5, 0x1017, 0)",
       "[3] 0x03E8"},
      {"an entry the file lacks reads as hex",
       "[4] 5 r 0x2FFF 0",
       {.bytes = {0x4F, 0xFF, 0x2F, 0x00, 0x2A}},
       "ReadSDO(5, 0x2FFF, 0)",
       "[4] 2A"},
      {"another node has no file",
       "[5] 2 r 0x1017 0",
       {.bytes = {0x4B, 0x17, 0x10, 0x00, 0xE8, 0x03}},
       "ReadSDO(2, 0x1017, 0)",
       "[5] E8 03"},
      {"a write with the file's type",
       "[6] 5 w 0x1017 0 1000",
       {},
       "WriteSDO(5, 0x1017, 0, [E8 03])",
       "[6] OK"},
      {"a write with a datatype given",
       "[7] 5 w 0x1017 0 u8 7",
       {},
       "WriteSDO(5, 0x1017, 0, [07])",
       "[7] OK"},
      {"a write the file's type refuses",
       "[8] 5 w 0x1017 0 70000",
       {},
       "",
       "[8] ERROR:101 #syntax error: u16 value: '70000' is out of range 0 to 65535 (0xFFFF)"},
      {"a write of an entry the file lacks needs its datatype",
       "[9] 5 w 0x2FFF 0 7",
       {},
       "",
       "[9] ERROR:101 #syntax error: '7' is no datatype (help datatype lists them)"},
  };
  // The loop of check is repeated here because check makes its responder without a lookup for
  // device files.
  for (const Case &row : rows) {
    SCOPED_TRACE(row.name);
    FakeLink link;
    link.answer = row.answer;
    // The lookup is asked by node and gives a null pointer for a node without a file. Node 2 takes
    // that way, and its 0x1017 reads as the hex E8 03, where node 5 gets 1000.
    Responder responder(link, false, [](uint8_t node) -> const tarnix::od::Dictionary * {
      return node == 5 ? &io_device() : nullptr;
    });
    EXPECT_EQ(responder.answer(row.line), row.response);
    if (row.call.empty())
      EXPECT_TRUE(link.calls.empty()) << link.calls.front();
    else
      EXPECT_EQ(link.calls, std::vector<std::string>{row.call});
  }
}

// Nothing may reach the link before the whole line has been understood, so the call is empty
// throughout. The sequence number is read first: once it is valid, later errors carry it, even a
// quote left open at the end of the line. If it cannot be read itself, the answer carries [0], as
// there is no number to give back. 4294967296 is 2 to the power of 32, one more than a sequence
// number can hold.
TEST(GatewayRefusal, SendsNothingForAMalformedRequest) {
  // The start shared by the responses below: 101 is the code for a line that breaks the grammar or
  // holds a number outside its range.
  const std::string syntax = "ERROR:101 #syntax error: ";
  // Lines with a NUL are built with an explicit length, such as 23, or they would end at the NUL.
  // Bad words are quoted back with control bytes escaped, so 0x01 comes out as \x01 and the
  // response stays one line. A minus before an unsigned type is reported as no number, not as out
  // of range, and an x type is checked and named as its u type: 0x100 for x8 is an error of a u8
  // value.
  check({
      {"no index", "[1] 5 r", {}, "", "[1] " + syntax + "index missing"},
      {"index above 16 bits",
       "[1] 5 r 0x10000 0",
       {},
       "",
       "[1] " + syntax + "index: '0x10000' is out of range 0 to 65535 (0xFFFF)"},
      {"subindex above 8 bits",
       "[1] 5 r 0x1000 256",
       {},
       "",
       "[1] " + syntax + "subindex: '256' is out of range 0 to 255 (0xFF)"},
      {"index not a number",
       "[1] 5 r 1O00 0",
       {},
       "",
       "[1] " + syntax + "index: '1O00' is not a number (decimal or 0x hex)"},
      {"no such datatype",
       "[1] 5 r 0x1000 0 u33",
       {},
       "",
       "[1] " + syntax + "'u33' is no datatype (help datatype lists them)"},
      {"a word too many",
       "[1] 5 r 0x1000 0 u32 more",
       {},
       "",
       "[1] " + syntax + "unexpected 'more'"},
      {"u8 too big",
       "[2] 5 w 0x6200 1 u8 256",
       {},
       "",
       "[2] " + syntax + "u8 value: '256' is out of range 0 to 255 (0xFF)"},
      {"i8 too small",
       "[2] 5 w 0x6200 1 i8 -129",
       {},
       "",
       "[2] " + syntax + "i8 value: '-129' is out of range -128 to 127"},
      {"u16 negative",
       "[2] 5 w 0x1017 0 u16 -1",
       {},
       "",
       "[2] " + syntax + "u16 value: '-1' is not a number (decimal or 0x hex)"},
      {"b 2",
       "[2] 5 w 0x6423 0 b 2",
       {},
       "",
       "[2] " + syntax + "b value: '2' is out of range 0 to 1 (0x1)"},
      {"x8 too big",
       "[2] 5 w 0x6200 1 x8 0x100",
       {},
       "",
       "[2] " + syntax + "u8 value: '0x100' is out of range 0 to 255 (0xFF)"},
      {"u64 too big",
       "[2] 5 w 0x2002 0 u64 18446744073709551616",
       {},
       "",
       "[2] " + syntax +
           "u64 value: '18446744073709551616' is no number in range (decimal or 0x hex)"},
      {"i64 too big",
       "[2] 5 w 0x2002 0 i64 9223372036854775808",
       {},
       "",
       "[2] " + syntax +
           "i64 value: '9223372036854775808' is no number in range (decimal or 0x hex)"},
      {"r32 too big",
       "[2] 5 w 0x6424 1 r32 1e39",
       {},
       "",
       "[2] " + syntax + "r32 value: '1e39' is no number that fits"},
      {"r64 not a number",
       "[2] 5 w 0x2002 0 r64 1.5x",
       {},
       "",
       "[2] " + syntax + "r64 value: '1.5x' is no number that fits"},
      {"no value", "[2] 5 w 0x1017 0 u16", {}, "", "[2] " + syntax + "value missing"},
      {"vs quote not closed",
       "[3] 5 w 0x2001 0 vs \"abc",
       {},
       "",
       "[3] " + syntax + "a quoted value is not closed by a quote and a blank"},
      {"vs quote followed by more",
       "[3] 5 w 0x2001 0 vs \"ab\"c",
       {},
       "",
       "[3] " + syntax + "a quoted value is not closed by a quote and a blank"},
      {"vs blanks without quotes",
       "[3] 5 w 0x2001 0 vs a b",
       {},
       "",
       "[3] " + syntax + "unexpected 'b'"},
      {"vs unquoted after a tab, the control byte shown escaped",
       "[3] 5 w 0x2001 0 vs a\tb\x01",
       {},
       "",
       "[3] " + syntax + "unexpected 'b\\x01'"},
      {"vs with a tab in quotes",
       "[3] 5 w 0x2001 0 vs \"a\tb\"",
       {},
       "",
       "[3] " + syntax +
           "vs value: the control character 0x09 cannot be written in a line; write the value as "
           "os or hex"},
      {"vs with a control byte",
       "[3] 5 w 0x2001 0 vs a\x1B",
       {},
       "",
       "[3] " + syntax +
           "vs value: the control character 0x1B cannot be written in a line; write the value as "
           "os or hex"},
      {"vs with DEL",
       "[3] 5 w 0x2001 0 vs \"\x7F\"",
       {},
       "",
       "[3] " + syntax +
           "vs value: the control character 0x7F cannot be written in a line; write the value as "
           "os or hex"},
      {"vs with a NUL",
       std::string("[3] 5 w 0x2001 0 vs a\0b", 23),
       {},
       "",
       "[3] " + syntax +
           "vs value: the control character 0x00 cannot be written in a line; write the value as "
           "os or hex"},
      {"quotes for a number",
       "[3] 5 w 0x1017 0 u16 \"1\"",
       {},
       "",
       "[3] " + syntax + "only a vs value is written in quotes"},
      {"os not base64",
       "[3] 5 w 0x2001 0 os AQI",
       {},
       "",
       "[3] " + syntax + "os value: not base64"},
      {"us odd length",
       "[3] 5 w 0x2001 0 us AQID",
       {},
       "",
       "[3] " + syntax + "us value: an odd number of bytes"},
      {"hex of three digits",
       "[3] 5 w 0x2001 0 hex abc",
       {},
       "",
       "[3] " + syntax + hex_error("abc")},
      {"hex pairs and a blank",
       "[3] 5 w 0x2001 0 hex 0102 03",
       {},
       "",
       "[3] " + syntax + hex_error("0102 03")},
      {"hex pairs of an odd count",
       "[3] 5 w 0x2001 0 hex 01023",
       {},
       "",
       "[3] " + syntax + hex_error("01023")},
      {"hex with a colon",
       "[3] 5 w 0x2001 0 hex e8:03",
       {},
       "",
       "[3] " + syntax + hex_error("e8:03")},
      {"hex with 0x", "[3] 5 w 0x2001 0 hex 0x10", {}, "", "[3] " + syntax + hex_error("0x10")},
      {"hex that is no hex",
       "[3] 5 w 0x2001 0 hex 1 2 3g",
       {},
       "",
       "[3] " + syntax + hex_error("1 2 3g")},
      {"hex with a sign", "[3] 5 w 0x2001 0 hex +1", {}, "", "[3] " + syntax + hex_error("+1")},
      {"sequence not a number",
       "[x] 5 r 0x1000 0",
       {},
       "",
       "[0] " + syntax + "a sequence number is written [<number>]"},
      {"sequence without its blank",
       "[1]5 r 0x1000 0",
       {},
       "",
       "[0] " + syntax + "a sequence number is written [<number>]"},
      {"sequence above 32 bits",
       "[4294967296] 5 r 0x1000 0",
       {},
       "",
       "[0] " + syntax + "a sequence number is written [<number>]"},
      {"sequence not closed",
       "[1 5 r 0x1000 0",
       {},
       "",
       "[0] " + syntax + "a sequence number is written [<number>]"},
      {"sequence empty",
       "[] info version",
       {},
       "",
       "[0] " + syntax + "a sequence number is written [<number>]"},
      {"sequence before an unclosed quote",
       "[9] 5 w 0x2001 0 vs \"abc",
       {},
       "",
       "[9] " + syntax + "a quoted value is not closed by a quote and a blank"},
      {"a NUL in a word, shown escaped",
       std::string("[5] 5 r 0x10\0", 13) + "18 0",
       {},
       "",
       "[5] " + syntax + "index: '0x10\\x0018' is not a number (decimal or 0x hex)"},
      {"a NUL in a value, shown escaped",
       std::string("[5] 5 w 0x1017 0 u16 1\0", 23),
       {},
       "",
       "[5] " + syntax + "u16 value: '1\\x00' is not a number (decimal or 0x hex)"},
      {"a lone CR in a word, shown escaped",
       "[5] 5 r 0x1018\r1 0",
       {},
       "",
       "[5] " + syntax + "index: '0x1018\\x0D1' is not a number (decimal or 0x hex)"},
      {"sequence only", "[4]", {}, "", "[4] " + syntax + "command missing"},
      {"a third number",
       "[4] 1 5 6 r 0x1000 0",
       {},
       "",
       "[4] " + syntax + "more than a net and a node"},
      {"node for a network command",
       "[4] 1 5 sync 0x80",
       {},
       "",
       "[4] " + syntax + "sync takes a net, no node"},
      {"net for the gateway",
       "[4] 1 info version",
       {},
       "",
       "[4] " + syntax + "info version takes no net or node"},
      {"COB-ID 0",
       "[4] sync 0",
       {},
       "",
       "[4] " + syntax + "COB-ID: 0 is no SYNC COB-ID (1 to 0x7FF)"},
      {"COB-ID above 11 bits",
       "[4] sync 0x800",
       {},
       "",
       "[4] " + syntax + "COB-ID: '0x800' is out of range 0 to 2047 (0x7FF)"},
      {"AO out of range",
       "[4] 5 ao 0 32768",
       {},
       "",
       "[4] " + syntax + "value: '32768' is out of range -32768 to 32767"},
      {"channel 255",
       "[4] 5 di 255",
       {},
       "",
       "[4] " + syntax + "channel: '255' is out of range 0 to 254 (0xFE)"},
      {"reset without what",
       "[4] 5 reset",
       {},
       "",
       "[4] " + syntax + "reset node|comm|communication missing"},
  });
}

// These lines are well formed but ask for something the gateway does not offer, so the codes
// differ from 101: 100 for an unsupported request, 105 for a missing node, 106 for a foreign net,
// 107 for a node outside the range. A client can thus tell a typing error from a limit.
TEST(GatewayRefusal, AnswersUnsupportedRequestsAndAddresses) {
  // A single number before a node command is the node, so 128 gives 107; before sync it is the
  // net, so 2 gives 106; with two numbers the net comes first. Node 0 means all nodes and is taken
  // for NMT commands, but not for SDO or as the default. The data limit is met from above here: 88
  // digits are 44 bytes, one more than fits. The literal "fr\x01" is split from "b" because the
  // escape would otherwise take the b as a further hex digit.
  check({
      {"unknown command",
       "[1] 5 frobnicate",
       {},
       "",
       "[1] ERROR:100 #request not supported: no command 'frobnicate'"},
      {"unknown second word",
       "[1] 5 reset all",
       {},
       "",
       "[1] ERROR:100 #request not supported: no command 'reset all'"},
      {"SDO time-out",
       "[1] set sdo_timeout 500",
       {},
       "",
       "[1] ERROR:100 #request not supported: the module's wait for an SDO answer is fixed"},
      {"unknown command with a control byte, shown escaped",
       "[1] 5 fr\x01"
       "b",
       {},
       "",
       "[1] ERROR:100 #request not supported: no command 'fr\\x01b'"},
      {"block transfer",
       "[1] set sdo_block 1",
       {},
       "",
       "[1] ERROR:100 #request not supported: the module has no block transfer"},
      {"44 bytes",
       "[1] 5 w 0x2001 0 hex " + std::string(88, 'A'),
       {},
       "",
       "[1] ERROR:100 #request not supported: 44 bytes, at most 43 go in one download"},
      {"44 characters",
       "[1] 5 w 0x2001 0 vs " + std::string(44, 'v'),
       {},
       "",
       "[1] ERROR:100 #request not supported: 44 bytes, at most 43 go in one download"},
      {"help topic",
       "[1] help me",
       {},
       "",
       "[1] ERROR:100 #request not supported: help knows datatype"},
      {"no default node", "[2] r 0x1000 0", {}, "", "[2] ERROR:105 #no default node set"},
      {"net 2", "[3] 2 5 r 0x1000 0", {}, "", "[3] ERROR:106 #unsupported net: the one net is 1"},
      {"set network 2",
       "[3] set network 2",
       {},
       "",
       "[3] ERROR:106 #unsupported net: the one net is 1"},
      {"sync on net 2",
       "[3] 2 sync 0x80",
       {},
       "",
       "[3] ERROR:106 #unsupported net: the one net is 1"},
      {"node 128",
       "[4] 128 r 0x1000 0",
       {},
       "",
       "[4] ERROR:107 #unsupported node: nodes are 1 to 127"},
      {"node 0 for SDO",
       "[4] 0 r 0x1000 0",
       {},
       "",
       "[4] ERROR:107 #unsupported node: nodes are 1 to 127"},
      {"node 200 for NMT",
       "[4] 1 200 start",
       {},
       "",
       "[4] ERROR:107 #unsupported node: nodes are 0 (all) to 127"},
      {"set node 0",
       "[4] set node 0",
       {},
       "",
       "[4] ERROR:107 #unsupported node: nodes are 1 to 127"},
      {"blank line", "   ", {}, "", ""},
      {"comment line", "# set up node 5", {}, "", ""},
  });
}

// Ties each command word to the one library call behind it, and the outcome of that call to the
// response: OK when there is nothing to show, else the value. The requests for help and for set
// are answered by the responder itself and leave the calls empty.
TEST(GatewayCommand, MakesTheOneCallOfEachCommand) {
  // Long and short forms, such as preop and preoperational, must end in the same call. Disabling
  // guarding is the guarding call with both times 0. A state without a name is given as its
  // number, 0x12. set network 1 and set sdo_block 0 are accepted because they ask for what already
  // holds, while other values are refused. Errors of di and ao come back as 102 with the result's
  // text, since these calls give no abort code.
  check({
      {"start", "[1] 5 start", {}, "ChangeState(5, 1)", "[1] OK"},
      {"stop", "[1] 5 stop", {}, "ChangeState(5, 2)", "[1] OK"},
      {"preop", "[1] 5 preop", {}, "ChangeState(5, 128)", "[1] OK"},
      {"preoperational", "[1] 5 preoperational", {}, "ChangeState(5, 128)", "[1] OK"},
      {"reset node of all", "[1] 0 reset node", {}, "ChangeState(0, 129)", "[1] OK"},
      {"reset comm", "[1] 5 reset comm", {}, "ChangeState(5, 130)", "[1] OK"},
      {"reset communication", "[1] 1 5 reset communication", {}, "ChangeState(5, 130)", "[1] OK"},
      {"NMT timeout",
       "[1] 5 start",
       {tarnix::errc::timeout},
       "ChangeState(5, 1)",
       "[1] ERROR:103 #time-out"},
      {"state", "[2] 5 state", {{}, {}, 0x05}, "GetState(5)", "[2] operational"},
      {"state pre-operational",
       "[2] 5 state",
       {{}, {}, 0x7F},
       "GetState(5)",
       "[2] pre-operational"},
      {"state unknown", "[2] 5 state", {{}, {}, 0x12}, "GetState(5)", "[2] 0x12"},
      {"state not delivered",
       "[2] 5 state",
       {tarnix::errc::nothing_delivered},
       "GetState(5)",
       "[2] ERROR:102 #request not processed due to internal state: nothing delivered: the call "
       "succeeded but wrote none of its outputs"},
      {"state of a node that does not answer",
       "[2] 2 state",
       {tarnix::module_error(5)},
       "GetState(2)",
       "[2] ERROR:102 #request not processed due to internal state: module error 05: node does "
       "not answer"},
      {"enable guarding", "[3] 5 enable guarding 100 3", {}, "Guarding(5, 100, 3)", "[3] OK"},
      {"disable guarding", "[3] 5 disable guarding", {}, "Guarding(5, 0, 0)", "[3] OK"},
      {"sync once", "[4] sync 0x80", {}, "SendSYNC(0x080, 0, 0)", "[4] OK"},
      {"sync every 100 ms", "[4] 1 sync 0x80 100", {}, "SendSYNC(0x080, 1, 100)", "[4] OK"},
      {"scan", "[5] scan", {}, "ScanNodeList()", "[5] OK"},
      {"scan, list full",
       "[5] scan",
       {tarnix::module_error(6)},
       "ScanNodeList()",
       "[5] ERROR:102 #request not processed due to internal state: module error 06: list full"},
      {"di", "[6] 5 di 0", {{}, {}, 0x41}, "ReadDI(5, 0)", "[6] 0x41"},
      {"di aborted",
       "[6] 5 di 7",
       {tarnix::errc::io_abort},
       "ReadDI(5, 7)",
       "[6] ERROR:102 #request not processed due to internal state: RES_IO_ABORT: the node refused "
       "the read of a profile input"},
      {"do", "[6] 5 do 0 0x55", {}, "WriteDO(5, 0, 0x55)", "[6] OK"},
      {"ai", "[6] 5 ai 1", {{}, {}, -1000}, "ReadAI(5, 1)", "[6] -1000"},
      {"ao", "[6] 5 ao 1 -1000", {}, "WriteAO(5, 1, -1000)", "[6] OK"},
      {"ao aborted",
       "[6] 5 ao 1 5",
       {tarnix::errc::sdo_abort},
       "WriteAO(5, 1, 5)",
       "[6] ERROR:102 #request not processed due to internal state: RES_SDO_ABORT: the node "
       "answered with an SDO abort frame"},
      {"info version", "[7] info version", {}, "GetVersion()", "[7] 1.01"},
      {"help datatype",
       "[8] help datatype",
       {},
       "",
       "[8] b i8 i16 i32 i64 u8 u16 u32 u64 x8 x16 x32 x64 r32 r64 vs os us d hex"},
      {"set network 1", "[9] set network 1", {}, "", "[9] OK"},
      {"without block transfer, as the module does", "[9] set sdo_block 0", {}, "", "[9] OK"},
  });
}

// The setting belongs to a responder, that is to one client, and is changed without a library
// call. A client starts without forwarded messages unless its responder is made with them.
TEST(GatewayCommand, SetEventsChoosesForwardedMessagesForThatClient) {
  struct Row {
    const char *line;
    std::string response;
    bool events;  ///< the client takes forwarded messages afterwards
  };
  // The order matters, because one responder answers all rows and keeps its setting between them.
  // After the third row events are on, and the four refused requests that follow must leave them
  // on; the last row then turns them off.
  const std::vector<Row> rows{
      {"[1] set events on", "[1] OK", true},
      {"[2] SET EVENTS OFF", "[2] OK", false},
      {"[3] set events on # from now on", "[3] OK", true},
      {"[4] set events yes", "[4] ERROR:101 #syntax error: events: 'yes' is neither on nor off",
       true},
      {"[5] set events", "[5] ERROR:101 #syntax error: on|off missing", true},
      {"[6] 1 set events off", "[6] ERROR:101 #syntax error: set events takes no net or node",
       true},
      {"[7] set events off on", "[7] ERROR:101 #syntax error: unexpected 'on'", true},
      {"[8] set events off", "[8] OK", false},
  };
  FakeLink link;
  Responder responder(link);
  // Made with events on and given no request, to show that the first client's changes do not reach
  // it though both use the same link.
  Responder other(link, true);
  EXPECT_FALSE(responder.events());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(responder.answer(row.line), row.response);
    EXPECT_EQ(responder.events(), row.events);
  }
  EXPECT_TRUE(other.events());  // made so, as standard input and output with --events
  EXPECT_TRUE(link.calls.empty());
}

// The default node is kept by the responder, so two clients on one link do not change each other's
// target. The test follows one client through setting, using and overriding its default, and then
// asks the second one, which has none.
TEST(GatewayCommand, SetNodeIsTheDefaultForLaterRequestsOfThatClient) {
  FakeLink link;
  Responder first(link);
  Responder second(link);
  EXPECT_EQ(first.answer("[1] set node 5"), "[1] OK");
  // The fake has no bytes to deliver, so the read itself fails with 102. What counts is that the
  // request was sent to node 5 without naming it, which the recorded calls show below.
  EXPECT_EQ(first.answer("[2] r 0x1017 0"),
            "[2] ERROR:102 #request not processed due to internal state: the node's answer is no "
            "upload");
  EXPECT_EQ(first.answer("[3] start"), "[3] OK");
  // A node written in the request wins over the default.
  EXPECT_EQ(first.answer("[4] 2 start"), "[4] OK");
  EXPECT_EQ(second.answer("[5] start"), "[5] ERROR:105 #no default node set");
  // Three calls for five requests: setting the default makes none, and the second client's request
  // is refused before the link is used.
  EXPECT_EQ(link.calls, (std::vector<std::string>{"ReadSDO(5, 0x1017, 0)", "ChangeState(5, 1)",
                                                  "ChangeState(2, 1)"}));
}

TEST(GatewayCommand, HelpListsTheCommands) {
  FakeLink link;
  Responder responder(link);
  const std::string help = responder.answer("[1] help");
  // The fragments must match the wording of the help text letter for letter, brackets included. A
  // new command is not noticed by this test until its fragment is added here.
  for (const char *command : {"r[ead]", "w[rite]", "preop[erational]", "reset comm[unication]",
                              "set sdo_block", "set events on|off", "enable guarding", "sync",
                              "scan", "state", "di", "ao", "info version", "help [datatype]"})
    EXPECT_NE(help.find(command), std::string::npos) << command;
  // rfind with position 0 can match at the very start alone, so this checks that the help follows
  // the sequence number directly and begins with the read command.
  EXPECT_EQ(help.rfind("[1] r[ead] ", 0), 0u);
  EXPECT_TRUE(link.calls.empty());
}

// answer_overlong gets the kept start of a line that was too long. The line is not carried out,
// even if its start would be a valid request, since the missing rest could change its meaning. The
// sequence number is still read from it, so the client knows which request failed.
TEST(GatewayLine, LongLineIsAnswered101WithItsSequence) {
  FakeLink link;
  Responder responder(link);
  EXPECT_EQ(responder.answer_overlong("[9] 5 r 0x1018 1 xxxxxxxx"),
            "[9] ERROR:101 #syntax error: the line is longer than 1024 characters");
  // Without a sequence number the answer has none either; [0] is not put in its place, as that
  // stands for a number that could not be read.
  EXPECT_EQ(responder.answer_overlong(std::string(kMaxLine, 'x')),
            "ERROR:101 #syntax error: the line is longer than 1024 characters");
  EXPECT_TRUE(link.calls.empty());
}

// Input arrives in pieces that need not end where lines do, so the reader has to keep the
// unfinished part from one feed to the next. Its memory is bounded as well: beyond kMaxLine
// characters it keeps the start, drops the rest and marks the line.
TEST(LineReader, CutsLinesAndBoundsThem) {
  struct Row {
    const char *name;
    std::vector<std::string> pieces;
    // The text without its line end, and whether the line was too long; such a line goes to
    // answer_overlong instead of answer.
    std::vector<std::pair<std::string, bool>> lines;
    // Whether characters are left after the last line feed once the last piece is in. It is true
    // for an overlong line without its end too, although nothing of it has been handed out yet.
    bool partial;
  };
  const std::string longest(kMaxLine, 'a');
  // One CR directly before the LF belongs to the line end and does not count towards the limit, so
  // kMaxLine characters with CR LF still fit, while a second CR stays in the text. The long row
  // has 4 + 5000 + 4996 = 10000 characters in two pieces: it comes out once, at its LF, as the
  // first kMaxLine characters, and the next line is whole again. A CR at the end of one piece and
  // its LF in the next are still one line end.
  const std::vector<Row> rows{
      {"LF and CR LF",
       {"[1] scan\n[2] scan\r\n"},
       {{"[1] scan", false}, {"[2] scan", false}},
       false},
      {"a line in pieces",
       {"[1] 5 r 0x1", "018 1\r", "\n[2]"},
       {{"[1] 5 r 0x1018 1", false}},
       true},
      {"only the last CR goes", {"a\r\r\n"}, {{"a\r", false}}, false},
      {"the longest line, with CR", {longest + "\r\n"}, {{longest, false}}, false},
      {"one character more",
       {longest + "b\n", "next\n"},
       {{longest, true}, {"next", false}},
       false},
      {"10000 characters in pieces",
       {"[9] " + std::string(5000, 'x'), std::string(4996, 'x'), "\n[10] scan\n"},
       {{"[9] " + std::string(kMaxLine - 4, 'x'), true}, {"[10] scan", false}},
       false},
      {"an overlong line not ended yet", {std::string(kMaxLine + 5, 'x')}, {}, true},
      {"an empty line", {"\n"}, {{"", false}}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // One reader for all pieces of a row, as the state carried between them is what is tested, and
    // a new one for the next row.
    LineReader reader;
    std::vector<std::pair<std::string, bool>> lines;
    for (const std::string &piece : row.pieces)
      for (const LineReader::Line &line : reader.feed(piece))
        lines.emplace_back(line.text, line.overlong);
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(reader.partial(), row.partial);
  }
}

// A forwarded message answers no request, so its line has no sequence number in brackets, and a
// client can tell it from a response by that. The lines hold the message's own data without a time
// stamp.
TEST(EventLine, ShowsEachForwardedMessageWithoutASequence) {
  struct Row {
    const char *name;
    tarnix::Event event;
    std::string line;
  };
  // Module event 2 has a word of its own, BOOT_UP. The others are given by number, with the name
  // after # where there is one, so a client can parse the number and skip the rest. 272 becomes
  // 0x110: event numbers may need more than two digits. A PDO line gives the COB-ID and no node,
  // while an SDO line gives the node and leaves the COB-ID out.
  const std::vector<Row> rows{
      {"emergency", tarnix::Emergency{5, 0x085, 0x8130, 0x11, {0x01, 0x02, 0x03, 0x04, 0x05}},
       "5 EMCY 0x8130 0x11 01 02 03 04 05"},
      {"emergency of three bytes", tarnix::Emergency{5, 0x085, 0x8130, 0x11, {}},
       "5 EMCY 0x8130 0x11"},
      {"boot-up", tarnix::ModuleEvent{0x02, 5}, "5 BOOT_UP"},
      {"guarding lost", tarnix::ModuleEvent{0x01, 2}, "2 EVENT 0x01 #node guarding lost"},
      {"an event the module does not name", tarnix::ModuleEvent{0x1A, 5}, "5 EVENT 0x1A"},
      {"the highest event number", tarnix::ModuleEvent{272, 7}, "7 EVENT 0x110"},
      {"PDO", tarnix::PdoEvent{0x185, {0x40, 0x01}}, "pdo 0x185 40 01"},
      {"PDO without data", tarnix::PdoEvent{0x181, {}}, "pdo 0x181"},
      {"SDO frame", tarnix::SdoEvent{5, 0x585, {0x4B, 0x01, 0x64, 0x01}}, "5 SDO 4B 01 64 01"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(event_line(row.event), row.line);
  }
}

// For errors that belong to no request, such as a connection refused because too many clients are
// there. [0] marks them, as in the answers to a sequence number that could not be read; the
// caller's text follows the fixed words of the code after a colon.
TEST(UnsolicitedError, CarriesSequenceZero) {
  EXPECT_EQ(unsolicited_error(Error::internal_state, "32 clients are connected"),
            "[0] ERROR:102 #request not processed due to internal state: 32 clients are connected");
}

// Goes both ways over texts of zero to six characters, so that each remainder by three, and with
// it no, one or two padding signs, is met twice or more. "fo" is 66 6F, or 011001 100110 1111 in
// groups of six bits; the last group is filled with two zero bits to 60, which gives Z, m, 8 and
// one =.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors{{"", ""},
                                                                 {"f", "Zg=="},
                                                                 {"fo", "Zm8="},
                                                                 {"foo", "Zm9v"},
                                                                 {"foob", "Zm9vYg=="},
                                                                 {"fooba", "Zm9vYmE="},
                                                                 {"foobar", "Zm9vYmFy"}};
  for (const auto &[plain, coded] : vectors) {
    SCOPED_TRACE(plain);
    const std::vector<uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), coded);
    EXPECT_EQ(base64_decode(coded), bytes);
  }
  // The decoder is strict, since a wrong value would be written to a node. Refused are a length
  // that is no multiple of four, padding at the front or three signs of it, data after padding,
  // and characters outside the alphabet. "Zm 9" has four characters, so it is the blank that fails
  // it, not the length; blanks and line feeds are not skipped.
  for (const char *bad : {"Zg=", "Z===", "=Zg=", "Zg==Zg==", "Zm9v!A==", "Zm 9", "Zg\n=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad));
  }
}

}  // namespace
}  // namespace tarnix::tool::gateway
