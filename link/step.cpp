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
/// Whether the module's answers come at the line's pace (caller's thread only).
constinit bool g_paced = true;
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

void stamp_filings(const FiledCounts &before, const ReplyQueues &all) {
  const FiledCounts after(all);
  if (after.state == before.state && after.sdo_reply == before.sdo_reply &&
      after.remote_pdo == before.remote_pdo) {
    return;
  }
  const uint64_t now = g_clock.load(std::memory_order_relaxed)();
  if (after.state != before.state) g_filed_at[kind_index(AnswerKind::kState)].store(now);
  if (after.sdo_reply != before.sdo_reply) g_filed_at[kind_index(AnswerKind::kSdoReply)].store(now);
  if (after.remote_pdo != before.remote_pdo)
    g_filed_at[kind_index(AnswerKind::kRemotePdo)].store(now);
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
  // comes after its command and that answer have crossed the line, later than that.
  const uint64_t line_time = (chars + 1) * kCharNanos * 5 / 4;
  const uint64_t filed = g_filed_at[kind_index(kind)].load();
  if (filed == 0 || last.filed_at == 0) return false;  // no filing time known
  return filed >= last.filed_at && filed - last.filed_at < line_time;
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

void command_going_out() noexcept {
  g_outstanding.store(true, std::memory_order_release);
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
  ReplyQueues &all = queues();
  const uint32_t before = all.answers_filed();
  const FiledCounts kinds_before(all);
  scan_line(buffer, all);
  stamp_filings(kinds_before, all);
  if (!asked && all.answers_filed() != before) mark_out_of_step();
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
  g_paced = true;
  for (auto &at : g_filed_at)
    at.store(0);
}

}  // namespace tarnix::link
