/*
 * Simulates a serial CANopen module on a timeline that the caller supplies: the code here reads no
 * clock and takes the current time as an argument. Host bytes enter through receive(), which cuts
 * them into commands stamped with the time they are taken. advance() then runs commands, timers,
 * line filler and resets in time order, and their output goes through emit() or queue() into one
 * outgoing queue that take_lines() empties as lines fall due. next_due() tells the caller when to
 * call again. Two states steer most paths: `configured_` admits commands, `active_` lets timers
 * and events run.
 */
#include "core.h"

#include <algorithm>
#include <array>

#include "protocol.h"

namespace tarnix::sim {
namespace {

using std::chrono::milliseconds;

// Stands for "nothing scheduled", so that optional times can go straight into std::min; next_due()
// turns it into an empty result.
constexpr Nanos kNever = Nanos::max();
constexpr uint8_t kLastNode = 127;
constexpr uint16_t kLastCobId = 0x7FF;
constexpr uint8_t kLastBitRate = 7;
constexpr uint8_t kMaxMapped = 8;
constexpr std::size_t kListPayload = 100;  // what the host's list record holds
// Bit 31 of a PDO's COB-ID entry marks the PDO as not in use. It is set while a mapping is
// rewritten, and for good when the PDO is removed.
constexpr uint32_t kInvalid = 0x80000000;
// Bit 30 of the same entry says that no remote request is allowed; install_pdo() carries the
// node's own setting over.
constexpr uint32_t kNoRemote = 0x40000000;

/// Kinds of the COB-ID list's entries.
enum CobIdKind : uint8_t { kReceivedPdo = 0, kSentPdo = 1, kSyncCobId = 2, kEmergencyCobId = 3 };

/// SDO command specifiers of the frames the nodes answer with.
constexpr uint8_t kExpeditedUpload = 0x43;  // e and s set; bits 2-3 count the unused bytes
constexpr uint8_t kSegmentedUpload = 0x41;
constexpr uint8_t kDownloadDone = 0x60;
constexpr uint8_t kAbortFrame = 0x80;

// Index and data go out low byte first: index 0x1018, subindex 1 becomes the bytes 18 10 01 after
// the command.
Frame8 frame(uint8_t command, uint16_t index, uint8_t subindex, uint32_t data) {
  return {command,
          static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8),
          subindex,
          static_cast<uint8_t>(data),
          static_cast<uint8_t>(data >> 8),
          static_cast<uint8_t>(data >> 16),
          static_cast<uint8_t>(data >> 24)};
}

// Bytes beyond the fourth are ignored and missing ones count as zero: {0x34, 0x12} gives 0x1234.
uint32_t little_endian(const std::vector<uint8_t> &bytes) {
  uint32_t v = 0;
  for (std::size_t b = 0; b < bytes.size() && b < 4; ++b)
    v |= static_cast<uint32_t>(bytes[b]) << (8 * b);
  return v;
}

/// The node's first answer to an upload: expedited, the start of a segmented one, or an abort.
Frame8 first_upload_frame(uint16_t index, uint8_t subindex, const Node::Upload &up) {
  if (up.abort != 0) return frame(kAbortFrame, index, subindex, up.abort);
  const auto size = static_cast<uint32_t>(up.value.size());
  // The two count bits of an expedited answer can only express 1 to 4 data bytes, so an empty
  // value takes the segmented way too, with size 0.
  if (size == 0 || size > 4) return frame(kSegmentedUpload, index, subindex, size);
  // Two data bytes leave two unused: 2 << 2 is 0x08, and the command byte becomes 0x4B.
  const auto unused = static_cast<uint8_t>((4 - size) << 2);
  return frame(static_cast<uint8_t>(kExpeditedUpload | unused), index, subindex,
               little_endian(up.value));
}

/// Upload segments as the node sends them: toggle in bit 4, unused bytes in bits 1-3, the
/// last-segment bit in bit 0, up to seven data bytes.
std::vector<Frame8> upload_segments(const std::vector<uint8_t> &value) {
  std::vector<Frame8> segments;
  std::size_t at = 0;
  bool toggle = false;
  // The test stands at the end so that an empty value still yields one segment, with command byte
  // 0x0F: seven unused bytes and the last-segment bit.
  do {
    const std::size_t n = std::min<std::size_t>(7, value.size() - at);
    const bool last = at + n == value.size();
    Frame8 f{};
    // A value of 10 bytes gives two segments: 0x00 with seven bytes, then 0x19 with three (toggle
    // 0x10, four unused bytes as 0x08, last 0x01).
    f[0] = static_cast<uint8_t>((toggle ? 0x10 : 0) | ((7 - n) << 1) | (last ? 1 : 0));
    for (std::size_t k = 0; k < n; ++k)
      f[1 + k] = value[at + k];
    segments.push_back(f);
    at += n;
    toggle = !toggle;
  } while (at < value.size());
  return segments;
}

// Appends one byte of value 0 to 15 for each hex digit, highest digit first, not characters: 0x181
// with three digits gives 1, 8, 1. Bits above the requested digits are dropped.
void put_digits(std::vector<uint8_t> &out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(static_cast<uint8_t>((value >> shift) & 0xF));
}

// Raises short periods to `shortest`. This also covers a period of 0 in a loaded polling list,
// which the add commands would have refused.
Nanos period(uint16_t ms, Nanos shortest) {
  return std::max<Nanos>(milliseconds(ms), shortest);
}

}  // namespace

Core::Core(const Options &options, Trace trace)
    : line_rate_(options.line_rate),
      trace_(std::move(trace)),
      on_command_(options.on_command),
      eeprom_(options.eeprom_path),
      noise_random_(options.fault_seed) {
  // Must be filled before the nodes are made below, because node_file() looks here. Of two files
  // for the same node the later one wins.
  for (const NodeFile &f : options.node_files)
    node_files_[f.node] = f.dictionary;
  // Ids outside 1 to 127 are skipped, and an id given twice makes one node.
  for (uint8_t id : options.nodes)
    if (id >= 1 && id <= kLastNode) bus_.try_emplace(id, id, node_file(id));
  // At power-on the module loads its polling lists, as a real one reads its EEPROM.
  if (eeprom_.holds_image()) {
    // A failed load leaves the polling lists empty and puts the cause in `notice_`. The start time
    // 0 given to adopt() does no harm: timers rest until activate() sets them anew.
    std::string reason;
    if (auto lists = eeprom_.load(&reason))
      adopt(*lists, Nanos{0});
    else
      notice_ =
          (eeprom_.usable(nullptr) ? "EEPROM damaged, ignored: " : "EEPROM refused: ") + reason;
  }
}

