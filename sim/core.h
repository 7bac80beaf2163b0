// The simulated module's protocol core: command text in, lines out, on a clock the caller
// advances. It holds the module (node list, polling lists, PDO table, SYNC, guarding, EEPROM)
// and the simulated CAN bus behind it, and paces both directions of the serial line.
//
// The core takes no lock and starts no thread; the transport (module.cpp) serialises it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "eeprom.h"
#include "node.h"
#include "sim.h"

namespace tarnix::sim {

class Core {
 public:
  /// One character on the line at 115200 bit/s, 8N1: ten bits.
  static constexpr Nanos kCharTime{86806};
  /// Longest command the module takes; a longer one is answered as malformed.
  static constexpr std::size_t kMaxCommand = 255;
  static constexpr std::size_t kNodeListCapacity = 32;
  static constexpr std::size_t kPdoTableCapacity = 32;
  /// The nodes' inputs are looked at this often while the link is configured.
  static constexpr Nanos kTick = std::chrono::milliseconds(100);
  /// Shortest guard time, poll period and SYNC period the module keeps.
  static constexpr Nanos kShortestGuard = std::chrono::milliseconds(10);
  static constexpr Nanos kShortestPoll = std::chrono::milliseconds(10);
  /// The SYNC COB-ID the module starts with.
  static constexpr uint16_t kPowerOnSyncCobId = 0x80;
  /// After a reset the module takes no command for this long, then sends its boot-up.
  static constexpr Nanos kBootTime = std::chrono::milliseconds(20);
  /// A segmented upload cut by kResetInUpload sends this many segments first.
  static constexpr std::size_t kSegmentsBeforeReset = 2;
  /// Longest burst of random bytes the noise fault puts on the line at once.
  static constexpr std::size_t kNoiseBurst = 32;

  /// Called for every command taken (to_module) and every line sent, at its time.
  using Trace = std::function<void(Nanos at, bool to_module, std::string_view text)>;

  explicit Core(const Options &options, Trace trace = {});

  /// What loading the EEPROM at power-on found wrong; empty when nothing was.
  const std::string &notice() const { return notice_; }

  /// Bytes from the host that reached the module's end of the line at `now`.
  void receive(std::string_view bytes, Nanos now);
  /// Takes the commands whose characters have arrived and runs the timed work, up to `now`.
  void advance(Nanos now);
  /// Lines whose last character has left by `now`, each ending in CR.
  std::vector<std::string> take_lines(Nanos now);
  /// When advance or take_lines next has work; nullopt when nothing is timed.
  std::optional<Nanos> next_due() const;
  /// The host closed its end: unsent lines are dropped and unasked traffic stops until "C".
  void host_gone(Nanos now);

  /// Control channel; false when there is no such node on the bus (plug makes one).
  bool fault(uint8_t node, uint16_t emergency_code, Nanos now);
  bool unplug(uint8_t node, Nanos now);
  bool plug(uint8_t node, Nanos now);
  bool set_digital_inputs(uint8_t node, uint8_t value, Nanos now);

  /// Starts a fault at `now`; kUnplugLink belongs to the transport and does nothing here.
  void inject(const Fault &fault, Nanos now);
  /// True while a fault window is open at `now`, a command held back by it waits, or a reset
  /// is armed or due.
  bool fault_active(Nanos now) const;
  /// Ends at `now` the faults that last: their windows close, and the commands a late-replies
  /// fault held back, and those waiting behind them, are answered now (a command still
  /// arriving, when its last character has come). Noise written into the module is still
  /// taken, and a reset armed or due still comes.
  void end_faults(Nanos now);
  /// No command waits to be taken or answered and no line waits to leave.
  bool owes_nothing() const { return commands_.empty() && out_.empty(); }
  const FaultCounts &fault_counts() const { return counts_; }

  /// A node on the simulated bus, for tests; nullptr when there is none.
  const Node *node(uint8_t id) const;
  /// True between "C" and "Q": SYNC, guarding, polling and forwarding run.
  bool active() const { return active_; }

 private:
  struct Pending {
    std::string text;
    /// When it is answered, and when its last character came.
    Nanos at;
    Nanos arrived;
    bool too_long;
  };
  /// A line, a burst of noise (no CR of its own) or a flood event (counted as it leaves).
  enum class Kind : uint8_t { kLine, kNoise, kFlood };
  struct Outgoing {
    std::string text;
    Nanos due;
    Kind kind;
  };
  struct Guard {
    Nanos period;
    Nanos lifetime;
    Nanos next;
    Nanos last_answer;
    bool lost;
  };
  struct InstalledPdo {
    uint8_t node;
    uint16_t cob_id;
    bool transmit;
    bool forward;
  };
  struct SdoPoll {
    SdoPollEntry entry;
    Nanos next;
    std::optional<Frame8> last;
  };
  struct PdoPoll {
    PdoPollEntry entry;
    Nanos next;
    std::optional<std::vector<uint8_t>> last;
  };

