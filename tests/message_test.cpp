// The line scan: which messages a line files into which queue, and the command text builder.
#include "link/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarnix::link {
namespace {

using namespace std::string_literals;

// One record found after a scan, tagged with the queue it came from. The defaulted equality lets
// whole vectors be compared, so a record that is extra, absent, in the wrong queue or cut at the
// wrong place fails the row.
struct Filed {
  std::string queue;
  std::string text;
  bool operator==(const Filed &) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it for each element of a
// mismatched vector, so a failure reads as "error:R21".
void PrintTo(const Filed &filed, std::ostream *out) {
  *out << filed.queue << ":" << filed.text;
}

// Fresh queues hold zeros, so a text record reads up to its first zero byte.
template <typename Queue>
void drain_text(Queue &queue, const char *name, std::vector<Filed> &out) {
  typename Queue::Record record;
  // Taking removes the record, so the loop empties the queue and appends its records from oldest
  // to newest. Two events on one line therefore keep their order.
  while (queue.take_oldest(record)) {
    std::string text;
    // A text that fills its record leaves no zero byte behind; the end of the array then ends the
    // text.
    for (uint8_t byte : record.bytes) {
      if (byte == 0) break;
      text += static_cast<char>(byte);
    }
    out.push_back({name, text});
  }
}

// Runs one line through empty queues and returns everything filed. The result is grouped by queue
// in the fixed order below, not by position in the line: "^30003R21" gives its error record first
// and its list record second, although the list message starts the line. Expected rows must follow
// the same order.
std::vector<Filed> scan(const std::string &line) {
  auto queues = std::make_unique<ReplyQueues>();
  uint8_t buffer[kLineBuffer] = {};
  // At most kLineBuffer - 1 bytes are copied, so the last byte stays zero and ends even an
  // overlong line. Copying by size rather than as a C string keeps the zero bytes that some rows
  // have inside a payload.
  std::memcpy(buffer, line.data(), std::min(line.size(), kLineBuffer - 1));
  scan_line(buffer, *queues);
  std::vector<Filed> filed;
  drain_text(queues->ack, "ack", filed);
  drain_text(queues->state, "state", filed);
  drain_text(queues->sdo_reply, "sdo_reply", filed);
  drain_text(queues->sdo_segment, "sdo_segment", filed);
  drain_text(queues->remote_pdo, "remote_pdo", filed);
  drain_text(queues->error, "error", filed);
  drain_text(queues->event, "event", filed);
  // List records are raw bytes with a length of their own, and a zero byte may be payload. They
  // can't go through drain_text, which would stop there, so they are shown as a length and hex
  // digits.
  for (std::size_t type = 0; type < kListTypes; ++type) {
    ListQueue::Record record;
    while (queues->list[type].take_oldest(record)) {
      std::string text = "L=" + std::to_string(list_length(record)) + ":";
      for (std::size_t k = 0; k < list_length(record); ++k) {
        // High half first, then low half: the byte 0x7F becomes "7F".
        text += "0123456789ABCDEF"[list_payload(record, k) >> 4];
        text += "0123456789ABCDEF"[list_payload(record, k) & 0xF];
      }
      filed.push_back({"list" + std::to_string(type), text});
    }
  }
  return filed;
}

// The line is a std::string because some rows hold zero bytes; those literals need the s suffix,
// or they would end at the first one.
struct ScanRow {
  const char *name;
  std::string line;
  std::vector<Filed> filed;
};

void PrintTo(const ScanRow &row, std::ostream *out) {
  *out << row.name;
}

class LineScan : public testing::TestWithParam<ScanRow> {};

// The comparison is exact, so a row with an empty list asserts that the line files nothing in any
// of the queues.
TEST_P(LineScan, FilesExactlyTheseRecords) {
  EXPECT_EQ(scan(GetParam().line), GetParam().filed);
}

// The length digit counts bytes, and each byte takes two characters: 2 for ">i", 2 for the node, 1
// for the length and 8 for the data make 13.
const std::string kReply = ">i05443001018";  // 13 characters, length digit 4
// COB-ID 181, length digit 2, then the two bytes 01 and 02.
const std::string kEvent = "<P18120102";

// The rows fix where the scan goes on after each message. A reply with a bad length is given up
// and the scan resumes two characters on, which is how ">i053R21" still yields R21. After a good
// reply one character is skipped as separator, so an event glued to it loses its "<" and isn't
// filed. An error line counts only when exactly two characters follow the R before the line ends.
// Row names become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, LineScan,
    testing::Values(
        ScanRow{"AckAlone", ">", {{"ack", ">"}}}, ScanRow{"AckThenBlankIsNothing", "> ", {}},
        ScanRow{"State", ">M0105", {{"state", ">M0105"}}},
        ScanRow{"StateCutToItsRecord", ">M0105 and more", {{"state", ">M0105 and"}}},
        ScanRow{"RemotePdoToTheLineEnd", ">P2812AB01", {{"remote_pdo", ">P2812AB01"}}},
        ScanRow{"RemotePdoCutTo50",
                ">P" + std::string(60, '7'),
                {{"remote_pdo", ">P" + std::string(48, '7')}}},
        ScanRow{
            "SegmentToTheLineEnd", ">s05800112233445566", {{"sdo_segment", ">s05800112233445566"}}},
        ScanRow{"OtherReplyEndsTheLine", ">X R21", {}},
        ScanRow{"SdoReply", kReply, {{"sdo_reply", kReply}}},
        ScanRow{"SdoReplyOfEightBytes",
                ">i058430010180A0B0C0D",
                {{"sdo_reply", ">i058430010180A0B0C0D"}}},
        ScanRow{"SdoReplyLength3ResumesTwoOn", ">i053R21", {{"error", "R21"}}},
        ScanRow{"SdoReplyLength9ResumesTwoOn", ">i059R21", {{"error", "R21"}}},
        ScanRow{"SdoReplyNotHexResumesThere", ">i054G>", {{"ack", ">"}}},
        ScanRow{"SdoReplyShortOfDataIsNothing", ">i054430010", {}},
        ScanRow{
            "ReplyBlankEvent", kReply + " " + kEvent, {{"sdo_reply", kReply}, {"event", kEvent}}},
        ScanRow{"ReplyEventNoSeparator", kReply + kEvent, {{"sdo_reply", kReply}}},
        ScanRow{"ReplyTwoBlanksEvent",
                kReply + "  " + kEvent,
                {{"sdo_reply", kReply}, {"event", kEvent}}},
        ScanRow{"ReplyAndOneMoreCharacter", kReply + "x", {{"sdo_reply", kReply}}},
        ScanRow{"PdoEvent", kEvent, {{"event", kEvent}}},
        ScanRow{"PdoEventNoData", "<P1810", {{"event", "<P1810"}}},
        ScanRow{"PdoEventLength9ResumesTwoOn", "<P1819R21", {{"error", "R21"}}},
        ScanRow{"TwoPdoEvents", kEvent + ";" + kEvent, {{"event", kEvent}, {"event", kEvent}}},
        ScanRow{"SdoEvent", "<i0580011223344556677", {{"event", "<i0580011223344556677"}}},
        ScanRow{"SdoEventNotHexEndsTheLine", "<i0G0 >", {}},
        ScanRow{"SdoEventEndsTheLine", "<i050 >", {{"event", "<i050"}}},
        ScanRow{"ModuleEvent", "<R05_03", {{"event", "<R05_03"}}},
        ScanRow{"ModuleEventWithoutUnderscore", "<R05-03 >", {}},
        ScanRow{"ModuleEventCutTo50",
                "<R1A_05" + std::string(60, 'z'),
                {{"event", "<R1A_05" + std::string(43, 'z')}}},
        ScanRow{"Emergency", "<EM050850", {{"event", "<EM050850"}}},
        ScanRow{"EmergencyWithData", "<EM0508521122", {{"event", "<EM0508521122"}}},
        ScanRow{"EmergencyWithoutM", "<EX>", {{"ack", ">"}}},
        ScanRow{"EmergencyLengthOutOfRange", "<EM05085G", {}},
        ScanRow{"EmergencyThenPdoEvent",
                "<EM050850 " + kEvent,
                {{"event", "<EM050850"}, {"event", kEvent}}},
        ScanRow{"OtherEventResumesOneOn", "<x>", {{"ack", ">"}}},
        ScanRow{"ErrorLine", "R21", {{"error", "R21"}}}, ScanRow{"ErrorLineTooShort", "R2", {}},
        ScanRow{"ErrorLineTooLong", "R213", {}},
        ScanRow{"ErrorLineAnywhere", "xxR21", {{"error", "R21"}}},
        ScanRow{"ErrorLineUntested", "Rz!", {{"error", "Rz!"}}},
        ScanRow{"ListMessage", "^10006\x01\x02\x03\x04\x05\x06"s, {{"list1", "L=6:010203040506"}}},
        ScanRow{"ListScanEndsAtItsFirstZeroByte",
                "^10006\x00\x01\x02\x03\x04\x05"s,
                {{"list1", "L=6:000102030405"}}},
        ScanRow{
            "ListPayloadIsScannedToo", "^30003R21", {{"error", "R21"}, {"list3", "L=3:523231"}}},
        ScanRow{"ListType0", "^00001\x7f"s, {{"list0", "L=1:7F"}}},
        ScanRow{"ListType4ResumesOneOn", "^4>", {{"ack", ">"}}},
        ScanRow{"ListCutTo100",
                "^20065" + std::string(101, '\x01'),
                {{"list2", "L=100:" +
                               [] {
                                 // The length field 0065 is hex for 101, one byte more than a list
                                 // record keeps. The lambda writes out the 100 bytes that remain,
                                 // as std::string can repeat a single character but not the pair
                                 // "01".
                                 std::string s;
                                 for (int k = 0; k < 100; ++k)
                                   s += "01";
                                 return s;
                               }()}}},
        ScanRow{"MessageAtPosition99", std::string(99, 'x') + "<P1810", {{"event", "<P1810"}}},
        ScanRow{"MessageAtPosition100", std::string(100, 'x') + ">", {}},
        ScanRow{"NulEndsTheLine", "abc\0>"s, {}}, ScanRow{"EmptyLine", "", {}}),
    [](const testing::TestParamInfo<ScanRow> &row) { return std::string(row.param.name); });

// Unlike in scan(), every byte of the buffer is filled, so only the scan's own bound can stop it.
// Both fillings start a possible message at each position, including the last ones, where the
// characters that should follow would lie outside the buffer.
TEST(LineScan, ReadsNothingPastItsBufferWhenNoZeroByteEndsIt) {
  auto queues = std::make_unique<ReplyQueues>();
  uint8_t buffer[kLineBuffer];
  std::memset(buffer, '^', sizeof buffer);
  scan_line(buffer, *queues);
  std::memset(buffer, 'R', sizeof buffer);
  buffer[kLineBuffer - 3] = 'R';
  scan_line(buffer, *queues);
  // An error line needs the line to end right after its three characters, and a run of R never
  // provides that.
  EXPECT_FALSE(queues->error.has_records());
  for (auto &list : queues->list)
    EXPECT_FALSE(list.has_records());
}

TEST(LineScan, ListLengthDigitsThatAreNotHexStillGiveALength) {
  // ((((16 % 16) * 16 + 16) % 256) * 16 + 16) % 4096) * 16 + 16 = 4368, cut to 100 bytes.
  const std::vector<Filed> filed = scan("^1GGGG" + std::string(120, '\x02'));
  // This one must be an ASSERT: the next line indexes the first record, which an empty result
  // doesn't have.
  ASSERT_EQ(filed.size(), 1u);
  // Six characters of "L=100:" plus the first payload byte, which shows that the data starts right
  // after the four length characters.
  EXPECT_EQ(filed[0].text.substr(0, 8), "L=100:02");
}

// Widths are minimums: 5 at width 2 is padded to "05", while 0x1234 at width 3 keeps all four
// digits. 1000 at width 4 comes out as "03E8".
TEST(CommandText, PrintsUppercaseHexToMinimumWidthsAndCuts) {
  EXPECT_STREQ(ShortCommand("C").hex(5, 2).c_str(), "C05");
  EXPECT_STREQ(ShortCommand("Y").hex(0x1234, 3).c_str(), "Y1234");
  EXPECT_STREQ(ShortCommand("g").hex(3, 2).hex(1000, 4).hex(3, 2).c_str(), "g0303E803");
  EXPECT_STREQ(ShortCommand("K").hex(0xAB, 1).ch('t').hex(0, 1).c_str(), "KABt0");
  // Eight bytes hold seven characters and the closing zero, so after the "p" only six of the eight
  // F digits fit.
  CommandText<8> small("p");
  small.hex(0xFFFFFFFFu, 8);
  EXPECT_STREQ(small.c_str(), "pFFFFFF");  // never past its buffer
  // The argument is the total length to keep, prefix included, not the number of characters to
  // remove.
  small.cut(3);
  EXPECT_STREQ(small.c_str(), "pFF");
  EXPECT_EQ(small.size(), 3u);
}

}  // namespace
}  // namespace tarnix::link
