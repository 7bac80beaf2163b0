#include "link/step.h"

#include <atomic>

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

}  // namespace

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
  scan_line(buffer, all);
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
}

}  // namespace tarnix::link