// Entry 0 is the fallback for nodes without a file of their own; without that entry too, the node
// gets a null dictionary.
std::shared_ptr<const od::Dictionary> Core::node_file(uint8_t id) const {
  auto it = node_files_.find(id);
  if (it == node_files_.end()) it = node_files_.find(0);
  return it == node_files_.end() ? nullptr : it->second;
}

// Finds unplugged nodes as well, unlike on_bus(), which treats them as absent.
const Node *Core::node(uint8_t id) const {
  auto it = bus_.find(id);
  return it == bus_.end() ? nullptr : &it->second;
}

Node *Core::on_bus(uint8_t id) {
  auto it = bus_.find(id);
  return it == bus_.end() || !it->second.plugged() ? nullptr : &it->second;
}

// ---- The line -------------------------------------------------------------------------------

void Core::receive(std::string_view bytes, Nanos now) {
  for (char c : bytes) {
    Nanos at = now;
    // On a paced line each character takes kCharTime after the one before, even across calls. "Ea"
    // and its CR, arriving on an idle line, are taken three character times after `now`.
    if (line_rate_) {
      rx_free_ = std::max(rx_free_, now) + kCharTime;
      at = rx_free_;
    }
    // CR and LF both end a command and empty text is skipped, so CR LF yields one command, not
    // two.
    if (c == '\r' || c == '\n') {
      if (!partial_.empty() || partial_too_long_) {
        if (on_command_) on_command_(partial_);
        const Nanos arrived = at;
        // Lateness depends on when the command arrived, not on when it would be answered.
        if (at < late_until_) {
          at += late_by_;
          ++counts_.commands_delayed;
        }
        // Commands are answered in order: one taken after a late one waits for it.
        if (!commands_.empty()) at = std::max(at, commands_.back().at);
        // Keeps fault_active() true until the delayed command is due, even if the late spell
        // itself is over by then.
        if (at > arrived) late_answers_by_ = std::max(late_answers_by_, at);
        // Both times are kept: `at` decides when advance() runs the command, and `arrived` lets
        // end_faults() take the delay back.
        commands_.push_back(Pending{partial_, at, arrived, partial_too_long_});
      }
      partial_.clear();
      partial_too_long_ = false;
    } else if (partial_.size() < kMaxCommand) {
      partial_.push_back(c);
    } else {
      // The first kMaxCommand characters stay for the trace; the flag makes answer() reject the
      // command without parsing it.
      partial_too_long_ = true;
    }
  }
}

void Core::emit(std::string text, Nanos t) {
  // The test uses the time the line is produced, not the time it would leave, so lines queued
  // before a silence still go out.
  if (t < silent_until_) return;
  if (t < cut_until_ && text.size() > 1) {
    // Keeps the first half, rounded up: five characters become three. The cut comes before the
    // doubling, so both copies of a doubled reply are cut alike.
    text.resize((text.size() + 1) / 2);
    ++counts_.lines_cut;
  }
  // `answering_` limits the doubling to lines produced while a command is being answered; events
  // from timers go out once.
  if (answering_ && t < doubled_until_) {
    ++counts_.replies_doubled;
    queue(text, t, Kind::kLine);
  }
  queue(std::move(text), t, Kind::kLine);
}

void Core::queue(std::string text, Nanos t, Kind kind) {
  // Without pacing an ordinary line is due at once and leaves `tx_free_` alone, so that value may
  // lie in the past.
  Nanos due = t;
  // The flood and the noise fill the line at its rate, also when lines are not paced.
  if (line_rate_ || kind != Kind::kLine) {
    // The extra character is the CR that take_lines() appends; noise goes out without one. A line
    // of four characters thus occupies the line for five character times.
    const std::size_t chars = text.size() + (kind == Kind::kNoise ? 0 : 1);
    due = std::max(tx_free_, t) + kCharTime * static_cast<int64_t>(chars);
    tx_free_ = due;
  }
  out_.push_back(Outgoing{std::move(text), due, kind});
}

// Events are dropped, not stored, while the module is inactive.
void Core::event(uint8_t number, uint8_t node, Nanos t) {
  if (active_) emit(line::module_event(number, node), t);
}

std::vector<std::string> Core::take_lines(Nanos now) {
  std::vector<std::string> lines;
  // Only the front is tested: lines leave strictly in the order they were queued, and one that is
  // due waits behind an earlier one that is not.
  while (!out_.empty() && out_.front().due <= now) {
    Outgoing &o = out_.front();
    if (trace_) trace_(o.due, false, o.kind == Kind::kNoise ? "(noise) " + o.text : o.text);
    // Flood and noise are counted as they leave, so what a reset throws out of the queue is not
    // counted. Tracing and counting come first because the text is moved away below.
    if (o.kind == Kind::kFlood) ++counts_.flood_events;
    if (o.kind == Kind::kNoise) counts_.noise_bytes += o.text.size();
    lines.push_back(o.kind == Kind::kNoise ? std::move(o.text) : std::move(o.text) + '\r');
    out_.pop_front();
  }
  return lines;
}

std::optional<Nanos> Core::next_due() const {
  // The same sources as in advance(), plus the front of the outgoing queue. A source added there
  // must be added here too, or the caller sleeps past it. An empty result means that only new
  // input can cause work.
  Nanos next = std::min(next_timer(), next_fill());
  if (reset_at_) next = std::min(next, *reset_at_);
  if (!commands_.empty()) next = std::min(next, commands_.front().at);
  if (!out_.empty()) next = std::min(next, out_.front().due);
  if (next == kNever) return std::nullopt;
  return next;
}

void Core::advance(Nanos now) {
  for (;;) {
    // All times are read anew in each round, because a step can change the others: a command may
    // start timers or schedule a reset.
    const Nanos command_at = commands_.empty() ? kNever : commands_.front().at;
    const Nanos timer_at = next_timer();
    const Nanos fill_at = next_fill();
    const Nanos reset_at = reset_at_.value_or(kNever);
    const Nanos t = std::min({command_at, timer_at, fill_at, reset_at});
    if (t == kNever || t > now) return;
    // At equal times the order is reset, command, filler, timers. Each step gets its own due time
    // rather than `now`, so a late call still produces the same timestamps. Each must also move
    // its source past `t`, or the loop would not end.
    if (reset_at == t) {
      reset_at_.reset();
      reset(t);
    } else if (command_at == t) {
      const Pending p = std::move(commands_.front());
      commands_.pop_front();
      execute(p, p.at);
    } else if (fill_at == t) {
      fill(t);
    } else {
      run_timers(t);
    }
  }
}

void Core::host_gone(Nanos now) {
  // Drops what the old host would have read or was still sending. The node list, PDOs, polling
  // lists and `configured_` stay; timers start again with the next configure command.
  out_.clear();
  commands_.clear();
  partial_.clear();
  partial_too_long_ = false;
  tx_free_ = now;
  deactivate();
}

