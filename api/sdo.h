// Room that callers of the SDO exports give their buffers.
#pragma once

#include <cstddef>

#include "tarnix.h"

namespace tarnix::api {

/// Data of an upload: a reply frame, or the segment frames back to back.
inline constexpr std::size_t kUploadRoom = TARNIX_UPLOAD_ROOM;
/// Reply of a download: a frame's byte count comes from one hex character, at most 16.
inline constexpr std::size_t kReplyRoom = TARNIX_SDO_REPLY_ROOM;

}  // namespace tarnix::api
