// The simulated module: a CANopen master module with simulated CANopen nodes behind it,
// served on a pseudo-terminal (or an existing terminal) for tests, the demo and the tool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnix::sim {

struct Options {
  /// Node IDs (1 to 127) of the simulated CiA 401 I/O nodes on the bus.
  std::vector<uint8_t> nodes{2, 5};
  /// Pace both directions at 115200 bit/s 8N1, 86.8 us a character.
  bool line_rate = true;
  /// Print every line in both directions with a timestamp on stderr.
  bool trace = false;
  /// File that holds the saved polling lists; empty keeps them in memory only.
  std::string eeprom_path;
  /// Serve this existing terminal instead of creating a pseudo-terminal.
  std::string device_path;
};

class Module {
 public:
  explicit Module(Options options);
  ~Module();  // stops the module if it runs
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  /// Opens the terminal and starts serving it; false with a reason when it cannot. A damaged
  /// EEPROM file is reported on stderr and ignored.
  bool start(std::string *error);
  /// Stops serving and closes the terminal.
  void stop();
  /// The terminal the library opens (the pseudo-terminal's device path).
  std::string device_path() const;

  /// Control channel, as the program's standard input offers it; safe from any thread. Each
  /// returns false when the module is not started or no such node is on the simulated bus.
  /// fault: the node raises an emergency with this CiA 301 error code (0 clears its errors).
  bool fault(uint8_t node, uint16_t emergency_code);
  /// unplug: the node leaves the bus and answers nothing; plug: it comes back (or, for a node
  /// ID 1 to 127 not yet on the bus, joins it) and boots.
  bool unplug(uint8_t node);
  bool plug(uint8_t node);
  /// The node's 8 digital inputs (object 0x6000) hold this value from now on.
  bool set_digital_inputs(uint8_t node, uint8_t value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::sim
