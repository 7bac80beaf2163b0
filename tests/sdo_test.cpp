// SDO transfers against the scripted module: command texts, the match rule, the order of the
// queues, the resend of an upload, the segmented upload's endings and the caller's buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "link/queues.h"
#include "link/step.h"
#include "support/scripted_module.h"
#include "tarnix.h"

namespace tarnix {
namespace {

using link::queues;
using test::ScriptedModule;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
using Later = std::vector<std::pair<uint64_t, std::string>>;

/// Marks the caller's bytes that nothing may write.
constexpr uint8_t kUntouched = 0xEE;

/// A caller's upload buffer, larger than the 255 bytes an upload may write.
struct UploadOutputs {
  // The marker is 238 as a length, so an upload of exactly 238 bytes would look like one that
  // wrote nothing. No case here delivers that many.
  uint8_t length = kUntouched;
  // The 45 bytes beyond the 255 allowed are there to catch a write past the limit.
  std::array<uint8_t, 300> data;
  UploadOutputs() { data.fill(kUntouched); }

  /// The delivered bytes, or nothing when length was not written.
  void expect_delivered(const Bytes &expected) const {
    // A wrong length ends this helper before the bytes are compared, but the calling test goes on
    // to its next check.
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(Bytes(data.begin(), data.begin() + length), expected);
    EXPECT_TRUE(
        std::all_of(data.begin() + length, data.end(), [](uint8_t b) { return b == kUntouched; }));
  }
  void expect_untouched() const {
    EXPECT_EQ(length, kUntouched);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == kUntouched; }));
  }
};

/// A segment line of a node: its command byte, then `count - 1` bytes of `fill`.
std::string segment(const char *node, uint8_t command, uint8_t fill, unsigned count) {
  static const char kDigits[] = "0123456789ABCDEF";
  // The count is a single hex digit, so it must not exceed 15. segment("05", 0x00, 0x01, 3) gives
  // ">s053000101": node 05, three bytes, the command byte 00 and two fill bytes 01.
  std::string line = std::string(">s") + node + kDigits[count];
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t b = i == 0 ? command : fill;
    line += kDigits[b >> 4];
    line += kDigits[b & 0xF];
  }
  return line;
}

// One read: the arguments, the command text they must produce, the lines already waiting, and the
// outcome.
struct ReadRow {
  const char *name;
  uint8_t node;
  uint16_t index;
  uint8_t subindex;
  const char *command;
  // Delivered before the call, in this order. Lines of different kinds go to different queues, so
  // the order matters within a kind only.
  Strings queued;
  int result;
  // Kept apart from result because the line "R00" returns RES_OK and still writes neither length
  // nor data.
  bool delivered;
  Bytes data;
  // The call pauses once before each look. A matching reply that already waits costs 1, and each
  // record dropped before it costs 1 more.
  uint64_t pauses;
};

