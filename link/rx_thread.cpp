/*
 * Runs the receive loop on one buffer kept for the thread's whole life; the pause after a failed
 * receive keeps one that fails at once from turning the loop into a busy spin.
 */
#include "link/rx_thread.h"

#include "link/exchange.h"
#include "link/platform.h"

namespace tarnix::link {

void receive_once(uint8_t (&buffer)[kLineBuffer], uint32_t &word) noexcept {
  const int result = platform().receive_cmd(kModulePort, reinterpret_cast<char *>(buffer),
                                            kReceiveTimeoutMs, 0, &word);
  if ((static_cast<unsigned>(result) & 0xFFFFu) != 0) {
    pause_ms(kOneMs);
    return;
  }
  scan_line(buffer, queues());
  line_scanned();
}

void *receive_thread(void * /*unused*/) {
  uint8_t buffer[kLineBuffer] = {};
  uint32_t word = 0;
  for (;;)
    receive_once(buffer, word);
}

}  // namespace tarnix::link
