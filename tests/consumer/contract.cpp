// The program the C++ interface must build and run as written, against tarnix-modsim.
#include <tarnix.hpp>

#include <cstdio>
int main() {
  tarnix::Link link{5};  // Tarnix_Configure(5); shut down when it goes
  tarnix::Node node = link.node(5);
  node.add();                                        // Tarnix_AddNode
  node.set_state(tarnix::NmtCommand::start);         // Tarnix_ChangeState(5, 1)
  tarnix::NmtState state = node.state();             // Tarnix_GetState
  uint32_t vendor = node.read<uint32_t>(0x1018, 1);  // typed upload, size checked
  node.write<uint16_t>(0x1017, 0, 1000);             // typed download
  std::string name = node.read_string(0x1008, 0);    // segmented upload
  std::vector<uint8_t> raw = node.read_bytes(0x1018, 1);
  try {
    node.read<uint8_t>(0x2FFF, 0);
  } catch (const tarnix::SdoAbort &e) {
    std::printf("%08X %s\n", e.abort_code(), e.what());
  }
  std::error_code ec;
  node.read<uint8_t>(0x2FFF, 0, ec);  // no throw; ec says why
  while (std::optional<tarnix::Event> event = link.next_event()) {
    // std::variant of tarnix::PdoEvent, tarnix::SdoEvent, tarnix::Emergency, tarnix::ModuleEvent
  }
  (void)state;
  (void)vendor;
  (void)raw;
}