TEST(ReadSdo, RepliesErrorsAndTheMatchRule) {
  const ReadRow rows[] = {
      {"expedited reply",
       5,
       0x1018,
       1,
       "S05101801",
       {">i058"
        "43181001"
        "78563412"},
       RES_OK,
       true,
       {0x43, 0x18, 0x10, 0x01, 0x78, 0x56, 0x34, 0x12},
       1},
      {"four-byte frame",
       5,
       0x1018,
       1,
       "S05101801",
       {">i054"
        "4F181001"},
       RES_OK,
       true,
       {0x4F, 0x18, 0x10, 0x01},
       1},
      {"abort frame is delivered",
       5,
       0x1018,
       1,
       "S05101801",
       {">i058"
        "80181001"
        "00000206"},
       RES_OK,
       true,
       {0x80, 0x18, 0x10, 0x01, 0x00, 0x00, 0x02, 0x06},
       1},
      {"widest fields",
       127,
       0xFFFF,
       0xFF,
       "S7FFFFFFF",
       {">i7F8"
        "4BFFFFFF"
        "abcd0000"},
       RES_OK,
       true,
       {0x4B, 0xFF, 0xFF, 0xFF, 0xAB, 0xCD, 0x00, 0x00},
       1},
      {"node 0 is passed on",
       0,
       0x1000,
       0,
       "S00100000",
       {">i008"
        "43001000"
        "91010000"},
       RES_OK,
       true,
       {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x00, 0x00},
       1},
      {"bit 7 of the record's node is cleared",
       5,
       0x1018,
       1,
       "S05101801",
       {">i858"
        "43181001"
        "01000000"},
       RES_OK,
       true,
       {0x43, 0x18, 0x10, 0x01, 0x01, 0x00, 0x00, 0x00},
       1},
      {"another node's reply is dropped",
       5,
       0x1018,
       1,
       "S05101801",
       {">i078"
        "43181001"
        "07000000",
        ">i058"
        "43181001"
        "05000000"},
       RES_OK,
       true,
       {0x43, 0x18, 0x10, 0x01, 0x05, 0x00, 0x00, 0x00},
       2},
      {"another subindex and index of the node are dropped",
       5,
       0x1018,
       1,
       "S05101801",
       {">i058"
        "43181002"
        "02000000",
        ">i058"
        "43191001"
        "19000000",
        ">i058"
        "43181001"
        "01000000"},
       RES_OK,
       true,
       {0x43, 0x18, 0x10, 0x01, 0x01, 0x00, 0x00, 0x00},
       3},
      {"error line", 5, 0x1018, 1, "S05101801", {"R05"}, 5, false, {}, 1},
      {"error only once the reply queue is empty",
       5,
       0x1018,
       1,
       "S05101801",
       {"R07",
        ">i078"
        "43181001"
        "07000000",
        ">i058"
        "43181002"
        "02000000"},
       7,
       false,
       {},
       3},
      {"another node's segment is dropped before the error",
       5,
       0x1018,
       1,
       "S05101801",
       {"R07",
        ">s078"
        "0B181001"
        "07000000"},
       7,
       false,
       {},
       2},
  };
  for (const ReadRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    module.answer(row.command, row.queued);
    UploadOutputs out;
    EXPECT_EQ(Tarnix_ReadSDO(row.node, row.index, row.subindex, &out.length, out.data.data()),
              row.result);
    if (row.delivered) {
      out.expect_delivered(row.data);
    } else {
      out.expect_untouched();
    }
    EXPECT_EQ(module.sent(), Strings{row.command});
    EXPECT_EQ(module.pauses(), row.pauses);
    EXPECT_FALSE(queues().sdo_reply.has_records());
    EXPECT_FALSE(queues().sdo_segment.has_records());
    EXPECT_FALSE(queues().error.has_records());
  }
}

// Each wait makes 20001 looks. A reply at pause 20001 is still seen by the first wait; one at
// 20002 comes after the resend. With no answer the second wait runs out as well, at 2 * 20001 =
// 40002.
TEST(ReadSdo, WaitsTwiceWithOneResend) {
  const std::string reply =
      ">i058"
      "43181001"
      "01000000";
  const Bytes frame = {0x43, 0x18, 0x10, 0x01, 0x01, 0x00, 0x00, 0x00};
  const struct {
    const char *name;
    // The reply is delivered at this pause; 0 means that no reply is scheduled.
    uint64_t reply_at_pause;
    int result;
    size_t sends;
    uint64_t pauses;
  } rows[] = {
      {"no answer", 0, RES_TIMEOUT, 2, 40002},
      {"answer at the first wait's last look", 20001, RES_OK, 1, 20001},
      {"answer at the second wait's first look", 20002, RES_OK, 2, 20002},
      {"answer at the second wait's last look", 40002, RES_OK, 2, 40002},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    if (row.reply_at_pause != 0) module.deliver_at_pause(row.reply_at_pause, reply);
    UploadOutputs out;
    EXPECT_EQ(Tarnix_ReadSDO(5, 0x1018, 1, &out.length, out.data.data()), row.result);
    if (row.result == RES_OK) {
      out.expect_delivered(frame);
    } else {
      out.expect_untouched();
    }
    // Parentheses, not braces: this builds the command text repeated row.sends times.
    EXPECT_EQ(module.sent(), Strings(row.sends, "S05101801"));
    EXPECT_EQ(module.pauses(), row.pauses);
    // The count for argument 0 equals the total, so the wait made no pause with another argument.
    EXPECT_EQ(module.pauses_of(0), row.pauses);
  }
}