void Core::execute(const Pending &p, Nanos t) {
  // A silent module loses the command altogether; it is not answered after the silence.
  if (t < silent_until_) {
    ++counts_.commands_ignored;
    if (trace_) trace_(t, true, "(ignored) " + p.text);
    return;
  }
  // Everything emitted inside this bracket counts as a reply for the doubling in emit(), including
  // emergencies that a download causes.
  answering_ = true;
  answer(p, t);
  answering_ = false;
}

void Core::answer(const Pending &p, Nanos t) {
  if (trace_) trace_(t, true, p.too_long ? p.text + "..." : p.text);
  Command c;
  // A form error wins over the missing configuration: an unknown command sent before the configure
  // command is reported as unknown, not as kNotConfigured.
  const uint8_t err = p.too_long ? uint8_t{kMalformedCommand} : parse_command(p.text, c);
  if (err != 0) return emit(line::error(err), t);
  if (!configured_ && c.op != Op::kConfigure) return emit(line::error(kNotConfigured), t);
  dispatch(c, t);
}

void Core::dispatch(const Command &c, Nanos t) {
  switch (c.op) {
    case Op::kConfigure:
      return configure(c, t);
    case Op::kStop:
      return stop(c, t);
    case Op::kAddNode:
      return add_node(c, t);
    case Op::kRemoveNode:
      return remove_node(c, t);
    case Op::kNmt:
      return nmt(c, t);
    case Op::kGetState:
      return get_state(c, t);
    case Op::kGuarding:
      return guarding(c, t);
    case Op::kSyncOnce:
    case Op::kSyncPeriod:
      return sync(c, t);
    case Op::kScan:
      return scan(t);
    case Op::kAbortSdo:
      return abort_sdo(c, t);
    case Op::kUpload:
      return upload(c, t);
    case Op::kDownload:
      return download(c, t);
    case Op::kPdoResponse:
      return pdo_response(c, t);
    case Op::kInstallPdo:
      return install_pdo(c, t);
    case Op::kRemovePdo:
      return remove_pdo(c, t);
    case Op::kWritePdo:
      return write_pdo(c, t);
    case Op::kRemotePdo:
      return remote_pdo(c, t);
    case Op::kTxType:
      return tx_type(c, t);
    case Op::kEepromSave:
      return eeprom_save(t);
    case Op::kEepromLoad:
      return eeprom_load(t);
    case Op::kSdoPollAdd:
      return sdo_poll_add(c, t);
    case Op::kSdoPollDelete:
      return sdo_poll_delete(c, t);
    case Op::kPdoPollAdd:
      return pdo_poll_add(c, t);
    case Op::kPdoPollDelete:
      return pdo_poll_delete(c, t);
    case Op::kSdoPollList:
      return sdo_poll_list(c, t);
    case Op::kPdoPollList:
      return pdo_poll_list(t);
    case Op::kCobIdList:
      return cob_id_list(c, t);
  }
}

// Emits the error itself, so a caller that gets null must return without another answer. The
// checks run from range over node list to bus: node 0 is malformed, while a listed node that is
// unplugged gives kNodeNoAnswer. Callers that need the node's SDO server set `must_answer`.
Node *Core::listed_node(uint8_t id, Nanos t, bool must_answer) {
  if (id < 1 || id > kLastNode) {
    emit(line::error(kMalformedCommand), t);
    return nullptr;
  }
  if (!listed(id)) {
    emit(line::error(kNodeNotInList), t);
    return nullptr;
  }
  Node *n = on_bus(id);
  if (n == nullptr || (must_answer && !n->answers_sdo())) {
    emit(line::error(kNodeNoAnswer), t);
    return nullptr;
  }
  return n;
}

// ---- Link and network management ------------------------------------------------------------

void Core::activate(Nanos t) {
  // A configure command to an active module leaves the running timers as they are.
  if (active_) return;
  active_ = true;
  tick_next_ = t + kTick;
  for (auto &[id, g] : guards_) {
    // Guards outlive a stop. Counting from now keeps the inactive time out of their lifetime,
    // which could otherwise report a node lost at the first miss.
    g.next = t + g.period;
    g.last_answer = t;
  }
  for (auto &p : sdo_polls_)
    p.next = t + period(p.entry.period_ms, kShortestPoll);
  for (auto &p : pdo_polls_)
    p.next = t + period(p.entry.period_ms, kShortestPoll);
}

void Core::deactivate() {
  active_ = false;
  // Only the SYNC period is forgotten. Guards and polls resume with the next activate(), whereas
  // periodic SYNC needs its command again.
  sync_period_ = Nanos{0};
  overrun_reported_ = false;
}

void Core::configure(const Command &c, Nanos t) {
  // The bit-rate index is checked for its range and not used further.
  if (c.byte > kLastBitRate) return emit(line::error(kMalformedCommand), t);
  configured_ = true;
  emit(line::ack(), t);
  activate(t);
}

void Core::stop(const Command &c, Nanos t) {
  if (c.byte != 0) return emit(line::error(kMalformedCommand), t);
  // `configured_` stays set, so commands are still answered after a stop; only timers and events
  // rest.
  deactivate();
  emit(line::ack(), t);
}

void Core::add_node(const Command &c, Nanos t) {
  if (c.node < 1 || c.node > kLastNode) return emit(line::error(kMalformedCommand), t);
  if (on_bus(c.node) == nullptr) return emit(line::error(kNodeNoAnswer), t);
  // A node already listed passes even when the list is full, so adding it again is acknowledged.
  if (!listed(c.node) && node_list_.size() >= kNodeListCapacity)
    return emit(line::error(kListFull), t);
  node_list_.insert(c.node);
  emit(line::ack(), t);
}

void Core::remove_node(const Command &c, Nanos t) {
  if (c.node < 1 || c.node > kLastNode) return emit(line::error(kMalformedCommand), t);
  if (!listed(c.node)) return emit(line::error(kNodeNotInList), t);
  node_list_.erase(c.node);
  // Guards and installed PDOs go with the node. Its SDO polls stay, and poll_sdo() passes over
  // them until the node is listed again.
  guards_.erase(c.node);
  std::erase_if(pdos_, [&](const InstalledPdo &p) { return p.node == c.node; });
  emit(line::ack(), t);
}

