// The line framer alone: the module's bytes go in chunk by chunk, whole lines come out.
#include "link/framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/framing_rows.h"

namespace tarnix::link {
namespace {

using test::framing_rows;
using test::FramingChunk;
using test::FramingRow;

/// Lines that came out of one framer, each checked for a zeroed rest of the buffer.
class Collector {
 public:
  /// Feeds one chunk; returns the lines it ended.
  std::vector<std::string> feed(const std::string &chunk) {
    std::vector<std::string> lines;
    const auto *data = reinterpret_cast<const uint8_t *>(chunk.data());
    std::size_t at = 0;
    while (at < chunk.size()) {
      char buffer[kLineBuffer];
      // The fill differs from zero so that two outcomes can be told apart: a buffer left alone
      // still holds 0xEE, while a delivered line must have zeros after it.
      std::memset(buffer, 0xEE, sizeof buffer);
      const Framed framed = framer_.take(data + at, chunk.size() - at, buffer);
      // The loop advances only by what the framer takes, so each call has to consume at least one
      // byte.
      EXPECT_GT(framed.taken, 0u);
      at += framed.taken;
      // A length of 0 means the chunk ran out before a line was complete. The framer then keeps
      // the partial line itself, so the next feed goes on from there.
      if (framed.line_length == 0) {
        EXPECT_EQ(at, chunk.size()) << "no line, so every byte is kept";
        EXPECT_EQ(std::string(buffer, kLineBuffer), std::string(kLineBuffer, '\xEE'))
            << "the buffer is left alone without a line";
        continue;
      }
      EXPECT_LE(framed.line_length, kLineMax);
      EXPECT_EQ(std::string(buffer + framed.line_length, kLineBuffer - framed.line_length),
                std::string(kLineBuffer - framed.line_length, '\0'))
          << "the rest of the buffer is zeroed";
      lines.emplace_back(buffer, framed.line_length);
    }
    return lines;
  }

  LineFramer &framer() { return framer_; }

 private:
  // Carries an unfinished line from one feed to the next, so one Collector stands for one
  // continuous stream.
  LineFramer framer_;
};

class Framing : public ::testing::TestWithParam<FramingRow> {};

// All chunks of a row go through one Collector, so a line split across chunks is expected from the
// chunk that ends it.
TEST_P(Framing, DeliversExactlyTheLinesOfEachChunk) {
  Collector collector;
  for (const FramingChunk &chunk : GetParam().chunks) {
    SCOPED_TRACE(chunk.bytes.substr(0, 40));
    EXPECT_EQ(collector.feed(chunk.bytes), chunk.lines);
  }
}

TEST_P(Framing, GivesTheSameLinesByteByByte) {
  Collector collector;
  std::vector<std::string> expected;
  std::vector<std::string> got;
  for (const FramingChunk &chunk : GetParam().chunks) {
    expected.insert(expected.end(), chunk.lines.begin(), chunk.lines.end());
    for (const char byte : chunk.bytes) {
      const std::vector<std::string> lines = collector.feed(std::string(1, byte));
      got.insert(got.end(), lines.begin(), lines.end());
    }
  }
  EXPECT_EQ(got, expected);
}

// The row name becomes part of the test name, so it must be unique and made of characters that
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Lines, Framing, ::testing::ValuesIn(framing_rows()),
                         [](const ::testing::TestParamInfo<FramingRow> &row) {
                           return std::string(row.param.name);
                         });

// The line end counts as taken but not as line length. From the 6 bytes, the first call takes
// ">\r" (2 taken, length 1), and the second starts at offset 2 and takes "R07\r" (4 taken, length
// 3).
TEST(FramingTake, StopsRightAfterTheLineEndAndKeepsTheRest) {
  LineFramer framer;
  const std::string stream = ">\rR07\r";
  char buffer[kLineBuffer];
  const Framed first =
      framer.take(reinterpret_cast<const uint8_t *>(stream.data()), stream.size(), buffer);
  EXPECT_EQ(first.taken, 2u);
  EXPECT_EQ(first.line_length, 1u);
  EXPECT_STREQ(buffer, ">");
  const Framed second =
      framer.take(reinterpret_cast<const uint8_t *>(stream.data()) + 2, stream.size() - 2, buffer);
  EXPECT_EQ(second.taken, 4u);
  EXPECT_EQ(second.line_length, 3u);
  EXPECT_STREQ(buffer, "R07");
}

TEST(FramingReset, DropsTheUnfinishedLineAndAPendingPayload) {
  for (const char *unfinished : {"<R1A_", "^10009AB"}) {
    SCOPED_TRACE(unfinished);
    Collector collector;
    EXPECT_TRUE(collector.feed(unfinished).empty());
    collector.framer().reset();
    // The leading CR would end a line left over from before the reset. After it, the CR closes an
    // empty line, which yields nothing, and only ">" comes out.
    EXPECT_EQ(collector.feed("\r>\r"), std::vector<std::string>{">"});
  }
}

}  // namespace
}  // namespace tarnix::link