TEST(ReadSdo, ResentCommandIsAnswered) {
  ScriptedModule module;
  // The first sending of the command gets no lines and the second gets the reply, so only a resend
  // can make this read succeed.
  module.answer("S05101801", {});
  module.answer("S05101801", {">i058"
                              "43181001"
                              "2A000000"});
  UploadOutputs out;
  EXPECT_EQ(Tarnix_ReadSDO(5, 0x1018, 1, &out.length, out.data.data()), RES_OK);
  out.expect_delivered({0x43, 0x18, 0x10, 0x01, 0x2A, 0x00, 0x00, 0x00});
  EXPECT_EQ(module.sent(), Strings(2, "S05101801"));
  // All 20001 looks of the first wait, then the first look of the second.
  EXPECT_EQ(module.pauses(), 20002u);
}

TEST(ReadSdo, RefusalsAndFailedSendTouchNothing) {
  {
    ScriptedModule module;
    ScriptedModule::deliver(
        ">i808"
        "43181001"
        "01000000");
    UploadOutputs out;
    EXPECT_EQ(Tarnix_ReadSDO(128, 0x1018, 1, &out.length, out.data.data()), RES_NODE_ID);
    out.expect_untouched();
    EXPECT_TRUE(module.sent().empty());
    EXPECT_EQ(module.pauses(), 0u);
    EXPECT_TRUE(queues().sdo_reply.has_records());
  }
  {
    ScriptedModule module;
    module.send_result = 1;
    ScriptedModule::deliver(
        ">i058"
        "43181001"
        "01000000");
    UploadOutputs out;
    EXPECT_EQ(Tarnix_ReadSDO(5, 0x1018, 1, &out.length, out.data.data()), RES_TIMEOUT);
    out.expect_untouched();
    EXPECT_EQ(module.sent(), Strings{"S05101801"});
    EXPECT_EQ(module.pauses(), 0u);
    EXPECT_FALSE(queues().sdo_reply.has_records()) << "a reply from before the send was kept";
  }
}

struct UploadRow {
  const char *name;
  Strings queued;
  Later later;
  int result;
  Bytes data;
  uint64_t pauses;
  bool reply_left;
  bool error_left;
  /// Polls of the wait, each a yield, before the segment run takes over.
  uint64_t polls_before_run = 1;
};

