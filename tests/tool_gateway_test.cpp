// The gateway protocol: a request line, the library call it makes and the response line, with a
// fake of the library calls that records each call and answers as a row says.
#include "gateway.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "tarnix.h"

namespace tarnix::tool::gateway {
namespace {

/// What the fake's next call gives: a result and the outputs it writes.
struct Answer {
  int result = RES_OK;
  /// read_sdo: the bytes delivered (nothing written when empty); write_sdo: the reply frame.
  std::vector<uint8_t> bytes{};
  /// get_state, read_di, read_ai: the value written; nothing is written when negative.
  int value = -1;
};

std::string hex_list(const uint8_t *data, std::size_t n) {
  std::string text;
  for (std::size_t k = 0; k < n; ++k) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02X", k == 0 ? "" : " ", data[k]);
    text += pair;
  }
  return text;
}

/// Records every call as text ("ReadSDO(5, 0x1018, 1)") and answers with `answer`.
class FakeLink final : public Link {
 public:
  Answer answer;
  std::vector<std::string> calls;

  int read_sdo(uint8_t node, uint16_t index, uint8_t subindex, uint8_t *length,
               uint8_t *data) override {
    record("ReadSDO(%u, 0x%04X, %u)", node, index, subindex);
    if (!answer.bytes.empty()) {
      *length = static_cast<uint8_t>(answer.bytes.size());
      std::copy(answer.bytes.begin(), answer.bytes.end(), data);
    }
    return answer.result;
  }
  int write_sdo(uint8_t node, uint16_t index, uint8_t subindex, uint8_t data_length,
                const uint8_t *data, uint8_t *reply_length, uint8_t *reply) override {
    record("WriteSDO(%u, 0x%04X, %u, [%s])", node, index, subindex,
           hex_list(data, data_length).c_str());
    if (!answer.bytes.empty()) {
      *reply_length = static_cast<uint8_t>(answer.bytes.size());
      std::copy(answer.bytes.begin(), answer.bytes.end(), reply);
    }
    return answer.result;
  }
  int change_state(uint8_t node, uint8_t nmt_command) override {
    return record("ChangeState(%u, %u)", node, nmt_command);
  }
  int get_state(uint8_t node, uint8_t *state) override {
    if (answer.value >= 0) *state = static_cast<uint8_t>(answer.value);
    return record("GetState(%u)", node);
  }
  int guarding(uint8_t node, uint16_t guard_time, uint8_t life_time_factor) override {
    return record("Guarding(%u, %u, %u)", node, guard_time, life_time_factor);
  }
  int send_sync(uint16_t cob_id, uint8_t period_flag, uint16_t period) override {
    return record("SendSYNC(0x%03X, %u, %u)", cob_id, period_flag, period);
  }
  int scan() override { return record("ScanNodeList()"); }
  int read_di(uint8_t node, uint8_t channel, uint8_t *value) override {
    if (answer.value >= 0) *value = static_cast<uint8_t>(answer.value);
    return record("ReadDI(%u, %u)", node, channel);
  }
  int write_do(uint8_t node, uint8_t channel, uint8_t value) override {
    return record("WriteDO(%u, %u, 0x%02X)", node, channel, value);
  }
  int read_ai(uint8_t node, uint8_t channel, int16_t *value) override {
    if (answer.value >= 0) *value = static_cast<int16_t>(answer.value - 32768);
    return record("ReadAI(%u, %u)", node, channel);
  }
  int write_ao(uint8_t node, uint8_t channel, int16_t value) override {
    return record("WriteAO(%u, %u, %d)", node, channel, value);
  }
  float version() override {
    record("GetVersion()");
    return 1.01f;
  }