void Core::nmt(const Command &c, Nanos t) {
  const uint8_t cs = c.byte;
  if (cs != kNmtStart && cs != kNmtStop && cs != kNmtPreOperational && cs != kNmtResetNode &&
      cs != kNmtResetCommunication)
    return emit(line::error(kMalformedCommand), t);
  // NMT is not confirmed on the bus: the node list alone decides the answer; node 0 is all.
  if (c.node > kLastNode) return emit(line::error(kMalformedCommand), t);
  if (c.node != 0 && !listed(c.node)) return emit(line::error(kNodeNotInList), t);
  // The acknowledgement goes out before the boot-up events that the command causes.
  emit(line::ack(), t);
  for (auto &[id, n] : bus_) {
    if ((c.node != 0 && id != c.node) || !n.plugged()) continue;
    // The call must stand first in the condition: with node 0, unlisted nodes obey the command
    // too, and only the event depends on the list.
    if (n.nmt(cs) && listed(id)) event(kNodeBootUp, id, t);
  }
}

void Core::get_state(const Command &c, Nanos t) {
  // No SDO server is needed here, because the state comes from guard().
  Node *n = listed_node(c.node, t, false);
  if (n == nullptr) return;
  emit(line::state(c.node, n->guard()), t);
}

void Core::guarding(const Command &c, Nanos t) {
  Node *n = listed_node(c.node, t, true);
  if (n == nullptr) return;
  // Guard time (two bytes) and life time factor (one byte) go to the node as given; only the
  // module's own period is raised to kShortestGuard.
  write_entry(*n, 0x100C, 0, c.word, 2, t, false);
  write_entry(*n, 0x100D, 0, c.byte, 1, t, false);
  // A zero in either field ends the guarding.
  if (c.word == 0 || c.byte == 0) {
    guards_.erase(c.node);
  } else {
    const Nanos every = period(c.word, kShortestGuard);
    // With 200 ms and factor 3, and no raise by kShortestGuard, the node is asked every 200 ms and
    // lost after 600 ms without an answer. A repeated command starts afresh and forgets an earlier
    // loss.
    guards_[c.node] = Guard{every, every * c.byte, t + every, t, false};
  }
  emit(line::ack(), t);
}

void Core::sync(const Command &c, Nanos t) {
  if (c.cob_id == 0 || c.cob_id > kLastCobId) return emit(line::error(kMalformedCommand), t);
  sync_cob_id_ = c.cob_id;
  emit(line::ack(), t);
  // A single SYNC returns before the period is touched, so periodic SYNC keeps running, now with
  // the new COB-ID.
  if (c.op == Op::kSyncOnce) return produce_sync(t);
  // A period of 0 switches periodic SYNC off, since next_timer() and run_timers() both skip it.
  sync_period_ = milliseconds(c.word);
  sync_next_ = t + sync_period_;
  overrun_reported_ = false;
}

void Core::scan(Nanos t) {
  std::vector<uint8_t> found;
  bool full = false;
  for (auto &[id, n] : bus_) {
    if (!n.plugged()) continue;
    // Two digits a node let 50 nodes fit into the 100 of the payload. Nodes beyond that are not
    // reported in the list but are still entered below.
    if (found.size() + 2 <= kListPayload) put_digits(found, id, 2);
    if (!listed(id) && node_list_.size() >= kNodeListCapacity)
      full = true;
    else
      node_list_.insert(id);
  }
  emit(line::list(kScanList, found), t);
  // The scan ends with an error line in any case; kScanFinished is the good result.
  emit(line::error(full ? kListFull : kScanFinished), t);
}

// ---- SDO ------------------------------------------------------------------------------------

void Core::abort_sdo(const Command &c, Nanos t) {
  // Transfers run to completion within their own command, so nothing is left to abort and the node
  // check decides the answer.
  if (listed_node(c.node, t, false) != nullptr) emit(line::ack(), t);
}

void Core::upload(const Command &c, Nanos t) {
  Node *n = listed_node(c.node, t, true);
  if (n == nullptr) return;
  const Node::Upload up = n->upload(c.index, c.subindex, t);
  const Frame8 first = first_upload_frame(c.index, c.subindex, up);
  // A segmented upload is answered with its segments alone: the host collects them.
  if (first[0] != kSegmentedUpload) return emit(line::sdo_reply(c.node, first), t);
  const std::vector<Frame8> segments = upload_segments(up.value);
  // An armed reset keeps back at least the last segment, then strikes once the rest has left.
  const std::size_t sent =
      reset_armed_ ? std::min(kSegmentsBeforeReset, segments.size() - 1) : segments.size();
  for (std::size_t k = 0; k < sent; ++k)
    emit(line::sdo_segment(c.node, segments[k]), t);
  // Only a segmented upload gets this far, so an armed reset survives aborts and expedited
  // answers. A value that fits one segment sends nothing before the reset.
  if (!reset_armed_) return;
  reset_armed_ = false;
  // On a paced line this is when the last queued segment leaves. reset() drops only lines due
  // later than its own time, so that segment still reaches the host. Without pacing `tx_free_` may
  // be old, and `t` counts.
  reset_at_ = std::max(tx_free_, t);
}

void Core::download(const Command &c, Nanos t) {
  Node *n = listed_node(c.node, t, true);
  if (n == nullptr) return;
  const uint32_t abort = n->download(c.index, c.subindex, c.data, t);
  const Frame8 reply = abort != 0 ? frame(kAbortFrame, c.index, c.subindex, abort)
                                  : frame(kDownloadDone, c.index, c.subindex, 0);
  // The reply precedes the emergencies that the write may have raised.
  emit(line::sdo_reply(c.node, reply), t);
  collect_emergencies(*n, t);
}

// ---- PDO ------------------------------------------------------------------------------------

std::vector<Core::InstalledPdo>::iterator Core::installed(uint8_t node, uint16_t cob_id,
                                                          bool transmit) {
  // Node, COB-ID and direction together identify an entry; the same COB-ID may stand for several
  // nodes.
  return std::find_if(pdos_.begin(), pdos_.end(), [&](const InstalledPdo &p) {
    return p.node == node && p.cob_id == cob_id && p.transmit == transmit;
  });
}

void Core::pdo_response(const Command &c, Nanos t) {
  if (c.digit > 1) return emit(line::error(kMalformedCommand), t);
  if (listed_node(c.node, t, false) == nullptr) return;
  bool found = false;
  // The command carries no direction, so the flag is set on entries of either one.
  for (auto &p : pdos_) {
    if (p.node != c.node || p.cob_id != c.cob_id) continue;
    p.forward = c.digit == 1;
    found = true;
  }
  emit(found ? line::ack() : line::error(kEntryNotFound), t);
}