TEST(ReadSdo, SegmentedUploadEndings) {
  const std::string own_first =
      ">s058"
      "00414243"
      "44454647";
  const std::string own_middle =
      ">s058"
      "10484950"
      "51525354";
  const std::string own_last =
      ">s058"
      "0B555657"
      "58595A5B";
  const Bytes first = {0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const Bytes middle = {0x10, 0x48, 0x49, 0x50, 0x51, 0x52, 0x53, 0x54};
  const Bytes last = {0x0B, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B};
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
      all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const UploadRow rows[] = {
      {"last-segment bit",
       {own_first, own_middle, own_last},
       {},
       RES_OK,
       join({first, middle, last}),
       4,
       false,
       false},
      {"hundred empty polls cut the upload short",
       {own_first, own_middle},
       {},
       RES_TIMEOUT,
       join({first, middle}),
       103,
       false,
       false},
      {"segments arriving with gaps of 99 empty polls",
       {},
       {{1, own_first}, {101, own_middle}, {201, own_last}},
       RES_OK,
       join({first, middle, last}),
       201,
       false,
       false},
      {"a byte-count-0 segment appends nothing and restarts the count",
       {own_first},
       {{50, ">s05001"}},
       RES_TIMEOUT,
       first,
       150,
       false,
       false},
      {"a lone byte-count-0 segment", {">s050"}, {}, RES_TIMEOUT, {}, 102, false, false},
      {"any node's segments once the upload runs",
       {">s078"
        "0B000000"
        "00000000",
        own_first,
        ">s078"
        "11717273"
        "74757677"},
       {},
       RES_OK,
       join({first, {0x11, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77}}),
       4,
       false,
       false,
       2},
      {"a count character that is no digit counts 16 bytes",
       {">s05G"
        "01020304"
        "05060708"
        "090A0B0C"
        "0D0E0F10"},
       {},
       RES_OK,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       2,
       false,
       false},
      {"replies and errors wait while the upload runs",
       {own_first},
       {{3,
         ">i058"
         "43181001"
         "01000000"},
        {3, "R05"},
        {40, own_last}},
       RES_OK,
       join({first, last}),
       40,
       true,
       true},
  };
  for (const UploadRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    module.answer("S05101801", row.queued);
    for (const auto &[pause, line] : row.later)
      module.deliver_at_pause(pause, line);
    UploadOutputs out;
    EXPECT_EQ(Tarnix_ReadSDO(5, 0x1018, 1, &out.length, out.data.data()), row.result);
    out.expect_delivered(row.data);
    EXPECT_EQ(module.sent(), Strings{"S05101801"});
    EXPECT_EQ(module.pauses(), row.pauses);
    // The wait's polls yield; every poll of the segment run lasts up to 1 ms.
    EXPECT_EQ(module.pauses_of(1), row.pauses - row.polls_before_run);
    EXPECT_FALSE(queues().sdo_segment.has_records());
    EXPECT_EQ(queues().sdo_reply.has_records(), row.reply_left);
    EXPECT_EQ(queues().error.has_records(), row.error_left);
  }
}

// Segments that come faster than they are taken fill the queue, which drops its oldest: the
// upload's data has gaps, and it is no success even though its last segment came.
TEST(ReadSdo, AnUploadWhoseSegmentsTheFullQueueDroppedIsNoSuccess) {
  ScriptedModule module;
  std::vector<std::string> lines;
  for (unsigned k = 1; k <= 25; ++k)
    lines.push_back(segment("05", k == 25 ? 0x01 : 0x00, static_cast<uint8_t>(k), 8));
  module.answer("S05101801", lines);
  UploadOutputs out;
  EXPECT_EQ(Tarnix_ReadSDO(5, 0x1018, 1, &out.length, out.data.data()), RES_DATA_LENGTH);
  EXPECT_EQ(out.length, 19 * 8) << "the 19 segments the queue held";
  EXPECT_EQ(out.data[1], 7) << "the first six were dropped";
  EXPECT_FALSE(queues().sdo_segment.has_records());
}

TEST(ReadSdo, UploadsBeyond255BytesAreCutAndDrainedToTheirEnd) {
  const struct {
    const char *name;
    unsigned segments;
    unsigned last_count;
    int result;
    size_t total;
  } rows[] = {
      {"255 bytes fit", 32, 7, RES_OK, 255},
      {"256 bytes", 32, 8, RES_DATA_LENGTH, 256},
      {"320 bytes", 40, 8, RES_DATA_LENGTH, 320},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    // Segment k comes just before the look after pause k; the last one has the last-segment bit.
    Bytes fed;
    for (unsigned k = 1; k <= row.segments; ++k) {
      const bool last = k == row.segments;
      const uint8_t command = last ? 0x01 : 0x00;
      const auto fill = static_cast<uint8_t>(k);
      const unsigned count = last ? row.last_count : 8;
      module.deliver_at_pause(k, segment("05", command, fill, count));
      fed.push_back(command);
      fed.insert(fed.end(), count - 1, fill);
    }
    ASSERT_EQ(fed.size(), row.total);
    UploadOutputs out;
    EXPECT_EQ(Tarnix_ReadSDO(5, 0x1018, 1, &out.length, out.data.data()), row.result);
    out.expect_delivered(Bytes(fed.begin(), fed.begin() + 255));
    EXPECT_EQ(module.pauses(), row.segments + 1);
    EXPECT_FALSE(queues().sdo_segment.has_records());

    // Nothing of the cut upload is left to answer the next read.
    module.answer("S05101801", {">i058"
                                "43181001"
                                "2A000000"});
    UploadOutputs next;
    EXPECT_EQ(Tarnix_ReadSDO(5, 0x1018, 1, &next.length, next.data.data()), RES_OK);
    next.expect_delivered({0x43, 0x18, 0x10, 0x01, 0x2A, 0x00, 0x00, 0x00});
  }
}

/// A caller's reply buffer, larger than the 16 bytes a download may write.
struct DownloadOutputs {
  uint8_t length = kUntouched;
  // The 16 bytes beyond the 16 allowed are there to catch a write past the limit.
  std::array<uint8_t, 32> reply;
  DownloadOutputs() { reply.fill(kUntouched); }

  // When nothing may be written, n is 0, so the whole buffer must still hold the marker and
  // expected is ignored.
  void expect(bool written, const Bytes &expected) const {
    const auto n = static_cast<std::ptrdiff_t>(written ? expected.size() : 0);
    EXPECT_EQ(length, written ? expected.size() : kUntouched);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + n), written ? expected : Bytes{});
    EXPECT_TRUE(
        std::all_of(reply.begin() + n, reply.end(), [](uint8_t b) { return b == kUntouched; }));
  }
};

