// What the link needs from its host: the serial port, pauses and one thread. The system's
// implementation is the default; tests put a scripted module and a counting pause in its place.
#pragma once

#include <cstdint>

namespace tarnix::link {

/// The module's one serial port (Open_Com and the rest, link/serial.h), pauses and one thread.
struct Platform {
  int (*open_com)(uint32_t bit_rate, uint8_t data_bits, uint8_t parity, uint8_t stop_bits);
  int (*close_com)();
  int (*send_cmd)(const char *text);
  int (*receive_cmd)(char *buffer, uint32_t timeout_ms);
  /// 0 ms yields (and then sleeps briefly); anything else sleeps at least that long.
  void (*sleep_ms)(uint32_t ms);
  /// Sleeps at least ms, or less once ready() holds (it is looked at before the sleep and
  /// whenever the receive thread has scanned a line).
  void (*sleep_until_ready)(uint32_t ms, bool (*ready)());
  /// Starts a detached thread running routine, never joined; 0 on success.
  int (*start_thread)(void *(*routine)(void *));
  /// Bytes received since load, those waiting unread in the driver with them, never more than
  /// had come by the call; nullptr where the port cannot tell.
  uint64_t (*received_so_far)();
  /// Bytes received since load up to the end of the line that receive_cmd delivered last
  /// (receive thread only); nullptr where the port cannot tell.
  uint64_t (*line_end_offset)();
};

/// The serial port, pauses and thread of this system.
extern const Platform kSystemPlatform;

/// The platform in use.
const Platform &platform() noexcept;

/// Puts another platform in place (nullptr restores the system's); returns the previous one.
const Platform *install_platform(const Platform *replacement) noexcept;

/// The receive thread has scanned a line: a 0 ms pause of the system's platform under way ends
/// early, so the look after it comes at once.
void line_scanned() noexcept;

/// Pause that opens every poll: 0 ms yields, 1 ms and more sleep.
inline void pause_ms(uint32_t ms) {
  platform().sleep_ms(ms);
}

/// Pause of at least ms that ends as soon as ready() holds: a wait for something the receive
/// thread files costs no time while it keeps coming.
inline void pause_until_ready(uint32_t ms, bool (*ready)()) {
  platform().sleep_until_ready(ms, ready);
}

}  // namespace tarnix::link