// Writes one object of the node, low byte first, and returns false on an abort. `size` must not
// exceed 4, the room in `bytes`. With `answer` the host sees the node's reply, abort or not;
// without it the write stays silent.
bool Core::write_entry(Node &n, uint16_t index, uint8_t subindex, uint32_t value, std::size_t size,
                       Nanos t, bool answer) {
  std::array<uint8_t, 4> bytes{};
  for (std::size_t b = 0; b < size; ++b)
    bytes[b] = static_cast<uint8_t>(value >> (8 * b));
  const uint32_t abort = n.download(index, subindex, std::span(bytes.data(), size), t);
  const Frame8 reply = abort != 0 ? frame(kAbortFrame, index, subindex, abort)
                                  : frame(kDownloadDone, index, subindex, 0);
  if (answer) emit(line::sdo_reply(n.id(), reply), t);
  return abort == 0;
}

void Core::install_pdo(const Command &c, Nanos t) {
  if (c.digit > kMaxMapped || c.cob_id == 0 || c.cob_id > kLastCobId)
    return emit(line::error(kMalformedCommand), t);
  Node *n = listed_node(c.node, t, true);
  if (n == nullptr) return;
  const bool known = installed(c.node, c.cob_id, c.transmit) != pdos_.end();
  // A PDO that already uses this COB-ID is reconfigured in place; otherwise a free one is taken.
  // No free PDO in the node and a full module table give the same error.
  auto number = n->find_pdo(c.transmit, c.cob_id);
  if (!number) number = n->free_pdo(c.transmit);
  if (!number || (!known && pdos_.size() >= kPdoTableCapacity))
    return emit(line::error(kListFull), t);
  // The configuring writes of CiA 301: take the PDO down, map, bring it up again.
  const uint16_t comm = Node::pdo_comm_index(c.transmit, *number);
  const uint16_t map = Node::pdo_map_index(c.transmit, *number);
  // Only the node's bit 30 survives. From 0xC0000181 and COB-ID 0x185 comes 0x40000185, and the
  // write that takes the PDO down sends 0xC0000185.
  const uint32_t up = (n->pdo_cob_entry(c.transmit, *number) & kNoRemote) | c.cob_id;
  bool ok = true;
  // One command writes one mapping entry and makes its number the new count, so a PDO of three
  // objects takes three commands, with digits 1, 2 and 3. Digit 0 leaves the mapping alone and
  // writes just the COB-ID. The chain stops at the first abort, whose reply the host already has;
  // no further acknowledgement follows.
  if (c.digit != 0) {
    ok = write_entry(*n, comm, 1, up | kInvalid, 4, t, true) &&
         write_entry(*n, map, 0, 0, 1, t, true) &&
         write_entry(*n, map, c.digit, c.mapping, 4, t, true) &&
         write_entry(*n, map, 0, c.digit, 1, t, true);
  }
  ok = ok && write_entry(*n, comm, 1, up, 4, t, true);
  // Transmit PDOs are forwarded to the host from the start, receive PDOs only after an "N" command
  // turns that on.
  if (ok && !known) pdos_.push_back(InstalledPdo{c.node, c.cob_id, c.transmit, c.transmit});
}

void Core::remove_pdo(const Command &c, Nanos t) {
  if (c.cob_id > kLastCobId) return emit(line::error(kMalformedCommand), t);
  Node *n = listed_node(c.node, t, true);
  if (n == nullptr) return;
  auto it = installed(c.node, c.cob_id, c.transmit);
  if (it == pdos_.end()) return emit(line::error(kEntryNotFound), t);
  const auto number = n->find_pdo(c.transmit, c.cob_id);
  // These writes are the module's own business: the host gets the acknowledgement alone.
  if (c.digit == 0) {
    // If the node no longer has a PDO with this COB-ID, there is nothing to switch off, but the
    // module's entry is still removed.
    if (number) {
      const uint32_t entry = n->pdo_cob_entry(c.transmit, *number);
      write_entry(*n, Node::pdo_comm_index(c.transmit, *number), 1, entry | kInvalid, 4, t, false);
    }
    pdos_.erase(it);
    return emit(line::ack(), t);
  }
  if (!number || c.digit > n->mapping_count(c.transmit, *number))
    return emit(line::error(kEntryNotFound), t);
  const uint16_t comm = Node::pdo_comm_index(c.transmit, *number);
  const uint16_t map = Node::pdo_map_index(c.transmit, *number);
  // Read before the PDO is taken down, so that the last write restores the entry as it was.
  const uint32_t entry = n->pdo_cob_entry(c.transmit, *number);
  write_entry(*n, comm, 1, entry | kInvalid, 4, t, false);
  write_entry(*n, map, 0, 0, 1, t, false);
  // Shortens the mapping to the entries before the given one: removing entry 3 of 5 leaves entries
  // 1 and 2, and 4 and 5 go with it.
  write_entry(*n, map, 0, c.digit - 1u, 1, t, false);
  write_entry(*n, comm, 1, entry, 4, t, false);
  emit(line::ack(), t);
}

void Core::write_pdo(const Command &c, Nanos t) {
  if (c.cob_id == 0 || c.cob_id > kLastCobId || c.data.empty() || c.data.size() > 8)
    return emit(line::error(kMalformedCommand), t);
  // A PDO is not confirmed on the bus, so the acknowledgement does not depend on any node taking
  // it.
  emit(line::ack(), t);
  for (auto &[id, n] : bus_) {
    n.on_pdo(c.cob_id, c.data);
    collect_emergencies(n, t);
  }
  // Echoes the data to the host for installed receive PDOs whose forwarding is on.
  for (const auto &p : pdos_)
    if (!p.transmit && p.cob_id == c.cob_id && p.forward && active_)
      emit(line::pdo_event(c.cob_id, c.data), t);
}

void Core::remote_pdo(const Command &c, Nanos t) {
  if (c.cob_id == 0 || c.cob_id > kLastCobId) return emit(line::error(kMalformedCommand), t);
  // The first node that answers supplies the data; the rest are not asked.
  for (auto &[id, n] : bus_) {
    if (auto answer = n.remote_request(c.cob_id, t))
      return emit(line::remote_pdo(c.cob_id, answer->data), t);
  }
  emit(line::error(kNodeNoAnswer), t);
}

void Core::tx_type(const Command &c, Nanos t) {
  // Types 241 to 251 are reserved in CiA 301; 240 and 252 pass.
  if (c.cob_id > kLastCobId || (c.byte > 240 && c.byte < 252))
    return emit(line::error(kMalformedCommand), t);
  Node *n = listed_node(c.node, t, true);
  if (n == nullptr) return;
  // The command names no direction, so transmit PDOs are searched first, then receive PDOs.
  bool transmit = true;
  auto number = n->find_pdo(true, c.cob_id);
  if (!number) {
    transmit = false;
    number = n->find_pdo(false, c.cob_id);
  }
  if (!number) return emit(line::error(kEntryNotFound), t);
  const uint16_t comm = Node::pdo_comm_index(transmit, *number);
  if (!write_entry(*n, comm, 2, c.byte, 1, t, false))
    return emit(line::error(kMalformedCommand), t);
  emit(line::ack(), t);
}

