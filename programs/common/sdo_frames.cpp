/*
 * Decodes the bytes an SDO read delivered into a value, an abort code or a state that shows what
 * is lacking. The first byte selects the path: abort, reply to the initiate request, or a run of
 * segments. Bytes that fit none of these are kept raw under the kind unexpected, so that a caller
 * can still show them.
 */
#include "sdo_frames.h"

#include <algorithm>

namespace tarnix::tool {
namespace {

// Bytes that are absent count as zero, so a short frame still gives a number: E8 03 alone gives
// 1000.
uint32_t little_endian32(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  for (std::size_t k = 0; k < 4 && k < bytes.size(); ++k)
    value |= static_cast<uint32_t>(bytes[k]) << (8 * k);
  return value;
}

// The frame must hold at least 4 bytes, which decode_upload checks; the subtraction of 4 below
// would wrap otherwise.
Upload expedited(std::span<const uint8_t> frame) {
  Upload upload;
  const uint8_t specifier = frame[0];
  if ((specifier & 0x02) == 0) {
    upload.kind = Upload::Kind::initiated;
    if ((specifier & 0x01) != 0) upload.indicated_size = little_endian32(frame.subspan(4));
    return upload;
  }
  // Size indicated: n (bits 2 and 3) bytes at the end carry nothing; otherwise all four count.
  const std::size_t unused = (specifier & 0x01) != 0 ? (specifier >> 2) & 0x03u : 0;
  // For 0x4B, bits 2 and 3 give 2 unused bytes and so 2 data bytes; a frame cut short gives only
  // the bytes it has.
  const std::size_t size = std::min<std::size_t>(4 - unused, frame.size() - 4);
  upload.kind = Upload::Kind::expedited;
  upload.value.assign(frame.begin() + 4, frame.begin() + 4 + static_cast<std::ptrdiff_t>(size));
  return upload;
}

Upload segmented(std::span<const uint8_t> delivered) {
  Upload upload;
  upload.kind = Upload::Kind::segmented;
  uint8_t toggle = 0;
  for (std::size_t at = 0; at < delivered.size(); at += kFrameBytes) {
    const auto frame = delivered.subspan(at, std::min(kFrameBytes, delivered.size() - at));
    const uint8_t specifier = frame[0];
    const std::size_t unused = (specifier >> 1) & 0x07u;
    // For specifier 0x0B the unused count is 5, so end is 3 and bytes 1 and 2 are data. A count of
    // 7 gives end 1, a segment without data.
    const std::size_t end = std::min(kFrameBytes - unused, frame.size());
    if (end > 1)
      upload.value.insert(upload.value.end(), frame.begin() + 1,
                          frame.begin() + static_cast<std::ptrdiff_t>(end));
    if (((specifier >> 4) & 1u) != toggle) upload.toggle_ok = false;
    // The expected bit flips after each frame whatever arrived, and toggle_ok stays false once one
    // differs.
    toggle ^= 1u;
    ++upload.segments;
    // Overwritten by each frame, so the result tells whether the final frame delivered was marked
    // last.
    upload.last_segment = (specifier & 0x01) != 0;
  }
  return upload;
}

}  // namespace

Upload decode_upload(std::span<const uint8_t> delivered) {
  Upload upload;
  if (delivered.empty()) return upload;
  const uint8_t specifier = delivered[0];
  // An abort frame shorter than 8 bytes lacks part of its code and falls through to the raw bytes
  // at the end.
  if (specifier == kAbortSpecifier && delivered.size() >= kFrameBytes) {
    upload.kind = Upload::Kind::abort;
    upload.abort_code = abort_code(delivered);
  } else if ((specifier & 0xE0) == 0x40 && delivered.size() >= 4) {
    upload = expedited(delivered.first(std::min(kFrameBytes, delivered.size())));
  } else if ((specifier & 0xE0) == 0x00) {
    upload = segmented(delivered);
  } else {
    upload.value.assign(delivered.begin(), delivered.end());
  }
  return upload;
}

uint32_t abort_code(std::span<const uint8_t> frame) {
  if (frame.size() < kFrameBytes || frame[0] != kAbortSpecifier) return 0;
  return little_endian32(frame.subspan(4));
}

}  // namespace tarnix::tool