 private:
  /// Keeps the call as text; the arguments go through the usual promotions of a variadic call.
  template <class... Args>
  int record(const char *format, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    calls.emplace_back(text);
    return answer.result;
  }
  int record(const char *text) {
    calls.emplace_back(text);
    return answer.result;
  }
};

struct Case {
  const char *name;
  std::string line;
  Answer answer;
  std::string call;  ///< the one call made; empty when nothing may be sent
  std::string response;
};

void check(const std::vector<Case> &rows) {
  for (const Case &row : rows) {
    SCOPED_TRACE(row.name);
    FakeLink link;
    link.answer = row.answer;
    Responder responder(link);
    EXPECT_EQ(responder.answer(row.line), row.response);
    if (row.call.empty())
      EXPECT_TRUE(link.calls.empty()) << link.calls.front();
    else
      EXPECT_EQ(link.calls, std::vector<std::string>{row.call});
  }
}

std::string repeated(const std::string &text, std::size_t times) {
  std::string all;
  for (std::size_t k = 0; k < times; ++k)
    all += text;
  return all;
}

/// A segmented upload of 8 bytes as the library delivers it: two segment frames back to back,
/// the second with 6 bytes unused and the last-segment bit.
std::vector<uint8_t> segmented8(const std::array<uint8_t, 8> &v) {
  return {0x00, v[0], v[1], v[2], v[3], v[4], v[5], v[6], 0x1D, v[7], 0, 0, 0, 0, 0, 0};
}

TEST(GatewayRead, ShowsTheValueAsItsDatatypeSays) {
  const std::vector<uint8_t> vendor{0x43, 0x18, 0x10, 0x01, 0x4E, 0x52, 0x54, 0x00};
  const std::vector<uint8_t> name{0x00, 'T', 'X', ' ', 'n', 'o', 'd', 'e',
                                  0x1B, '"', '1', 0,   0,   0,   0,   0};
  check({
      {"u32", "[1] 5 r 0x1018 1 u32", {RES_OK, vendor}, "ReadSDO(5, 0x1018, 1)", "[1] 5526094"},
      {"x32", "[1] 5 r 0x1018 1 x32", {RES_OK, vendor}, "ReadSDO(5, 0x1018, 1)", "[1] 0x0054524E"},
      {"i32",
       "[1] 5 r 0x6424 1 i32",
       {RES_OK, {0x43, 0x24, 0x64, 0x01, 0xE0, 0xB1, 0xFF, 0xFF}},
       "ReadSDO(5, 0x6424, 1)",
       "[1] -20000"},
      {"r32",
       "[1] 5 r 0x6424 1 r32",
       {RES_OK, {0x43, 0x24, 0x64, 0x01, 0x00, 0x00, 0xC0, 0x3F}},
       "ReadSDO(5, 0x6424, 1)",
       "[1] 1.5"},
      {"os", "[1] 5 r 0x1018 1 os", {RES_OK, vendor}, "ReadSDO(5, 0x1018, 1)", "[1] TlJUAA=="},
      {"no datatype: hex",
       "[1] 5 r 0x1018 1",
       {RES_OK, vendor},
       "ReadSDO(5, 0x1018, 1)",
       "[1] 4E 52 54 00"},
      {"u16",
       "[2] 5 read 0x1017 0 u16",
       {RES_OK, {0x4B, 0x17, 0x10, 0x00, 0xE8, 0x03, 0, 0}},
       "ReadSDO(5, 0x1017, 0)",
       "[2] 1000"},
      {"i16",
       "[2] 5 r 0x6401 1 i16",
       {RES_OK, {0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC, 0, 0}},
       "ReadSDO(5, 0x6401, 1)",
       "[2] -1000"},
      {"x16",
       "[2] 5 r 0x6401 1 x16",
       {RES_OK, {0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC, 0, 0}},
       "ReadSDO(5, 0x6401, 1)",
       "[2] 0xFC18"},
      {"us",
       "[2] 5 r 0x6401 1 us",
       {RES_OK, {0x4B, 0x01, 0x64, 0x01, 0x41, 0x00, 0, 0}},
       "ReadSDO(5, 0x6401, 1)",
       "[2] QQA="},
      {"u8",
       "[3] 5 r 0x6200 1 u8",
       {RES_OK, {0x4F, 0x00, 0x62, 0x01, 0xFF, 0, 0, 0}},
       "ReadSDO(5, 0x6200, 1)",
       "[3] 255"},
      {"i8",
       "[3] 5 r 0x6200 1 i8",
       {RES_OK, {0x4F, 0x00, 0x62, 0x01, 0xFF, 0, 0, 0}},
       "ReadSDO(5, 0x6200, 1)",
       "[3] -1"},
      {"x8",
       "[3] 5 r 0x6200 1 x8",
       {RES_OK, {0x4F, 0x00, 0x62, 0x01, 0x0A, 0, 0, 0}},
       "ReadSDO(5, 0x6200, 1)",
       "[3] 0x0A"},
      {"b",
       "[3] 5 r 0x6423 0 b",
       {RES_OK, {0x4F, 0x23, 0x64, 0x00, 0x01, 0, 0, 0}},
       "ReadSDO(5, 0x6423, 0)",
       "[3] 1"},
      {"vs of 3 bytes",
       "[4] 5 r 0x2001 0 vs",
       {RES_OK, {0x47, 0x01, 0x20, 0x00, 'a', 'b', 'c', 0}},
       "ReadSDO(5, 0x2001, 0)",
       "[4] abc"},
      {"vs with a blank and a quote, segmented",
       "[4] 5 r 0x1008 0 vs",
       {RES_OK, name},
       "ReadSDO(5, 0x1008, 0)",
       "[4] \"TX node\"\"1\""},
      {"d", "[4] 5 r 0x1008 0 d", {RES_OK, name}, "ReadSDO(5, 0x1008, 0)", "[4] VFggbm9kZSIx"},
      {"u64",
       "[5] 5 r 0x2002 0 u64",
       {RES_OK, segmented8({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
       "ReadSDO(5, 0x2002, 0)",
       "[5] 18446744073709551615"},
      {"i64",
       "[5] 5 r 0x2002 0 i64",
       {RES_OK, segmented8({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
       "ReadSDO(5, 0x2002, 0)",
       "[5] -2"},
      {"x64",
       "[5] 5 r 0x2002 0 x64",
       {RES_OK, segmented8({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01})},
       "ReadSDO(5, 0x2002, 0)",
       "[5] 0x0123456789ABCDEF"},
      {"r64",
       "[5] 5 r 0x2002 0 r64",
       {RES_OK, segmented8({0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F})},
       "ReadSDO(5, 0x2002, 0)",
       "[5] 0.1"},
      {"datatype in capitals",
       "[6] 5 R 0x1018 1 U32",
       {RES_OK, vendor},
       "ReadSDO(5, 0x1018, 1)",
       "[6] 5526094"},
      {"no sequence number",
       "5 r 0x1018 1 u32",
       {RES_OK, vendor},
       "ReadSDO(5, 0x1018, 1)",
       "5526094"},
      {"net 1 and a comment",
       "[7] 1 5 r 0x1018 1 u32 # vendor ID",
       {RES_OK, vendor},
       "ReadSDO(5, 0x1018, 1)",
       "[7] 5526094"},
  });
}

TEST(GatewayRead, AnswersWhatIsNoValueWithAnError) {
  const std::vector<uint8_t> abort{0x80, 0x18, 0x10, 0x07, 0x11, 0x00, 0x09, 0x06};
  const std::vector<uint8_t> unfinished{0x00, 'T', 'X', ' ', 'n', 'o', 'd', 'e'};
  std::vector<uint8_t> too_long(255, 0x00);
  check({
      {"abort",
       "[1] 5 r 0x1018 7 u32",
       {RES_OK, abort},
       "ReadSDO(5, 0x1018, 7)",
       "[1] ERROR:0x06090011 #sub-index does not exist"},
      {"timeout",
       "[2] 5 r 0x1018 1",
       {RES_TIMEOUT},
       "ReadSDO(5, 0x1018, 1)",
       "[2] ERROR:103 #time-out"},
      {"module error",
       "[3] 9 r 0x1000 0",
       {4},
       "ReadSDO(9, 0x1000, 0)",
       "[3] ERROR:102 #request not processed due to internal state: module error 04 node not in "
       "node list (4)"},
      {"module error 03, nothing delivered",
       "[3] 5 r 0x1000 0",
       {RES_DATA_LENGTH},
       "ReadSDO(5, 0x1000, 0)",
       "[3] ERROR:102 #request not processed due to internal state: module error 03 link not "
       "configured (3)"},
      {"module error 00 delivers nothing",
       "[3] 5 r 0x1000 0",
       {RES_OK},
       "ReadSDO(5, 0x1000, 0)",
       "[3] ERROR:102 #request not processed due to internal state: module error 00, nothing was "
       "delivered"},
      {"upload of more than 255 bytes",
       "[4] 5 r 0x1008 0",
       {RES_DATA_LENGTH, too_long},
       "ReadSDO(5, 0x1008, 0)",
       "[4] ERROR:100 #request not supported: the upload is longer than 255 bytes"},
      {"size does not match the type",
       "[5] 5 r 0x1018 1 u16",
       {RES_OK, {0x43, 0x18, 0x10, 0x01, 0x4E, 0x52, 0x54, 0x00}},
       "ReadSDO(5, 0x1018, 1)",
       "[5] ERROR:102 #request not processed due to internal state: 4 bytes came, u16 takes 2"},
      {"segments without the last one",
       "[6] 5 r 0x1008 0 vs",
       {RES_OK, unfinished},
       "ReadSDO(5, 0x1008, 0)",
       "[6] ERROR:103 #time-out: the segmented upload stopped before its last segment"},
      {"vs that is not visible",
       "[7] 5 r 0x1018 1 vs",
       {RES_OK, {0x43, 0x18, 0x10, 0x01, 0x4E, 0x52, 0x54, 0x01}},
       "ReadSDO(5, 0x1018, 1)",
       "[7] ERROR:102 #request not processed due to internal state: not visible characters only; "
       "read it as os or hex"},
  });
}

TEST(GatewayWrite, SendsTheValueLeastSignificantByteFirst) {
  const std::vector<uint8_t> confirmed{0x60, 0x00, 0x62, 0x01, 0, 0, 0, 0};
  check({
      {"u8 in hex",
       "[1] 5 w 0x6200 1 u8 0x55",
       {RES_OK, confirmed},
       "WriteSDO(5, 0x6200, 1, [55])",
       "[1] OK"},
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
      {"os", "[6] 5 w 0x2001 0 os AQID", {}, "WriteSDO(5, 0x2001, 0, [01 02 03])", "[6] OK"},
      {"us", "[6] 5 w 0x2001 0 us QQBCAA==", {}, "WriteSDO(5, 0x2001, 0, [41 00 42 00])", "[6] OK"},
      {"d", "[6] 5 w 0x2001 0 d AQ==", {}, "WriteSDO(5, 0x2001, 0, [01])", "[6] OK"},
      {"hex with blanks",
       "[7] 5 w 0x2001 0 hex 01 02 ff",
       {},
       "WriteSDO(5, 0x2001, 0, [01 02 FF])",
       "[7] OK"},
      {"43 bytes fit",
       "[7] 5 w 0x2001 0 hex " + std::string(86, 'A'),
       {},
       "WriteSDO(5, 0x2001, 0, [AA" + repeated(" AA", 42) + "])",
       "[7] OK"},
      {"abort",
       "[8] 5 w 0x1000 0 u32 1",
       {RES_SDO_ABORT, {0x80, 0x00, 0x10, 0x00, 0x02, 0x00, 0x01, 0x06}},
       "WriteSDO(5, 0x1000, 0, [01 00 00 00])",
       "[8] ERROR:0x06010002 #attempt to write a read-only object"},
      {"timeout",
       "[8] 5 w 0x1017 0 u16 0",
       {RES_TIMEOUT},
       "WriteSDO(5, 0x1017, 0, [00 00])",
       "[8] ERROR:103 #time-out"},
  });
}

TEST(GatewayRefusal, SendsNothingForAMalformedRequest) {
  const std::string syntax = "ERROR:101 #syntax error: ";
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
      {"vs control character",
       "[3] 5 w 0x2001 0 vs a\tb\x01",
       {},
       "",
       "[3] " + syntax + "unexpected 'b\x01'"},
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
      {"hex odd digits",
       "[3] 5 w 0x2001 0 hex 0 1",
       {},
       "",
       "[3] " + syntax +
           "hex value: '0 1' is not hex bytes (pairs of hex digits, first byte first: E803 or "
           "e8:03)"},
      {"sequence not a number",
       "[x] 5 r 0x1000 0",
       {},
       "",
       syntax + "a sequence number is written [<number>]"},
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

TEST(GatewayRefusal, AnswersUnsupportedRequestsAndAddresses) {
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
       "[1] ERROR:100 #request not supported: the module's SDO budgets are fixed"},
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

TEST(GatewayCommand, MakesTheOneCallOfEachCommand) {
  check({
      {"start", "[1] 5 start", {}, "ChangeState(5, 1)", "[1] OK"},
      {"stop", "[1] 5 stop", {}, "ChangeState(5, 2)", "[1] OK"},
      {"preop", "[1] 5 preop", {}, "ChangeState(5, 128)", "[1] OK"},
      {"preoperational", "[1] 5 preoperational", {}, "ChangeState(5, 128)", "[1] OK"},
      {"reset node of all", "[1] 0 reset node", {}, "ChangeState(0, 129)", "[1] OK"},
      {"reset comm", "[1] 5 reset comm", {}, "ChangeState(5, 130)", "[1] OK"},
      {"reset communication", "[1] 1 5 reset communication", {}, "ChangeState(5, 130)", "[1] OK"},
      {"NMT timeout", "[1] 5 start", {RES_TIMEOUT}, "ChangeState(5, 1)", "[1] ERROR:103 #time-out"},
      {"state", "[2] 5 state", {RES_OK, {}, 0x05}, "GetState(5)", "[2] operational"},
      {"state pre-operational",
       "[2] 5 state",
       {RES_OK, {}, 0x7F},
       "GetState(5)",
       "[2] pre-operational"},
      {"state unknown", "[2] 5 state", {RES_OK, {}, 0x12}, "GetState(5)", "[2] 0x12"},
      {"state not written",
       "[2] 5 state",
       {},
       "GetState(5)",
       "[2] ERROR:102 #request not processed due to internal state: module error 00, no state "
       "came"},
      {"state of a node that does not answer",
       "[2] 2 state",
       {5},
       "GetState(2)",
       "[2] ERROR:102 #request not processed due to internal state: module error 05 node does not "
       "answer (5)"},
      {"enable guarding", "[3] 5 enable guarding 100 3", {}, "Guarding(5, 100, 3)", "[3] OK"},
      {"disable guarding", "[3] 5 disable guarding", {}, "Guarding(5, 0, 0)", "[3] OK"},
      {"sync once", "[4] sync 0x80", {}, "SendSYNC(0x080, 0, 0)", "[4] OK"},
      {"sync every 100 ms", "[4] 1 sync 0x80 100", {}, "SendSYNC(0x080, 1, 100)", "[4] OK"},
      {"scan", "[5] scan", {}, "ScanNodeList()", "[5] OK"},
      {"scan, list full",
       "[5] scan",
       {6},
       "ScanNodeList()",
       "[5] ERROR:102 #request not processed due to internal state: module error 06 list full (6)"},
      {"di", "[6] 5 di 0", {RES_OK, {}, 0x41}, "ReadDI(5, 0)", "[6] 0x41"},
      {"di aborted",
       "[6] 5 di 7",
       {RES_IO_ABORT},
       "ReadDI(5, 7)",
       "[6] ERROR:102 #request not processed due to internal state: the node aborted the SDO "
       "transfer, RES_IO_ABORT (27)"},
      {"do", "[6] 5 do 0 0x55", {}, "WriteDO(5, 0, 0x55)", "[6] OK"},
      {"ai", "[6] 5 ai 1", {RES_OK, {}, 32768 - 1000}, "ReadAI(5, 1)", "[6] -1000"},
      {"ao", "[6] 5 ao 1 -1000", {}, "WriteAO(5, 1, -1000)", "[6] OK"},
      {"ao aborted",
       "[6] 5 ao 1 5",
       {RES_SDO_ABORT},
       "WriteAO(5, 1, 5)",
       "[6] ERROR:102 #request not processed due to internal state: the node aborted the SDO "
       "transfer, RES_SDO_ABORT (11)"},
      {"info version", "[7] info version", {}, "GetVersion()", "[7] 1.01"},
      {"help datatype",
       "[8] help datatype",
       {},
       "",
       "[8] b i8 i16 i32 i64 u8 u16 u32 u64 x8 x16 x32 x64 r32 r64 vs os us d hex"},
      {"set network 1", "[9] set network 1", {}, "", "[9] OK"},
  });
}

TEST(GatewayCommand, SetNodeIsTheDefaultForLaterRequestsOfThatClient) {
  FakeLink link;
  Responder first(link);
  Responder second(link);
  EXPECT_EQ(first.answer("[1] set node 5"), "[1] OK");
  EXPECT_EQ(first.answer("[2] r 0x1017 0"),
            "[2] ERROR:102 #request not processed due to internal "
            "state: module error 00, nothing was delivered");
  EXPECT_EQ(first.answer("[3] start"), "[3] OK");
  EXPECT_EQ(first.answer("[4] 2 start"), "[4] OK");
  EXPECT_EQ(second.answer("[5] start"), "[5] ERROR:105 #no default node set");
  EXPECT_EQ(link.calls, (std::vector<std::string>{"ReadSDO(5, 0x1017, 0)", "ChangeState(5, 1)",
                                                  "ChangeState(2, 1)"}));
}

TEST(GatewayCommand, HelpListsTheCommands) {
  FakeLink link;
  Responder responder(link);
  const std::string help = responder.answer("[1] help");
  for (const char *command :
       {"r[ead]", "w[rite]", "preop[erational]", "reset comm[unication]", "set sdo_block",
        "enable guarding", "sync", "scan", "state", "di", "ao", "info version", "help [datatype]"})
    EXPECT_NE(help.find(command), std::string::npos) << command;
  EXPECT_EQ(help.rfind("[1] r[ead] ", 0), 0u);
  EXPECT_TRUE(link.calls.empty());
}

TEST(GatewayLine, LongLineIsAnswered101WithItsSequence) {
  FakeLink link;
  Responder responder(link);
  EXPECT_EQ(responder.answer_overlong("[9] 5 r 0x1018 1 xxxxxxxx"),
            "[9] ERROR:101 #syntax error: the line is longer than 1024 characters");
  EXPECT_EQ(responder.answer_overlong(std::string(kMaxLine, 'x')),
            "ERROR:101 #syntax error: the line is longer than 1024 characters");
  EXPECT_TRUE(link.calls.empty());
}

TEST(LineReader, CutsLinesAndBoundsThem) {
  struct Row {
    const char *name;
    std::vector<std::string> pieces;
    std::vector<std::pair<std::string, bool>> lines;
    bool partial;
  };
  const std::string longest(kMaxLine, 'a');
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
    LineReader reader;
    std::vector<std::pair<std::string, bool>> lines;
    for (const std::string &piece : row.pieces)
      for (const LineReader::Line &line : reader.feed(piece))
        lines.emplace_back(line.text, line.overlong);
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(reader.partial(), row.partial);
  }
}

TEST(EventLine, ShowsEachForwardedMessageWithoutASequence) {
  struct Row {
    const char *name;
    EventRecord event;
    std::string line;
  };
  const std::vector<Row> rows{
      {"emergency",
       {RES_EMCY_MESSAGE, true, 5, 0x085, 8, {0x30, 0x81, 0x11, 0x01, 0x02, 0x03, 0x04, 0x05}},
       "5 EMCY 0x8130 0x11 01 02 03 04 05"},
      {"emergency without data", {RES_EMCY_MESSAGE, true, 5, 0x085, 0, {}}, "5 EMCY"},
      {"boot-up", {0x02, true, 5, 0xFFF, 0, {}}, "5 BOOT_UP"},
      {"guarding lost", {0x01, true, 2, 0xFFF, 0, {}}, "2 EVENT 0x01 #node guarding lost"},
      {"an event the module does not name", {0x1A, true, 5, 0xFFF, 0, {}}, "5 EVENT 0x1A"},
      {"PDO", {RES_OK, true, 255, 0x185, 2, {0x40, 0x01}}, "pdo 0x185 40 01"},
      {"PDO without data", {RES_NO_MESSAGE, true, 255, 0x181, 0, {}}, "pdo 0x181"},
      {"SDO frame", {RES_OK, true, 5, 0x585, 4, {0x4B, 0x01, 0x64, 0x01}}, "5 SDO 4B 01 64 01"},
      {"nothing taken", {RES_NO_MESSAGE, false, 0, 0xFFFF, 0, {}}, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(event_line(row.event), row.line);
  }
}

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
  for (const char *bad : {"Zg=", "Z===", "=Zg=", "Zg==Zg==", "Zm9v!A==", "Zm 9", "Zg\n=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad));
  }
}

}  // namespace
}  // namespace tarnix::tool::gateway