// ---- Polling lists and EEPROM ---------------------------------------------------------------

PollingLists Core::polling_lists() const {
  PollingLists lists;
  for (const auto &p : sdo_polls_)
    lists.sdo.push_back(p.entry);
  for (const auto &p : pdo_polls_)
    lists.pdo.push_back(p.entry);
  return lists;
}

// Replaces both lists. The entries start without a last answer, so the first poll is reported in
// any mode.
void Core::adopt(const PollingLists &lists, Nanos t) {
  sdo_polls_.clear();
  pdo_polls_.clear();
  for (const auto &e : lists.sdo)
    sdo_polls_.push_back(SdoPoll{e, t + period(e.period_ms, kShortestPoll), std::nullopt});
  for (const auto &e : lists.pdo)
    pdo_polls_.push_back(PdoPoll{e, t + period(e.period_ms, kShortestPoll), std::nullopt});
}

void Core::eeprom_save(Nanos t) {
  std::string reason;
  if (eeprom_.save(polling_lists(), &reason)) return emit(line::ack(), t);
  // The host learns only the error code; the cause goes to `notice_` and the trace.
  notice_ = reason;
  if (trace_) trace_(t, false, "(EEPROM: " + reason + ")");
  emit(line::error(kEepromError), t);
}

void Core::eeprom_load(Nanos t) {
  std::string reason;
  // The lists change only after a successful load; on failure the current ones keep running.
  if (auto lists = eeprom_.load(&reason)) {
    adopt(*lists, t);
    return emit(line::ack(), t);
  }
  notice_ = reason;
  if (trace_) trace_(t, false, "(EEPROM: " + reason + ")");
  emit(line::error(kEepromError), t);
}

void Core::sdo_poll_add(const Command &c, Nanos t) {
  if (c.word == 0) return emit(line::error(kMalformedCommand), t);
  if (listed_node(c.node, t, false) == nullptr) return;
  const SdoPollEntry e{c.node, c.index, c.subindex, c.word, c.digit};
  const SdoPoll fresh{e, t + period(c.word, kShortestPoll), std::nullopt};
  // An entry for the same object is replaced, which works with a full list too. It also forgets
  // the last answer, so the next one is reported even if unchanged.
  for (auto &p : sdo_polls_) {
    if (p.entry.node == c.node && p.entry.index == c.index && p.entry.subindex == c.subindex) {
      p = fresh;
      return emit(line::ack(), t);
    }
  }
  if (sdo_polls_.size() >= kSdoPollCapacity) return emit(line::error(kListFull), t);
  sdo_polls_.push_back(fresh);
  emit(line::ack(), t);
}

void Core::sdo_poll_delete(const Command &c, Nanos t) {
  // No check of list or bus here: polls of a node that has been removed can still be deleted.
  if (c.node < 1 || c.node > kLastNode) return emit(line::error(kMalformedCommand), t);
  const auto gone = std::erase_if(sdo_polls_, [&](const SdoPoll &p) {
    return p.entry.node == c.node && p.entry.index == c.index && p.entry.subindex == c.subindex;
  });
  emit(gone != 0 ? line::ack() : line::error(kEntryNotFound), t);
}

void Core::pdo_poll_add(const Command &c, Nanos t) {
  if (c.cob_id == 0 || c.cob_id > kLastCobId || c.word == 0)
    return emit(line::error(kMalformedCommand), t);
  const PdoPoll fresh{PdoPollEntry{c.cob_id, c.word, c.digit}, t + period(c.word, kShortestPoll),
                      std::nullopt};
  // The COB-ID alone is the key, and no node has to answer to it yet.
  for (auto &p : pdo_polls_) {
    if (p.entry.cob_id == c.cob_id) {
      p = fresh;
      return emit(line::ack(), t);
    }
  }
  if (pdo_polls_.size() >= kPdoPollCapacity) return emit(line::error(kListFull), t);
  pdo_polls_.push_back(fresh);
  emit(line::ack(), t);
}

void Core::pdo_poll_delete(const Command &c, Nanos t) {
  const auto gone =
      std::erase_if(pdo_polls_, [&](const PdoPoll &p) { return p.entry.cob_id == c.cob_id; });
  emit(gone != 0 ? line::ack() : line::error(kEntryNotFound), t);
}

void Core::sdo_poll_list(const Command &c, Nanos t) {
  if (c.node < 1 || c.node > kLastNode) return emit(line::error(kMalformedCommand), t);
  std::vector<uint8_t> payload;
  for (const auto &p : sdo_polls_) {
    if (p.entry.node != c.node) continue;
    // Six digits an entry: index 0x6000, subindex 1 becomes 6, 0, 0, 0, 0, 1.
    put_digits(payload, p.entry.index, 4);
    put_digits(payload, p.entry.subindex, 2);
  }
  emit(line::list(kSdoPollList, payload), t);
}

void Core::pdo_poll_list(Nanos t) {
  std::vector<uint8_t> payload;
  for (const auto &p : pdo_polls_)
    put_digits(payload, p.entry.cob_id, 3);
  emit(line::list(kPdoPollList, payload), t);
}

void Core::cob_id_list(const Command &c, Nanos t) {
  if (c.byte > kLastNode) return emit(line::error(kMalformedCommand), t);
  std::vector<uint8_t> payload;
  auto add = [&](uint8_t kind, uint16_t cob_id) {
    // An entry is a kind and three digits, so 25 fit into the payload and later ones are left out.
    // A SYNC COB-ID of 0x080 is 2, 0, 8, 0.
    if (payload.size() + 4 > kListPayload) return;
    payload.push_back(kind);
    put_digits(payload, cob_id, 3);
  };
  // Argument 0 asks for every listed node and the SYNC; another value picks one node and omits the
  // SYNC.
  if (c.byte == 0) add(kSyncCobId, sync_cob_id_);
  for (uint8_t id : node_list_) {
    if (c.byte != 0 && id != c.byte) continue;
    // Uses node() rather than on_bus(), so a listed node that is unplugged still appears.
    if (const Node *n = node(id); n != nullptr && n->emergency_cob_id())
      add(kEmergencyCobId, *n->emergency_cob_id());
    // The kinds take the module's view: what the node transmits, the module receives.
    for (const auto &p : pdos_)
      if (p.node == id) add(p.transmit ? kReceivedPdo : kSentPdo, p.cob_id);
  }
  emit(line::list(kCobIdList, payload), t);
}

// ---- Timed work -----------------------------------------------------------------------------

