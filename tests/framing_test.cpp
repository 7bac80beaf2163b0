// The line framer alone: the module's bytes go in chunk by chunk, whole lines come out.
#include "link/framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tarnix::link {
namespace {

std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

/// n bytes counting up from 0, wrapping: every byte value, CR, LF and NUL among them.
std::string counting(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t k = 0; k < n; ++k)
    out[k] = static_cast<char>(k % 256);
  return out;
}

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
      std::memset(buffer, 0xEE, sizeof buffer);
      const Framed framed = framer_.take(data + at, chunk.size() - at, buffer);
      EXPECT_GT(framed.taken, 0u);
      at += framed.taken;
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
  LineFramer framer_;
};

/// Each chunk is fed in turn and must end exactly its lines.
struct Chunk {
  std::string bytes;
  std::vector<std::string> lines;
};

struct Row {
  const char *name;
  std::vector<Chunk> chunks;
};

const std::string kRaw = bytes({0x00, 0x0D, 0x0A, 'A', 0x0A, 0x0D});
const std::string kLargest = "^1FFFF" + counting(0xFFFF);

const Row kRows[] = {
    {"CrEndsALine", {{">\r", {">"}}}},
    {"LfEndsALine", {{"R07\n", {"R07"}}}},
    {"CrLfEndsOneLine", {{">\r\n>M0105\r\n", {">", ">M0105"}}}},
    {"EmptyLinesAreNeverDelivered", {{"\r\n\r\r\n\nR07\n\n\r", {"R07"}}}},
    {"NothingWithoutALineEnd", {{"<R1A_05", {}}}},
    {"ZeroByteIsPartOfTheLine", {{bytes({'R', 0x00, '7', '\r'}), {bytes({'R', 0x00, '7'})}}}},
    {"LineOf255CharactersIsWhole", {{std::string(255, 'x') + "\r", {std::string(255, 'x')}}}},
    {"LongerLineIsCutTo255AndTheNextLineIsIntact",
     {{std::string(254, 'x') + "yz" + std::string(300, 'w') + "\rR21\r",
       {std::string(254, 'x') + "y", "R21"}}}},
    {"ListPayloadIsReadByCount", {{"^10006" + kRaw + "\r>\r", {"^10006" + kRaw, ">"}}}},
    {"ListWithCountZeroEndsAtItsLineEnd", {{"^30000\r>\r", {"^30000", ">"}}}},
    {"ListLineGoesOnToItsLineEndAfterThePayload",
     {{"^20002\r\n tail\rR07\r", {"^20002\r\n tail", "R07"}}}},
    {"ListCountInLowercaseHex", {{"^0000a\r\n\r\n\r\n\r\n\r\n\r", {"^0000a\r\n\r\n\r\n\r\n\r\n"}}}},
    {"NoListWithoutFourHexDigitsOrTypeDigit",
     {{"^1000G\r^G0002\r\rx^10002\r\r", {"^1000G", "^G0002", "x^10002"}}}},
    {"ListPayloadPastTheLineLimitIsStillReadByCount",
     {{"^1012C" + std::string(300, '\r') + "\rR07\r", {"^1012C" + std::string(249, '\r'), "R07"}}}},
    {"ListOfTheLargestCount", {{kLargest + "tail\r>\r", {kLargest.substr(0, 255), ">"}}}},
    {"LineSplitAcrossChunksIsKept", {{"R0", {}}, {"7\r", {"R07"}}}},
    {"ListSplitInItsHeaderAndPayload",
     {{"^1", {}},
      {"000", {}},
      {bytes({'4', 0x00, 0x0D}), {}},
      {bytes({0x0A, 0x00}), {}},
      {"\r", {bytes({'^', '1', '0', '0', '0', '4', 0x00, 0x0D, 0x0A, 0x00})}}}},
    {"LineEndOfAListSplitFromItsPayload",
     {{"^10001\r", {}}, {"\r", {"^10001\r"}}, {"\rR21\r", {"R21"}}}},
};

void PrintTo(const Row &row, std::ostream *out) {
  *out << row.name;
}

class Framing : public ::testing::TestWithParam<Row> {};

TEST_P(Framing, DeliversExactlyTheLinesOfEachChunk) {
  Collector collector;
  for (const Chunk &chunk : GetParam().chunks) {
    SCOPED_TRACE(chunk.bytes.substr(0, 40));
    EXPECT_EQ(collector.feed(chunk.bytes), chunk.lines);
  }
}

TEST_P(Framing, GivesTheSameLinesByteByByte) {
  Collector collector;
  std::vector<std::string> expected;
  std::vector<std::string> got;
  for (const Chunk &chunk : GetParam().chunks) {
    expected.insert(expected.end(), chunk.lines.begin(), chunk.lines.end());
    for (const char byte : chunk.bytes) {
      const std::vector<std::string> lines = collector.feed(std::string(1, byte));
      got.insert(got.end(), lines.begin(), lines.end());
    }
  }
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, Framing, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &row) { return row.param.name; });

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
    EXPECT_EQ(collector.feed("\r>\r"), std::vector<std::string>{">"});
  }
}

}  // namespace
}  // namespace tarnix::link
