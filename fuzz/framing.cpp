// Fuzz target for the serial framing. The input is the byte stream from the module; it is cut
// into lines by the port's framer three times, whole, byte by byte and in chunks of changing
// size, into a receive buffer of exactly 256 bytes on the heap. Every line must be 1 to 255
// bytes with the rest of the buffer zeroed, hold no line end outside a list payload, and the
// three cuts must give the same lines. A broken rule aborts with its reason.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/framing.h"
#include "link/hex.h"

namespace {

using namespace tarnix::link;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_framing: %s\n", what);
  std::abort();
}

void check(bool holds, const char *what) {
  if (!holds) fail(what);
}

constexpr uint8_t kCanary = 0xEE;

/// Chunk sizes taken in turn: small ones, the line limit and the port's read size.
constexpr std::size_t kChunks[] = {1, 2, 3, 5, 8, 13, 255, 256, 512};

bool is_line_end(uint8_t byte) {
  return byte == '\r' || byte == '\n';
}

/// Payload count of a list line, 0 for any other line.
std::size_t list_count(const uint8_t *line, std::size_t length) {
  if (length < kListHeader || line[0] != '^' || !is_hex_digit(line[1])) return 0;
  std::size_t count = 0;
  for (std::size_t k = 2; k < kListHeader; ++k) {
    if (!is_hex_digit(line[k])) return 0;
    count = count * 16 + nibble(line[k]);
  }
  return count;
}

/// The rules every delivered line keeps.
void check_line(const uint8_t *buffer, std::size_t length) {
  check(length >= 1 && length <= kLineMax, "a line of 0 or more than 255 bytes");
  static constexpr std::array<uint8_t, kLineBuffer> kZeros{};
  check(std::memcmp(buffer + length, kZeros.data(), kLineBuffer - length) == 0,
        "the buffer past the line is not zeroed");
  const std::size_t count = list_count(buffer, length);
  for (std::size_t k = count > 0 ? kListHeader + count : 0; k < length; ++k) {
    check(!is_line_end(buffer[k]), "a line end inside a line, outside a list payload");
  }
}

/// Feeds the stream in chunks, the k-th call of size chunk(k), and returns the lines delivered.
template <typename Chunk>
std::vector<std::string> cut(const uint8_t *data, std::size_t size, Chunk &&chunk) {
  LineFramer framer;
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kLineBuffer]);
  std::array<uint8_t, kLineBuffer> canary;
  canary.fill(kCanary);
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t call = 0; at < size; ++call) {
    const std::size_t n = std::min(chunk(call), size - at);
    std::size_t used = 0;
    while (used < n) {
      std::memset(buffer.get(), kCanary, kLineBuffer);
      const Framed framed =
          framer.take(data + at + used, n - used, reinterpret_cast<char *>(buffer.get()));
      check(framed.taken >= 1 && framed.taken <= n - used, "took no byte or more than given");
      used += framed.taken;
      if (framed.line_length == 0) {
        check(used == n, "stopped without a line");
        check(std::memcmp(buffer.get(), canary.data(), kLineBuffer) == 0,
              "the buffer was written without a line");
        continue;
      }
      check_line(buffer.get(), framed.line_length);
      lines.emplace_back(reinterpret_cast<const char *>(buffer.get()), framed.line_length);
    }
    at += n;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const auto whole = cut(data, size, [&](std::size_t) { return size; });
  const auto bytewise = cut(data, size, [](std::size_t) { return std::size_t{1}; });
  const std::size_t start = size > 0 ? data[0] : 0;
  const auto chunked = cut(data, size, [&](std::size_t call) {
    return kChunks[(start + call) % (sizeof kChunks / sizeof kChunks[0])];
  });
  check(whole == bytewise, "byte by byte gave other lines than the whole stream");
  check(whole == chunked, "changing chunks gave other lines than the whole stream");
  return 0;
}