// One download: the arguments, the command text they must produce, the lines already waiting, and
// the outcome.
struct WriteRow {
  const char *name;
  uint8_t node;
  uint16_t index;
  uint8_t subindex;
  Bytes data;
  const char *command;
  Strings queued;
  int result;
  // Kept apart from result, since an abort, an error line or a timeout can also leave a frame in
  // the caller's reply buffer.
  bool written;
  Bytes reply;
  uint64_t pauses;
  // The default lets a row leave this out. It is true where a reply ended the call before the
  // waiting segment was looked at.
  bool segment_left = false;
};

TEST(WriteSdo, CommandTextsRepliesAndTheMatchRule) {
  const Bytes confirm = {0x60, 0x00, 0x62, 0x01, 0x00, 0x00, 0x00, 0x00};
  const std::string confirm_line =
      ">i108"
      "60006201"
      "00000000";
  const WriteRow rows[] = {
      {"one byte",
       16,
       0x6200,
       1,
       {0xFF},
       "s1062000101dFF",
       {confirm_line},
       RES_OK,
       true,
       confirm,
       1},
      {"no data bytes",
       5,
       0x1017,
       0,
       {},
       "s0510170000d",
       {">i058"
        "60171000"
        "00000000"},
       RES_OK,
       true,
       {0x60, 0x17, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00},
       1},
      {"two bytes",
       5,
       0x1017,
       0,
       {0xE8, 0x03},
       "s0510170002dE803",
       {">i054"
        "60171000"},
       RES_OK,
       true,
       {0x60, 0x17, 0x10, 0x00},
       1},
      {"abort frame",
       16,
       0x6200,
       1,
       {0xFF},
       "s1062000101dFF",
       {">i108"
        "80006201"
        "00000206"},
       RES_SDO_ABORT,
       true,
       {0x80, 0x00, 0x62, 0x01, 0x00, 0x00, 0x02, 0x06},
       1},
      {"another node's reply is dropped",
       16,
       0x6200,
       1,
       {0xFF},
       "s1062000101dFF",
       {">i118"
        "80006201"
        "00000206",
        confirm_line},
       RES_OK,
       true,
       confirm,
       2},
      {"a segment record answers like a reply",
       16,
       0x6200,
       1,
       {0xFF},
       "s1062000101dFF",
       {">s108"
        "60006201"
        "00000000"},
       RES_OK,
       true,
       confirm,
       1},
      {"replies before segments",
       16,
       0x6200,
       1,
       {0xFF},
       "s1062000101dFF",
       {">s108"
        "60006201"
        "00000000",
        ">i108"
        "80006201"
        "00000206"},
       RES_SDO_ABORT,
       true,
       {0x80, 0x00, 0x62, 0x01, 0x00, 0x00, 0x02, 0x06},
       1,
       true},
      {"a frame of the node for another entry stays in reply",
       16,
       0x6200,
       1,
       {0xFF},
       "s1062000101dFF",
       {">i108"
        "60006202"
        "00000000",
        "R05"},
       5,
       true,
       {0x60, 0x00, 0x62, 0x02, 0x00, 0x00, 0x00, 0x00},
       2},
      {"error only once both queues are empty",
       16,
       0x6200,
       1,
       {0xFF},
       "s1062000101dFF",
       {"R07",
        ">i118"
        "60006201"
        "00000000",
        ">s118"
        "60006201"
        "00000000"},
       7,
       false,
       {},
       3},
      {"a short segment of the node does not match",
       16,
       0x6200,
       1,
       {0xFF},
       "s1062000101dFF",
       {">s102"
        "AABB"},
       RES_TIMEOUT,
       true,
       {0xAA, 0xBB},
       25001},
      {"a count character that is no digit fills 16 bytes",
       16,
       0x6200,
       1,
       {0xFF},
       "s1062000101dFF",
       {">s10G"
        "60006201"
        "05060708"
        "090A0B0C"
        "0D0E0F10"},
       RES_OK,
       true,
       {0x60, 0x00, 0x62, 0x01, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       1},
      {"43 bytes fit the command",
       5,
       0x1017,
       0,
       {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42},
       "s051017002Bd000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223"
       "2425262728292A",
       {">i054"
        "60171000"},
       RES_OK,
       true,
       {0x60, 0x17, 0x10, 0x00},
       1},
  };
  for (const WriteRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    module.answer(row.command, row.queued);
    DownloadOutputs out;
    EXPECT_EQ(
        Tarnix_WriteSDO(row.node, row.index, row.subindex, static_cast<uint8_t>(row.data.size()),
                        row.data.data(), &out.length, out.reply.data()),
        row.result);
    out.expect(row.written, row.reply);
    EXPECT_EQ(module.sent(), Strings{row.command});
    EXPECT_EQ(module.pauses(), row.pauses);
    EXPECT_FALSE(queues().sdo_reply.has_records());
    EXPECT_EQ(queues().sdo_segment.has_records(), row.segment_left);
    EXPECT_FALSE(queues().error.has_records());
  }
}

TEST(WriteSdo, RefusalsAndFailedSendSendNothingMore) {
  const Bytes too_long(44, 0x11);
  const struct {
    const char *name;
    uint8_t node;
    size_t length;
    int send_result;
    int result;
    Strings sent;
  } rows[] = {
      {"44 data bytes", 5, 44, 0, RES_PARAMETER, {}},
      {"255 data bytes", 5, 255, 0, RES_PARAMETER, {}},
      {"node check first", 128, 44, 0, RES_NODE_ID, {}},
      {"node 255", 255, 1, 0, RES_NODE_ID, {}},
      {"failed send", 5, 1, 1, RES_TIMEOUT, {"s0510170001d11"}},
  };
  const Bytes data(255, 0x11);
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    module.send_result = row.send_result;
    ScriptedModule::deliver(
        ">i058"
        "60171000"
        "00000000");
    DownloadOutputs out;
    EXPECT_EQ(Tarnix_WriteSDO(row.node, 0x1017, 0, static_cast<uint8_t>(row.length), data.data(),
                              &out.length, out.reply.data()),
              row.result);
    out.expect(false, {});
    EXPECT_EQ(module.sent(), row.sent);
    EXPECT_EQ(module.pauses(), 0u);
    // A refused call touches no queue; a send drops what came before it, also when it fails.
    EXPECT_EQ(queues().sdo_reply.has_records(), row.sent.empty());
  }
}

