// Placeholder until the termios layer lands: every call fails.
#include "link/serial.h"

namespace tarnix::link {
int Open_Com(uint8_t, uint32_t, uint8_t, uint8_t, uint8_t) {
  return 1;
}
int Close_Com(uint8_t) {
  return 0;
}
int Send_Cmd(uint8_t, const char *, uint32_t) {
  return 1;
}
int Receive_Cmd(uint8_t, char *, uint32_t, uint32_t, uint32_t *) {
  return 1;
}
}  // namespace tarnix::link
