// What a node's SDO frames mean: expedited replies, segments, aborts.
#include "sdo_frames.h"

#include <gtest/gtest.h>

namespace tarnix::tool {
namespace {

using Kind = Upload::Kind;

// The first byte decides the kind of reply. An unknown specifier hands its bytes back unchanged in
// value, and an empty delivery is unexpected too, not an empty value.
TEST(DecodeUpload, TellsEachKindOfReplyApart) {
  struct Row {
    const char *name;
    // Frames of eight bytes laid end to end, each segment with its command byte in front.
    std::vector<uint8_t> delivered;
    Kind kind;
    std::vector<uint8_t> value;
    uint32_t abort_code;
    std::size_t segments;
    bool last_segment;
  };
  // In an expedited reply, bits 2 and 3 of the first byte count the unused bytes: 0x4B has 2,
  // leaving 2 of 4. 0x42 does not indicate a size, so all four are kept. In segment byte 0x17, bit
  // 0 marks the last one and bits 1 to 3 give 3 unused, so 4 of its 7 bytes count.
  const Row rows[] = {
      {"expedited 4 bytes",
       {0x43, 0x18, 0x10, 0x01, 0x91, 0x01, 0x0F, 0x00},
       Kind::expedited,
       {0x91, 0x01, 0x0F, 0x00},
       0,
       0,
       false},
      {"expedited 2 bytes",
       {0x4B, 0x17, 0x10, 0x00, 0xE8, 0x03, 0x00, 0x00},
       Kind::expedited,
       {0xE8, 0x03},
       0,
       0,
       false},
      {"expedited 1 byte",
       {0x4F, 0x00, 0x60, 0x04, 0xA5, 0x00, 0x00, 0x00},
       Kind::expedited,
       {0xA5},
       0,
       0,
       false},
      {"expedited size not indicated",
       {0x42, 0x00, 0x10, 0x00, 0x91, 0x01, 0x00, 0x00},
       Kind::expedited,
       {0x91, 0x01, 0x00, 0x00},
       0,
       0,
       false},
      {"abort",
       {0x80, 0x18, 0x10, 0x09, 0x11, 0x00, 0x09, 0x06},
       Kind::abort,
       {},
       0x06090011,
       0,
       false},
      {"two segments",
       {0x00, 'T', 'X', '-', '4', '0', '1', ' ', 0x17, 'n', 'o', 'd', 'e', 0x00, 0x00, 0x00},
       Kind::segmented,
       {'T', 'X', '-', '4', '0', '1', ' ', 'n', 'o', 'd', 'e'},
       0,
       2,
       true},
      {"segments cut before the last",
       {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'},
       Kind::segmented,
       {'a', 'b', 'c', 'd', 'e', 'f', 'g'},
       0,
       1,
       false},
      {"initiate without segments",
       {0x41, 0x08, 0x10, 0x00, 0x14, 0x00, 0x00, 0x00},
       Kind::initiated,
       {},
       0,
       0,
       false},
      {"unknown specifier",
       {0x60, 0x00, 0x10, 0x00},
       Kind::unexpected,
       {0x60, 0x00, 0x10, 0x00},
       0,
       0,
       false},
      {"nothing", {}, Kind::unexpected, {}, 0, 0, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const Upload upload = decode_upload(row.delivered);
    EXPECT_EQ(upload.kind, row.kind);
    EXPECT_EQ(upload.value, row.value);
    EXPECT_EQ(upload.abort_code, row.abort_code);
    EXPECT_EQ(upload.segments, row.segments);
    EXPECT_EQ(upload.last_segment, row.last_segment);
  }
}

TEST(DecodeUpload, ChecksThatTheToggleBitAlternates) {
  // Three segments with command bytes 0x00, 0x10 and 0x0D, so the toggle bit 0x10 runs 0, 1, 0.
  // 0x0D also marks the last segment.
  const std::vector<uint8_t> good{0x00, 1, 2, 3, 4,    5, 6, 7, 0x10, 1, 2, 3,
                                  4,    5, 6, 7, 0x0D, 1, 2, 3, 4,    5, 6, 7};
  const Upload ok = decode_upload(good);
  EXPECT_TRUE(ok.toggle_ok);
  EXPECT_EQ(ok.value.size(), 7u + 7u + 1u);  // the last segment leaves 6 bytes unused
  std::vector<uint8_t> bad = good;
  // Index 8 is the command byte of the second frame. Clearing it gives two frames in a row with
  // toggle 0, as if the first had been repeated.
  bad[8] = 0x00;
  EXPECT_FALSE(decode_upload(bad).toggle_ok);
}

// 0x41 announces a segmented transfer with its size in the last four bytes, low byte first, so 14
// 00 00 00 is 20.
TEST(DecodeUpload, InitiateFrameCarriesTheIndicatedSize) {
  const Upload upload = decode_upload(std::vector<uint8_t>{0x41, 0x08, 0x10, 0x00, 0x14, 0, 0, 0});
  EXPECT_EQ(upload.indicated_size, 20u);
}

TEST(AbortCode, ReadsBytesFourToSevenOfAnAbortFrameOnly) {
  EXPECT_EQ(abort_code(std::vector<uint8_t>{0x80, 0x00, 0x60, 0x01, 0x02, 0x00, 0x01, 0x06}),
            0x06010002u);
  // The same bytes without the abort specifier 0x80 give 0, and so does the frame below, which
  // ends before the code.
  EXPECT_EQ(abort_code(std::vector<uint8_t>{0x60, 0x00, 0x60, 0x01, 0x02, 0x00, 0x01, 0x06}), 0u);
  EXPECT_EQ(abort_code(std::vector<uint8_t>{0x80, 0x00, 0x60, 0x01}), 0u);
}

}  // namespace
}  // namespace tarnix::tool
