#include "link/step.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include "link/exchange.h"
#include "link/platform.h"

namespace tarnix::link {
namespace {

/// Written by the caller's thread and by the receive thread (which only ever sets it).
constinit std::atomic<bool> g_out_of_step{false};
/// A command is out and its wait has not ended.
constinit std::atomic<bool> g_outstanding{false};
/// List types whose answer may still come (caller's thread only).
constinit ListMask g_owed = kNoList;
constinit std::atomic<uint32_t> g_barriers_sent{0};
/// Time each kind of answer was last filed (receive thread), and the previous call's answer.
constinit std::array<std::atomic<uint64_t>, kAnswerKinds> g_filed_at{};
struct TakenAnswer {
  bool valid;
  AnswerKind kind;
  uint8_t chars;
  uint8_t text[64];
  uint64_t filed_at;
};
constinit TakenAnswer g_last_answer{};
/// When the outstanding command was handed to the port, and its characters with the CR (caller's
/// thread only).
constinit uint64_t g_sent_at = 0;
constinit uint64_t g_sent_chars = 0;
/// Until when every same-text answer is held (link clock; written by both threads).
constinit std::atomic<uint64_t> g_doubt_until{0};
/// Whether the module's answers come at the line's pace (caller's thread only), and whether a
/// configure's acknowledgement has shown it.
constinit bool g_paced = true;
constinit bool g_pace_measured = false;

/// Lines that came before the command under way: the bytes the port had received (read, or
/// waiting in the driver) just before the command was handed to it. A line that ends within them
/// cannot answer the command, whatever the link's speed, and the receive thread files none of
/// its answers. The count only grows, so the receive thread may read it at any time.
constinit std::atomic<uint64_t> g_received_before{0};

/// Lines that came early: on a link that keeps the line's pace, the bytes received while the
/// command and a line of a given length could not yet have crossed the line, noted at the polls
/// of the wait. A line within them is no answer to the command either, but a link that only
/// seemed to keep the pace might answer that soon, so such a line is not dropped: its kind of
/// answer is marked early for the exchange, and an answer of the previous call's text from that
/// queue is held as a possible copy.
constexpr std::array<uint64_t, 6> kLineLengthClasses{2, 4, 8, 16, 32, 64};
constinit std::array<std::atomic<uint64_t>, kLineLengthClasses.size()> g_received_early{};
constinit std::array<std::atomic<bool>, kAnswerKinds> g_filed_early{};

void raise_to(std::atomic<uint64_t> &count, uint64_t value) noexcept {
  uint64_t was = count.load(std::memory_order_relaxed);
  while (was < value && !count.compare_exchange_weak(was, value, std::memory_order_release)) {
  }
}

/// The class of a line of `chars` characters with its line end: the longest class it reaches.
std::size_t length_class(uint64_t chars) noexcept {
  std::size_t k = 0;
  while (k + 1 < kLineLengthClasses.size() && kLineLengthClasses[k + 1] <= chars)
    ++k;
  return k;
}

/// Characters of a line as filed: up to its NUL (a list payload may end it early, which only
/// makes the line count as shorter), and its line end.
uint64_t line_chars(const uint8_t (&buffer)[kLineBuffer]) noexcept {
  const auto *end = std::find(buffer, buffer + kLineBuffer - 1, uint8_t{0});
  return static_cast<uint64_t>(end - buffer) + 1;
}
constinit std::atomic<uint32_t> g_barriers_in_step{0};

/// The barrier's command of each list type: side-effect-free reads. Type 1 names a node, and any
/// node ID from 1 to 127 is taken; its list may be empty.
struct BarrierCommand {
  ListType type;
  const char *text;
};
constexpr BarrierCommand kBarrierCommands[] = {
    {kPdoPollList, "Egp"},
    {kCobIdList, "Egc00"},
    {kSdoPollList, "Egs01"},
};

/// The first barrier whose list type is neither owed nor read by the coming call; when every
/// type is excluded, the first one not read by the call.
const BarrierCommand &pick_barrier(ListMask reading) {
  for (const BarrierCommand &command : kBarrierCommands) {
    if (((g_owed | reading) & list_bit(command.type)) == 0) return command;
  }
  for (const BarrierCommand &command : kBarrierCommands) {
    if ((reading & list_bit(command.type)) == 0) return command;
  }
  return kBarrierCommands[0];
}

uint64_t steady_nanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

constinit std::atomic<Clock> g_clock{steady_nanos};

std::size_t kind_index(AnswerKind kind) {
  return static_cast<std::size_t>(kind);
}

/// Notes the filing time of each kind of answer that a line filed.
struct FiledCounts {
  uint32_t state, sdo_reply, remote_pdo;
  explicit FiledCounts(const ReplyQueues &all)
      : state(all.state.filed()),
        sdo_reply(all.sdo_reply.filed()),
        remote_pdo(all.remote_pdo.filed()) {}
};

bool answers_waiting(AnswerKind kind) noexcept {
  const ReplyQueues &all = queues();
  switch (kind) {
    case AnswerKind::kState:
      return all.state.has_records();
    case AnswerKind::kSdoReply:
      return all.sdo_reply.has_records();
    case AnswerKind::kRemotePdo:
      return all.remote_pdo.has_records();
  }
  return false;
}

void stamp_filing(AnswerKind kind, uint64_t now, bool early) {
  g_filed_at[kind_index(kind)].store(now);
  if (early) g_filed_early[kind_index(kind)].store(true);
}

void stamp_filings(const FiledCounts &before, const ReplyQueues &all, bool early) {
  const FiledCounts after(all);
  if (after.state == before.state && after.sdo_reply == before.sdo_reply &&
      after.remote_pdo == before.remote_pdo) {
    return;
  }
  const uint64_t now = g_clock.load(std::memory_order_relaxed)();
  if (after.state != before.state) stamp_filing(AnswerKind::kState, now, early);
  if (after.sdo_reply != before.sdo_reply) stamp_filing(AnswerKind::kSdoReply, now, early);
  if (after.remote_pdo != before.remote_pdo) stamp_filing(AnswerKind::kRemotePdo, now, early);
}

}  // namespace

void answer_taken(AnswerKind kind, const uint8_t *text, std::size_t chars) noexcept {
  g_last_answer.valid = chars <= sizeof g_last_answer.text;
  g_last_answer.kind = kind;
  g_last_answer.chars = static_cast<uint8_t>(std::min(chars, sizeof g_last_answer.text));
  std::memcpy(g_last_answer.text, text, g_last_answer.chars);
  g_last_answer.filed_at = g_filed_at[kind_index(kind)].load();
}

uint64_t link_now() noexcept {
  return g_clock.load(std::memory_order_relaxed)();
}

void configure_answered_after(uint64_t nanos) noexcept {
  g_pace_measured = true;
  g_paced = nanos >= kConfigureExchangeChars * kCharNanos / 2;
}

bool may_be_copy(AnswerKind kind, const uint8_t *text, std::size_t chars) noexcept {
  const TakenAnswer &last = g_last_answer;
  if (!g_paced) return false;
  if (!last.valid || last.kind != kind || last.chars != chars ||
      std::memcmp(last.text, text, chars) != 0) {
    return false;
  }
  // A copy follows its first on the line, one line's time later; the next call's own answer
  // comes after its command and that answer have crossed the line, later than that. A copy that
  // the receive thread filed late (a loaded machine) is still told by the send: no answer to the
  // command can be filed before the command and its answer have crossed the line.
  const uint64_t line_time = (chars + 1) * kCharNanos * 5 / 4;
  const uint64_t filed = g_filed_at[kind_index(kind)].load();
  if (filed == 0 || last.filed_at == 0) return false;  // no filing time known
  // Another answer waiting behind it: that one is the call's own or a copy of it, and this one
  // was filed before it, at a time the queue does not keep.
  if (answers_waiting(kind)) return true;
  if (g_filed_early[kind_index(kind)].load()) return true;
  if (filed < last.filed_at) return false;
  if (filed - last.filed_at < line_time) return true;
  if (g_clock.load(std::memory_order_relaxed)() < g_doubt_until.load(std::memory_order_relaxed))
    return true;
  const uint64_t own_earliest = g_sent_at + (g_sent_chars + chars + 1) * kCharNanos;
  return g_sent_at != 0 && filed < own_earliest;
}

void doubt_answers() noexcept {
  const uint64_t until = g_clock.load(std::memory_order_relaxed)() + kDoubtNanos;
  uint64_t was = g_doubt_until.load(std::memory_order_relaxed);
  while (was < until && !g_doubt_until.compare_exchange_weak(was, until)) {
  }
}

Clock install_clock(Clock clock) noexcept {
  return g_clock.exchange(clock != nullptr ? clock : steady_nanos);
}

void mark_out_of_step() noexcept {
  g_out_of_step.store(true, std::memory_order_release);
}

bool out_of_step() noexcept {
  return g_out_of_step.load(std::memory_order_acquire);
}

void owe_list(ListType type) noexcept {
  g_owed = static_cast<ListMask>(g_owed | list_bit(type));
}

void note_received_before_command() noexcept {
  const auto received = platform().received_so_far;
  if (received != nullptr) raise_to(g_received_before, received());
}

void command_going_out(std::size_t chars) noexcept {
  g_sent_at = g_clock.load(std::memory_order_relaxed)();
  g_sent_chars = chars + 1;
  note_received_before_command();
  for (auto &early : g_filed_early)
    early.store(false);
  g_outstanding.store(true, std::memory_order_release);
}

void note_received_while_sending() noexcept {
  const auto received = platform().received_so_far;
  if (received == nullptr || !g_pace_measured || !g_paced || g_sent_at == 0) return;
  const uint64_t since_send = g_clock.load(std::memory_order_relaxed)() - g_sent_at;
  // The longest class first: once its span has closed, so have all the others.
  if (since_send >= (g_sent_chars + kLineLengthClasses.back()) * kCharNanos) return;
  const uint64_t count = received();
  // The time is read again after the count: the bytes counted were there by then.
  const uint64_t counted_after = g_clock.load(std::memory_order_relaxed)() - g_sent_at;
  for (std::size_t k = 0; k < kLineLengthClasses.size(); ++k) {
    if (counted_after < (g_sent_chars + kLineLengthClasses[k]) * kCharNanos)
      raise_to(g_received_early[k], count);
  }
}

void command_not_sent() noexcept {
  g_outstanding.store(false, std::memory_order_release);
}

void wait_ended() noexcept {
  g_outstanding.store(false, std::memory_order_release);
}

bool run_barrier(ListMask reading) noexcept {
  const BarrierCommand &barrier = pick_barrier(reading);
  ReplyQueues &all = queues();
  note_received_before_command();
  all.clear_answers();
  // Counted before the send: an answer may be filed before the send returns.
  uint32_t filed = all.answers_filed();
  if (!send_command(barrier.text)) return false;
  g_barriers_sent.fetch_add(1, std::memory_order_relaxed);
  ListQueue &own = all.list[barrier.type];
  bool error_seen = false;
  uint32_t quiet = 0;
  bool answered = false;
  for (uint32_t poll = 0; poll < kBarrierBudget && !answered; ++poll) {
    pause_ms(kYield);
    note_received_while_sending();
    // What came before the barrier's answer is dropped: answers still owed, or lines of noise.
    answered = own.has_records();
    const uint32_t now = all.answers_filed();
    if (now != filed) {
      filed = now;
      quiet = 0;
      error_seen = error_seen || all.error.has_records();
      all.clear_answers();
    } else if (error_seen && ++quiet >= kBarrierQuietPolls) {
      break;
    }
  }
  wait_ended();
  if (!answered) {
    owe_list(barrier.type);
    return false;
  }
  all.clear_answers();
  g_owed = kNoList;
  g_out_of_step.store(false, std::memory_order_release);
  g_barriers_in_step.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void keep_in_step(ListMask reading) noexcept {
  if (out_of_step()) run_barrier(reading);
}

void file_line(const uint8_t (&buffer)[kLineBuffer]) noexcept {
  // Whether a command was out is looked at before the line is filed: an answer that its call
  // takes at once, ending the wait, still counts as asked for.
  const bool asked = g_outstanding.load(std::memory_order_acquire);
  const auto line_end = platform().line_end_offset;
  const uint64_t end = line_end != nullptr ? line_end() : 0;
  const bool came_before = end != 0 && end <= g_received_before.load(std::memory_order_acquire);
  const bool early = end != 0 && end <= g_received_early[length_class(line_chars(buffer))].load(
                                            std::memory_order_acquire);
  ReplyQueues &all = queues();
  const uint32_t before = all.answers_filed();
  const FiledCounts kinds_before(all);
  const std::size_t passed = scan_line(buffer, all, !came_before);
  stamp_filings(kinds_before, all, early);
  if (passed > 0 || (!asked && all.answers_filed() != before)) {
    mark_out_of_step();
    doubt_answers();
  }
}

BarrierCounts barrier_counts() noexcept {
  return {g_barriers_sent.load(std::memory_order_relaxed),
          g_barriers_in_step.load(std::memory_order_relaxed)};
}

void reset_step() noexcept {
  g_out_of_step.store(false);
  g_outstanding.store(false);
  g_owed = kNoList;
  g_last_answer = TakenAnswer{};
  g_sent_at = 0;
  g_sent_chars = 0;
  g_doubt_until.store(0);
  g_paced = true;
  g_pace_measured = false;
  g_received_before.store(0);
  for (auto &count : g_received_early)
    count.store(0);
  for (auto &early : g_filed_early)
    early.store(false);
  for (auto &at : g_filed_at)
    at.store(0);
}

}  // namespace tarnix::link
