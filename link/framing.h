// Line framing of the module's byte stream, as the serial port delivers it: a line ends at CR or
// LF and empty lines are never delivered. A line that starts with "^", one hex digit and four hex
// digits (a list message) is followed by as many raw payload bytes as the four digits say, read
// by count whatever their values, then by its line end. A line longer than 255 characters is
// delivered as its first 255 and the rest, up to its line end, is dropped; a list payload is
// still counted past that, so the framing stays in step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/message.h"

namespace tarnix::link {

/// The longest line delivered, without its NUL.
inline constexpr std::size_t kLineMax = kLineBuffer - 1;
/// "^", the list type and four digits of payload length.
inline constexpr std::size_t kListHeader = 6;

/// What one call of LineFramer::take came to.
struct Framed {
  /// Bytes taken from the front of the input.
  std::size_t taken;
  /// Length of the line stored in the buffer; 0 when no line ended.
  std::size_t line_length;
};

/// One line under assembly, kept across calls; a new framer stands at the start of a line.
class LineFramer {
 public:
  /// Takes bytes until one ends a line that is not empty, and stores that line in the buffer
  /// (kLineBuffer bytes) NUL-terminated with the rest zeroed. Bytes of a line that has not ended
  /// are kept for the next call; then every byte was taken and the buffer is left alone.
  Framed take(const uint8_t *bytes, std::size_t n, char *buffer) noexcept;

  /// Drops the line under assembly: the next byte starts a new line.
  void reset() noexcept;

 private:
  /// Takes one byte; true when it ends a line that is not empty.
  bool feed(uint8_t byte) noexcept;

  uint8_t line_[kLineMax] = {};
  std::size_t length_ = 0;
  uint32_t payload_left_ = 0;
};

}  // namespace tarnix::link
