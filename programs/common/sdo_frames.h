// What the SDO frames a node sent mean: an expedited upload, the segments of a segmented upload,
// a download confirmation or an abort with its code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnix::tool {

/// Command specifier of a node's abort frame; bytes 4 to 7 hold the abort code.
inline constexpr uint8_t kAbortSpecifier = 0x80;
/// Command specifier of a node's download confirmation.
inline constexpr uint8_t kDownloadConfirmed = 0x60;
/// Bytes of one SDO frame on the bus.
inline constexpr std::size_t kFrameBytes = 8;

struct Upload {
  enum class Kind {
    expedited,   ///< one frame 0x4n with up to 4 data bytes
    segmented,   ///< segment frames back to back, 7 data bytes each at most
    initiated,   ///< a segmented upload's initiate frame (0x41) without its segments
    abort,       ///< the node aborted; abort_code says why
    unexpected,  ///< anything else (too short, an unknown specifier)
  };
  Kind kind = Kind::unexpected;
  std::vector<uint8_t> value;  ///< the object's bytes
  uint32_t abort_code = 0;
  std::size_t segments = 0;
  bool last_segment = false;    ///< the last-segment bit was seen
  bool toggle_ok = true;        ///< the toggle bit alternated from 0
  uint32_t indicated_size = 0;  ///< size of an initiate frame (0x41)
};

/// Decodes what an SDO read delivered: one reply frame, or segment frames back to back.
Upload decode_upload(std::span<const uint8_t> delivered);

/// The abort code of an abort frame (bytes 4 to 7, low byte first), or 0 when it is none.
uint32_t abort_code(std::span<const uint8_t> frame);

}  // namespace tarnix::tool
