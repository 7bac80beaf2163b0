// The module's byte stream cut into lines: one table of cases for the line framer alone and for
// the serial port that runs it on a real pseudo-terminal. Each row feeds its chunks in turn
// (the module writes each one); each chunk must end exactly its lines, in order.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace tarnix::test {

inline std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

/// n bytes counting up from 0, wrapping: every byte value, CR, LF and NUL among them.
inline std::string counting(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t k = 0; k < n; ++k)
    out[k] = static_cast<char>(k % 256);
  return out;
}

struct FramingChunk {
  std::string bytes;
  std::vector<std::string> lines;
};

struct FramingRow {
  const char *name;
  std::vector<FramingChunk> chunks;
};

inline void PrintTo(const FramingRow &row, std::ostream *out) {
  *out << row.name;
}

inline const std::vector<FramingRow> &framing_rows() {
  static const std::string kRaw = bytes({0x00, 0x0D, 0x0A, 'A', 0x0A, 0x0D});
  static const std::string kLargest = "^1FFFF" + counting(0xFFFF);
  static const std::vector<FramingRow> rows = {
      {"CrEndsALine", {{">\r", {">"}}}},
      {"LfEndsALine", {{"R07\n", {"R07"}}}},
      {"CrLfEndsOneLine", {{">\r\n>M0105\r\n", {">", ">M0105"}}}},
      {"EmptyLinesAreNeverDelivered", {{"\r\n\r\r\n\nR07\n\n\r", {"R07"}}}},
      {"SeveralLinesInOneChunk", {{">\r<P1810\nR21\r", {">", "<P1810", "R21"}}}},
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
      {"ListCountInLowercaseHex",
       {{"^0000a\r\n\r\n\r\n\r\n\r\n\r", {"^0000a\r\n\r\n\r\n\r\n\r\n"}}}},
      {"NoListWithoutFourHexDigitsOrTypeDigit",
       {{"^1000G\r^G0002\r\rx^10002\r\r", {"^1000G", "^G0002", "x^10002"}}}},
      {"ListPayloadPastTheLineLimitIsStillReadByCount",
       {{"^1012C" + std::string(300, '\r') + "\rR07\r",
         {"^1012C" + std::string(249, '\r'), "R07"}}}},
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
  return rows;
}

}  // namespace tarnix::test