TEST(WriteSdo, WaitsItsBudgetOnceAndTakesOnlyWhatItLooksAt) {
  ScriptedModule module;
  module.answer("s0510170001d11", {">s078"
                                   "60171000"
                                   "00000000",
                                   ">", ">M0505"});
  const uint8_t reply_index = queues().sdo_reply.read_index();
  const uint8_t byte = 0x11;
  DownloadOutputs out;
  EXPECT_EQ(Tarnix_WriteSDO(5, 0x1017, 0, 1, &byte, &out.length, out.reply.data()), RES_TIMEOUT);
  out.expect(false, {});
  EXPECT_EQ(module.sent(), Strings{"s0510170001d11"});
  EXPECT_EQ(module.pauses(), 25001u);
  EXPECT_FALSE(queues().sdo_segment.has_records());
  EXPECT_EQ(queues().sdo_reply.read_index(), reply_index);
  EXPECT_TRUE(queues().ack.has_records());
  EXPECT_TRUE(queues().state.has_records());
}

// An abort waits for a plain acknowledgement line instead of a reply frame. The digits of an error
// line are decimal: "R12" returns 12. Without an answer it gives up after 25001 looks, the same
// budget as a download.
TEST(AbortSdo, AcknowledgementErrorsAndBudget) {
  const struct {
    const char *name;
    uint8_t node;
    // Null where the call is refused before it sends anything.
    const char *command;
    // Delivered once the command has been sent, not before the call.
    Strings lines;
    int result;
    uint64_t pauses;
  } rows[] = {
      {"acknowledged", 5, "O05101801", {">"}, RES_OK, 1},
      {"error line", 5, "O05101801", {"R12"}, 12, 1},
      {"no answer", 5, "O05101801", {}, RES_TIMEOUT, 25001},
      {"node 127", 127, "O7F101801", {">"}, RES_OK, 1},
      {"node 128", 128, nullptr, {}, RES_NODE_ID, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    if (row.command != nullptr) module.answer(row.command, row.lines);
    EXPECT_EQ(Tarnix_AbortSDO(row.node, 0x1018, 1), row.result);
    // The null case needs its own branch, because a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(module.sent(), row.command ? Strings{row.command} : Strings{});
    EXPECT_EQ(module.pauses(), row.pauses);
  }
}

/// Taking an error line at the error queue's last slot wraps its read index, in every export.
TEST(Sdo, ErrorTakenAtTheLastSlotWrapsTheReadIndex) {
  uint8_t length = 0;
  uint8_t data[255];
  uint8_t reply[16];
  const uint8_t byte = 0;
  const std::function<int()> calls[] = {
      [&] { return Tarnix_ReadSDO(5, 0x1018, 1, &length, data); },
      [&] { return Tarnix_WriteSDO(5, 0x1018, 1, 1, &byte, &length, reply); },
      [] { return Tarnix_AbortSDO(5, 0x1018, 1); },
  };
  for (const auto &call : calls) {
    ScriptedModule module;
    while (queues().error.read_index() != 19) {
      module.answer_next({"R01"});
      ASSERT_EQ(call(), 1);
      link::reset_step();  // no barrier between the calls: each files one error line
    }
    module.answer_next({"R02"});
    EXPECT_EQ(call(), 2);
    EXPECT_EQ(queues().error.read_index(), 0);
  }
}

}  // namespace
}  // namespace tarnix
