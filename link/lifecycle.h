// Link lifecycle: the open count, the receive thread started once, the bit-rate command.
#pragma once

#include <cstdint>

#include "tarnix.h"

namespace tarnix::link {

inline constexpr uint8_t kMaxBitRateIndex = TARNIX_MAX_BITRATE_INDEX;
inline constexpr uint32_t kConfigureBudget = 25001;
inline constexpr uint32_t kShutdownBudget = 50001;
inline constexpr float kVersion = 1.01f;

/// Serial settings of the module's line: 115200 bit/s, 8 data bits, no parity, 1 stop bit.
inline constexpr uint32_t kBitRate = 115200;
inline constexpr uint8_t kDataBits = 8;
inline constexpr uint8_t kParityNone = 0;
inline constexpr uint8_t kStopBits = 1;

struct LinkState {
  uint8_t open_count;
  bool receive_thread_started;
  /// The bit-rate index of the last configure the module acknowledged, for Tarnix_Reconfigure.
  bool acknowledged;
  uint8_t bitrate_index;
};

LinkState link_state() noexcept;

/// Puts the link state back as it is at load (for tests that play the module).
void reset_link_state() noexcept;

}  // namespace tarnix::link