  void emit(std::string text, Nanos t);
  /// Queues bytes behind what the line still carries, paced when line rate is on.
  void queue(std::string text, Nanos t, Kind kind);
  void event(uint8_t number, uint8_t node, Nanos t);
  void execute(const Pending &command, Nanos t);
  void answer(const Pending &command, Nanos t);
  void dispatch(const Command &c, Nanos t);
  /// The dictionary node `id` is built from: its own file's, else every node's; nullptr for
  /// the built-in one.
  std::shared_ptr<const od::Dictionary> node_file(uint8_t id) const;
  Node *on_bus(uint8_t id);
  Node *listed_node(uint8_t id, Nanos t, bool must_answer);
  bool listed(uint8_t id) const { return node_list_.contains(id); }
  void activate(Nanos t);
  void deactivate();

  void configure(const Command &c, Nanos t);
  void stop(const Command &c, Nanos t);
  void add_node(const Command &c, Nanos t);
  void remove_node(const Command &c, Nanos t);
  void nmt(const Command &c, Nanos t);
  void get_state(const Command &c, Nanos t);
  void guarding(const Command &c, Nanos t);
  void sync(const Command &c, Nanos t);
  void scan(Nanos t);
  void abort_sdo(const Command &c, Nanos t);
  void upload(const Command &c, Nanos t);
  void download(const Command &c, Nanos t);
  void pdo_response(const Command &c, Nanos t);
  void install_pdo(const Command &c, Nanos t);
  void remove_pdo(const Command &c, Nanos t);
  void write_pdo(const Command &c, Nanos t);
  void remote_pdo(const Command &c, Nanos t);
  void tx_type(const Command &c, Nanos t);
  void eeprom_save(Nanos t);
  void eeprom_load(Nanos t);
  void sdo_poll_add(const Command &c, Nanos t);
  void sdo_poll_delete(const Command &c, Nanos t);
  void pdo_poll_add(const Command &c, Nanos t);
  void pdo_poll_delete(const Command &c, Nanos t);
  void sdo_poll_list(const Command &c, Nanos t);
  void pdo_poll_list(Nanos t);
  void cob_id_list(const Command &c, Nanos t);

  /// Writes one configuring entry of `size` bytes on a node, answering with the node's SDO
  /// reply when `answer` is set; false when the node aborted.
  bool write_entry(Node &n, uint16_t index, uint8_t subindex, uint32_t value, std::size_t size,
                   Nanos t, bool answer);
  std::vector<InstalledPdo>::iterator installed(uint8_t node, uint16_t cob_id, bool transmit);
  void adopt(const PollingLists &lists, Nanos t);
  PollingLists polling_lists() const;

  /// When the flood or the noise next fills the line; kNever when neither lasts.
  Nanos next_fill() const;
  void fill(Nanos t);
  void reset(Nanos t);

  Nanos next_timer() const;
  void run_timers(Nanos t);
  void tick(Nanos t);
  void produce_sync(Nanos t);
  void guard_node(uint8_t id, Guard &g, Nanos t);
  void poll_sdo(SdoPoll &p, Nanos t);
  void poll_pdo(PdoPoll &p, Nanos t);
  void forward(const Node &n, const std::vector<PdoFrame> &frames, Nanos t);
  void collect_emergencies(Node &n, Nanos t);

  bool line_rate_;
  Trace trace_;
  std::function<void(std::string_view command)> on_command_;
  std::string notice_;
  std::map<uint8_t, Node> bus_;
  /// Device files by node; node 0's builds every node without one of its own.
  std::map<uint8_t, std::shared_ptr<const od::Dictionary>> node_files_;

  std::string partial_;
  bool partial_too_long_ = false;
  Nanos rx_free_{0};
  std::deque<Pending> commands_;
  std::deque<Outgoing> out_;
  Nanos tx_free_{0};

  bool configured_ = false;
  bool active_ = false;
  std::set<uint8_t> node_list_;
  std::map<uint8_t, Guard> guards_;
  std::vector<InstalledPdo> pdos_;
  std::vector<SdoPoll> sdo_polls_;
  std::vector<PdoPoll> pdo_polls_;
  Eeprom eeprom_;
  uint16_t sync_cob_id_ = kPowerOnSyncCobId;
  Nanos sync_period_{0};
  Nanos sync_next_{0};
  bool overrun_reported_ = false;
  Nanos tick_next_{0};

  // Injected faults: each window lasts until its end; a reset is armed or due.
  Nanos silent_until_{0};
  Nanos noise_until_{0};
  Nanos cut_until_{0};
  Nanos doubled_until_{0};
  Nanos late_until_{0};
  Nanos late_by_{0};
  Nanos late_answers_by_{0};  // the last command held back, or waiting behind one, is taken
  Nanos flood_until_{0};
  Nanos noise_taken_by_{0};  // the module's end of the line has taken the noise written to it
  Nanos fill_next_{0};
  uint32_t flood_sequence_ = 0;
  bool reset_armed_ = false;
  std::optional<Nanos> reset_at_;
  bool answering_ = false;  // lines emitted now answer a command
  std::mt19937 noise_random_;
  FaultCounts counts_;
};

}  // namespace tarnix::sim
