#include "link/rx_thread.h"

#include "link/exchange.h"
#include "link/platform.h"
#include "link/step.h"

namespace tarnix::link {

void receive_once(uint8_t (&buffer)[kLineBuffer]) noexcept {
  const int result = platform().receive_cmd(reinterpret_cast<char *>(buffer), kReceiveTimeoutMs);
  if ((static_cast<unsigned>(result) & 0xFFFFu) != 0) {
    pause_ms(kOneMs);
    return;
  }
  file_line(buffer);
  line_scanned();
}

void *receive_thread(void * /*unused*/) {
  uint8_t buffer[kLineBuffer] = {};
  for (;;)
    receive_once(buffer);
}

}  // namespace tarnix::link
