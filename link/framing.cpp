/*
 * Assembles lines byte by byte: feed stores or counts each byte and signals a line end, then take
 * copies the line out and restarts, so a line may span several calls.
 */
#include "link/framing.h"

#include <cstring>

#include "link/hex.h"

namespace tarnix::link {
namespace {

/// The payload count of a list message header, 0 for any other start of line.
uint32_t list_payload_count(const uint8_t *line) {
  if (line[0] != '^' || !is_hex_digit(line[1])) return 0;
  uint32_t count = 0;
  for (std::size_t k = 2; k < kListHeader; ++k) {
    if (!is_hex_digit(line[k])) return 0;
    count = count * 16 + nibble(line[k]);
  }
  return count;
}

}  // namespace

bool LineFramer::feed(uint8_t byte) noexcept {
  const bool payload = payload_left_ > 0;
  if (payload) {
    --payload_left_;
  } else if (byte == '\r' || byte == '\n') {
    // The LF of a CR LF pair finds length_ at 0 and so ends no second line.
    return length_ > 0;
  }
  if (length_ == kLineMax) return false;
  line_[length_++] = byte;
  if (!payload && length_ == kListHeader) payload_left_ = list_payload_count(line_);
  return false;
}

Framed LineFramer::take(const uint8_t *bytes, std::size_t n, char *buffer) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    if (!feed(bytes[k])) continue;
    const std::size_t length = length_;
    std::memset(buffer, 0, kLineBuffer);
    std::memcpy(buffer, line_, length);
    // payload_left_ needs no reset here, because feed returns true only once it is 0.
    length_ = 0;
    return {k + 1, length};
  }
  return {n, 0};
}

void LineFramer::reset() noexcept {
  length_ = 0;
  payload_left_ = 0;
}

}  // namespace tarnix::link
