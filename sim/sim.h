// The simulated module: a CANopen master module with simulated CANopen nodes behind it,
// served on a pseudo-terminal (or an existing terminal) for tests, the demo and the tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::od {
class Dictionary;
}

namespace tarnix::sim {

/// A device file (EDS or DCF) that simulated nodes are built from, as read_node_file reads it.
struct NodeFile {
  /// The node it builds, 1 to 127; 0 builds every simulated node without a file of its own.
  uint8_t node = 0;
  /// The file's name as given.
  std::string path;
  /// Its objects; every node built from it shares them.
  std::shared_ptr<const od::Dictionary> dictionary;
};

/// Reads "[NODE=]FILE" as `tarnix-modsim --eds` takes it (NODE 1 to 127, decimal or 0x hex; a
/// FILE whose name holds "=" after something that is no number needs no NODE=) and the file.
/// False with the reason in `error` when NODE is out of range, FILE is empty, the file cannot
/// be read, or it holds errors: then each error on a line of its own, "file:line: error: what".
/// The file's warnings ("file:line: warning: what") are added to `warnings` either way.
bool read_node_file(std::string_view argument, NodeFile &out, std::string *error,
                    std::vector<std::string> *warnings);

struct Options {
  /// Node IDs (1 to 127) of the simulated CiA 401 I/O nodes on the bus.
  std::vector<uint8_t> nodes{2, 5};
  /// Pace both directions at 115200 bit/s 8N1, 86.8 us a character.
  bool line_rate = true;
  /// Print every line in both directions with a timestamp on stderr.
  bool trace = false;
  /// Called with each command as the module took it from the line, in order, without its line
  /// end (CR or LF), also one that a fault then drops; one longer than the module takes is cut
  /// to its first 255 characters. So an in-process user sees what reached the module. Called
  /// from the serving thread with the module's lock held: it must not call the Module back.
  std::function<void(std::string_view command)> on_command;
  /// File that holds the saved polling lists: a regular file, or a name where none is yet (a
  /// symlink, directory, device or FIFO there is refused); empty keeps them in memory only.
  std::string eeprom_path;
  /// Serve this existing terminal instead of creating a pseudo-terminal.
  std::string device_path;
  /// Keep a symlink here to the pseudo-terminal served, re-pointed when an unplugged link is
  /// plugged back (a new terminal has a new name); empty keeps none.
  std::string link_path;
  /// Seeds the random bytes of the noise fault.
  uint32_t fault_seed = 1;
  /// Nodes built from device files, each read by read_node_file: at most one file for a node
  /// and one for every node (node 0). A node without a file is the built-in CiA 401 I/O node.
  /// A file for a node that is not on the bus builds it when `plug` brings it.
  std::vector<NodeFile> node_files;
};

/// False with the reason when the node files of `options` name a node twice, or every node
/// twice, or one was not read (no dictionary); Module::start refuses such options.
bool check_node_files(const Options &options, std::string *error);

/// Faults of the module and of its line, injected through the control channel.
enum class FaultKind : uint8_t {
  /// Takes no command and sends no line for the duration.
  kSilence,
  /// Random bytes at line rate for the duration, with the module's lines between them.
  kNoise,
  /// Every line sent during the duration loses the second half of its text; its CR stays.
  kCutLines,
  /// Every answer to a command taken during the duration is sent twice.
  kDoubledReplies,
  /// Commands taken during the duration are answered `delay` later.
  kLateReplies,
  /// The far end of the pseudo-terminal is closed for the duration; then a new one is made.
  kUnplugLink,
  /// The next segmented upload stops after two segments: the module resets.
  kResetInUpload,
  /// The module resets now: it forgets its state and sends its boot-up.
  kReset,
  /// PDO events carrying a sequence number, back to back at line rate, for the duration.
  kEventFlood,
  /// Random bytes, as many as the line carries in the duration, reach the module's end of the
  /// line at once, as if written into its terminal: the module takes them at line rate and
  /// answers each line they make; the host's commands wait behind them.
  kNoiseToModule,
};

struct Fault {
  FaultKind kind = FaultKind::kSilence;
  std::chrono::milliseconds duration{0};
  /// kLateReplies: how much later the answers leave.
  std::chrono::milliseconds delay{0};
};

/// COB-ID of the flood's PDO events. Their 8 data bytes: the sequence number (from 0 for the
/// module's first flood event, on across floods), least significant byte first, then its
/// complement the same way.
inline constexpr uint16_t kFloodCobId = 0x7E0;

/// What the injected faults did since the module started.
struct FaultCounts {
  /// Commands dropped by silence or while the module booted after a reset.
  uint64_t commands_ignored = 0;
  uint64_t noise_bytes = 0;
  /// Random bytes that reached the module's end of the line (kNoiseToModule).
  uint64_t noise_bytes_to_module = 0;
  uint64_t lines_cut = 0;
  uint64_t replies_doubled = 0;
  uint64_t commands_delayed = 0;
  /// Times the link was unplugged and plugged back.
  uint64_t link_unplugs = 0;
  uint64_t resets = 0;
  /// Flood events handed to the line.
  uint64_t flood_events = 0;
};

class Module {
 public:
  explicit Module(Options options);
  ~Module();  // stops the module if it runs
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  /// Opens the terminal and starts serving it; false with a reason when it cannot, when
  /// something other than a regular file has the EEPROM file's name, or when check_node_files
  /// refuses the node files. A damaged EEPROM file is reported on stderr and ignored.
  bool start(std::string *error);
  /// Stops serving and closes the terminal.
  void stop();
  /// The terminal the library opens (the pseudo-terminal's device path); a new one once an
  /// unplugged link is plugged back.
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

  /// Starts a fault now, beside any that still lasts; false when the module is not started, or
  /// for kUnplugLink when it serves a terminal of its own (Options::device_path).
  bool inject(const Fault &fault);
  /// True while an injected fault lasts: its window, the commands it held back, an unplugged
  /// link until the host has opened the new terminal, a reset waiting for its upload.
  bool fault_active() const;
  /// Ends now the faults that last: their windows close, what a late-replies fault holds back
  /// is answered at once, in order, and an unplugged link's new pseudo-terminal is made at once
  /// (the host is then waited for). Noise written into the module is still taken, and a reset
  /// armed or due still comes. False when the module is not started.
  bool end_faults_now();
  /// True when the module has answered every command it has taken from the line and handed
  /// every line it owes to the line: after noise written into its terminal, only then are the
  /// host's commands answered as they come, not behind those that waited.
  bool caught_up() const;
  FaultCounts fault_counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::sim