Nanos Core::next_timer() const {
  if (!active_) return kNever;
  // The tick serves listed nodes, so an empty list needs no wake-up for it.
  Nanos next = node_list_.empty() ? kNever : tick_next_;
  if (sync_period_ > Nanos{0}) next = std::min(next, sync_next_);
  for (const auto &[id, g] : guards_)
    next = std::min(next, g.next);
  for (const auto &p : sdo_polls_)
    next = std::min(next, p.next);
  for (const auto &p : pdo_polls_)
    next = std::min(next, p.next);
  return next;
}

void Core::run_timers(Nanos t) {
  auto reschedule = [t](Nanos &next, Nanos every) {
    // Counting from the due time instead of `t` keeps the period free of drift.
    next += every;
    if (next <= t) next = t + every;  // far behind: skip what was missed
  };
  // Work due at the same time runs in this fixed order, which also sets the order of its lines:
  // tick, SYNC, guarding, SDO polls, PDO polls.
  if (!node_list_.empty() && tick_next_ <= t) {
    tick(t);
    reschedule(tick_next_, kTick);
  }
  if (sync_period_ > Nanos{0} && sync_next_ <= t) {
    produce_sync(t);
    reschedule(sync_next_, sync_period_);
  }
  for (auto &[id, g] : guards_) {
    if (g.next > t) continue;
    guard_node(id, g, t);
    reschedule(g.next, g.period);
  }
  for (auto &p : sdo_polls_) {
    if (p.next > t) continue;
    poll_sdo(p, t);
    reschedule(p.next, period(p.entry.period_ms, kShortestPoll));
  }
  for (auto &p : pdo_polls_) {
    if (p.next > t) continue;
    poll_pdo(p, t);
    reschedule(p.next, period(p.entry.period_ms, kShortestPoll));
  }
}

void Core::tick(Nanos t) {
  for (uint8_t id : node_list_) {
    Node *n = on_bus(id);
    if (n == nullptr) continue;
    forward(*n, n->on_tick(t), t);
    collect_emergencies(*n, t);
  }
}

void Core::produce_sync(Nanos t) {
  // Lines still queued for longer than a SYNC period: the PDOs of this SYNC cannot be sent.
  // One report for each spell; it ends once the line has run empty.
  const bool overrun = line_rate_ && sync_period_ > Nanos{0} && tx_free_ - t > sync_period_;
  // With a SYNC period of 10 ms, a queue reaching 15 ms ahead is an overrun. At 5 ms PDOs pass
  // again, but a new report needs the queue to have run empty first.
  if (overrun && !overrun_reported_) event(kSyncOverrun, 0, t);
  if (overrun) overrun_reported_ = true;
  if (tx_free_ <= t) overrun_reported_ = false;
  for (auto &[id, n] : bus_) {
    // The nodes get the SYNC even in an overrun; just the forwarding of their frames to the host
    // is left out.
    const auto frames = n.on_sync(sync_cob_id_, t);
    if (!overrun) forward(n, frames, t);
    collect_emergencies(n, t);
  }
}

void Core::guard_node(uint8_t id, Guard &g, Nanos t) {
  if (Node *n = on_bus(id)) {
    n->guard();
    g.last_answer = t;
    if (g.lost) event(kNodeBack, id, t);
    g.lost = false;
  } else if (!g.lost && t - g.last_answer >= g.lifetime) {
    // Reported once, until the node answers again. With 200 ms and factor 3, a node last heard at
    // 0 misses at 200 and 400 and is lost at 600.
    g.lost = true;
    event(kGuardingLost, id, t);
  }
}

void Core::poll_sdo(SdoPoll &p, Nanos t) {
  // A poll that cannot be carried out passes silently and keeps its last answer.
  if (!listed(p.entry.node)) return;
  Node *n = on_bus(p.entry.node);
  if (n == nullptr || !n->answers_sdo()) return;
  const Frame8 answer = first_upload_frame(p.entry.index, p.entry.subindex,
                                           n->upload(p.entry.index, p.entry.subindex, t));
  // Mode 0 reports each answer, other modes just a changed one. The comparison covers the first
  // frame: for values over four bytes that frame holds the size, so new contents of equal size
  // count as unchanged.
  if (p.entry.mode != 0 && p.last == answer) return;
  p.last = answer;
  emit(line::sdo_event(p.entry.node, answer), t);
}

void Core::poll_pdo(PdoPoll &p, Nanos t) {
  for (auto &[id, n] : bus_) {
    auto answer = n.remote_request(p.entry.cob_id, t);
    if (!answer) continue;
    // The first node to answer ends the poll, even when its data is unchanged and nothing is sent.
    if (p.entry.mode != 0 && p.last == answer->data) return;
    p.last = answer->data;
    return emit(line::pdo_event(p.entry.cob_id, answer->data), t);
  }
}

void Core::forward(const Node &n, const std::vector<PdoFrame> &frames, Nanos t) {
  // A frame reaches the host only if its PDO is installed as a transmit PDO of this node with
  // forwarding on; others are dropped here.
  for (const PdoFrame &f : frames) {
    for (const auto &p : pdos_)
      if (p.node == n.id() && p.transmit && p.cob_id == f.cob_id && p.forward && active_)
        emit(line::pdo_event(f.cob_id, f.data), t);
  }
}

void Core::collect_emergencies(Node &n, Nanos t) {
  // Taken before the checks, so emergencies of an unlisted node or an inactive module are dropped
  // here.
  const auto frames = n.take_emergencies();
  const auto cob_id = n.emergency_cob_id();
  if (!active_ || !listed(n.id()) || !cob_id) return;
  for (const Frame8 &f : frames)
    emit(line::emergency(n.id(), *cob_id, f), t);
}

// ---- Injected faults ------------------------------------------------------------------------

