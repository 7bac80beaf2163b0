// The receive thread: the library's only reader of the serial line.
#pragma once

#include <cstdint>

#include "link/message.h"

namespace tarnix::link {

/// How long one receive waits for a line.
inline constexpr uint32_t kReceiveTimeoutMs = 500;

/// One turn of the thread's loop: receive a line and scan it, or sleep 1 ms when none came.
void receive_once(uint8_t (&buffer)[kLineBuffer]) noexcept;

/// The thread's routine; ignores its argument and never returns.
void *receive_thread(void *unused);

}  // namespace tarnix::link
