#include "link/rx_thread.h"

#include "link/exchange.h"
#include "link/platform.h"

namespace tarnix::link {

void receive_once(uint8_t (&buffer)[kLineBuffer]) noexcept {
  const int result = platform().receive_cmd(reinterpret_cast<char *>(buffer), kReceiveTimeoutMs);
  if ((static_cast<unsigned>(result) & 0xFFFFu) != 0) {
    pause_ms(kOneMs);
    return;
  }
  scan_line(buffer, queues());
  line_scanned();
}

void *receive_thread(void * /*unused*/) {
  uint8_t buffer[kLineBuffer] = {};
  for (;;)
    receive_once(buffer);
}

}  // namespace tarnix::link