void Core::inject(const Fault &f, Nanos now) {
  // Work due up to `now` runs first, so the fault does not touch what came before it.
  advance(now);
  const Nanos until = now + Nanos(f.duration);
  switch (f.kind) {
    case FaultKind::kSilence:
      // Here as for the other timed faults, the later end wins: a second, shorter fault cannot cut
      // a running one short.
      silent_until_ = std::max(silent_until_, until);
      break;
    case FaultKind::kNoise:
      noise_until_ = std::max(noise_until_, until);
      // Starts the filler no earlier than now; an old `fill_next_` would produce bytes for time
      // already past.
      fill_next_ = std::max(fill_next_, now);
      break;
    case FaultKind::kCutLines:
      cut_until_ = std::max(cut_until_, until);
      break;
    case FaultKind::kDoubledReplies:
      doubled_until_ = std::max(doubled_until_, until);
      break;
    case FaultKind::kLateReplies:
      late_until_ = std::max(late_until_, until);
      late_by_ = Nanos(f.delay);
      break;
    case FaultKind::kResetInUpload:
      // Has no end time: it waits for the next segmented upload or a reset.
      reset_armed_ = true;
      break;
    case FaultKind::kReset:
      reset(now);
      break;
    case FaultKind::kEventFlood:
      flood_until_ = std::max(flood_until_, until);
      fill_next_ = std::max(fill_next_, now);
      break;
    case FaultKind::kNoiseToModule: {
      std::uniform_int_distribution<int> byte(0, 255);
      // As many random bytes as the line could carry in that time. They pass through receive()
      // like host input, so a random CR or LF ends a command that is then answered.
      std::string noise(static_cast<std::size_t>(Nanos(f.duration) / kCharTime), '\0');
      for (char &c : noise)
        c = static_cast<char>(byte(noise_random_));
      counts_.noise_bytes_to_module += noise.size();
      receive(noise, now);
      // Counts as active for the full duration, or longer if the paced line needs more time to
      // take the bytes.
      noise_taken_by_ = std::max(now + Nanos(f.duration), rx_free_);
      break;
    }
    case FaultKind::kUnplugLink:
      break;
  }
}

void Core::end_faults(Nanos now) {
  for (Nanos *until :
       {&silent_until_, &noise_until_, &cut_until_, &doubled_until_, &late_until_, &flood_until_})
    *until = std::min(*until, now);
  late_answers_by_ = std::min(late_answers_by_, now);
  for (Pending &p : commands_) {
    // A command held back moves to now, but not before its arrival: arrived at 2 s and due at 7 s,
    // it runs at 4 s when the faults end at 4 s. The order in the queue is kept.
    if (p.at > p.arrived) p.at = std::min(p.at, std::max(now, p.arrived));
    if (p.at > p.arrived) late_answers_by_ = std::max(late_answers_by_, p.at);
  }
  advance(now);
}

bool Core::fault_active(Nanos now) const {
  for (Nanos until : {silent_until_, noise_until_, cut_until_, doubled_until_, late_until_,
                      late_answers_by_, flood_until_, noise_taken_by_})
    if (now < until) return true;
  // An armed or scheduled reset counts as active though it has no end time; end_faults() does not
  // cancel it.
  return reset_armed_ || reset_at_.has_value();
}

Nanos Core::next_fill() const {
  // The filler waits for the line to be free, so it follows the module's own lines without a gap.
  const Nanos at = std::max(tx_free_, fill_next_);
  return at < flood_until_ || at < noise_until_ ? at : kNever;
}

void Core::fill(Nanos t) {
  // Flood takes precedence while both faults run; noise resumes once the flood ends.
  if (t < flood_until_) {
    const uint32_t n = flood_sequence_++;
    // The upper four bytes are the complement of the counter in the lower four: 1 gives 01 00 00
    // 00 FE FF FF FF. A receiver can thus check a frame by itself and notice missing ones.
    const uint32_t check = ~n;
    const Frame8 data{static_cast<uint8_t>(n),           static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n >> 16),     static_cast<uint8_t>(n >> 24),
                      static_cast<uint8_t>(check),       static_cast<uint8_t>(check >> 8),
                      static_cast<uint8_t>(check >> 16), static_cast<uint8_t>(check >> 24)};
    queue(line::pdo_event(kFloodCobId, data), t, Kind::kFlood);
  } else {
    std::uniform_int_distribution<std::size_t> length(1, kNoiseBurst);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string burst(length(noise_random_), '\0');
    for (char &c : burst)
      c = static_cast<char>(byte(noise_random_));
    queue(std::move(burst), t, Kind::kNoise);
  }
  // queue() has just moved `tx_free_` past this output, so the next filler follows directly and
  // advance() makes progress.
  fill_next_ = tx_free_;
}

void Core::reset(Nanos t) {
  // What has left by `t` is on the wire; the rest, and every command not yet taken, is lost.
  while (!out_.empty() && out_.back().due > t)
    out_.pop_back();
  // The dropped lines free the line at once: with `t` at 100 and the line booked until 130, it is
  // free from 100.
  tx_free_ = std::min(tx_free_, t);
  commands_.clear();
  late_answers_by_ = Nanos{0};
  partial_.clear();
  partial_too_long_ = false;
  reset_armed_ = false;
  reset_at_.reset();
  // deactivate() alone would leave this set; after a reset the host must configure the module
  // again.
  configured_ = false;
  deactivate();
  node_list_.clear();
  guards_.clear();
  pdos_.clear();
  sync_cob_id_ = kPowerOnSyncCobId;
  // Power-on again: the polling lists come back from the EEPROM, if it holds any.
  sdo_polls_.clear();
  // The nodes on the bus keep their state, since the reset hits the module alone.
  pdo_polls_.clear();
  std::string reason;
  if (eeprom_.holds_image()) {
    if (auto lists = eeprom_.load(&reason)) adopt(*lists, t);
  }
  ++counts_.resets;
  // Set before the boot-up line, which still passes because emit() drops only times before
  // `silent_until_`. A longer silence already running swallows it.
  silent_until_ = std::max(silent_until_, t + kBootTime);
  // Uses emit() directly, because event() would drop it: the module is inactive now.
  emit(line::module_event(kNodeBootUp, 0), t + kBootTime);
}

// ---- Control channel ------------------------------------------------------------------------

bool Core::fault(uint8_t id, uint16_t emergency_code, Nanos now) {
  advance(now);
  auto it = bus_.find(id);
  if (it == bus_.end()) return false;
  it->second.raise(emergency_code);
  // Reported at once rather than with the next tick.
  collect_emergencies(it->second, now);
  return true;
}

bool Core::unplug(uint8_t id, Nanos now) {
  advance(now);
  auto it = bus_.find(id);
  if (it == bus_.end()) return false;
  // Sends no event; a guard on the node notices the loss once its lifetime has passed.
  it->second.unplug();
  return true;
}

bool Core::plug(uint8_t id, Nanos now) {
  // The range is checked here because, unlike unplug(), this call can create a node.
  if (id < 1 || id > kLastNode) return false;
  advance(now);
  // An unknown id gets a new node with its dictionary; a known one is plugged back in as the same
  // object.
  auto [it, made] = bus_.try_emplace(id, id, node_file(id));
  if (!made) it->second.plug();
  if (listed(id)) event(kNodeBootUp, id, now);
  return true;
}

bool Core::set_digital_inputs(uint8_t id, uint8_t value, Nanos now) {
  advance(now);
  auto it = bus_.find(id);
  if (it == bus_.end()) return false;
  // Nothing is sent from here: PDOs that the node makes of the new value reach the host through
  // the timed work.
  it->second.set_digital_inputs(value);
  return true;
}

}  // namespace tarnix::sim
