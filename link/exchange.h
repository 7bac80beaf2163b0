// Command exchange: the node-ID check, the send step and the one poll loop that every export
// waits in.
#pragma once

#include <cstdint>

#include "link/platform.h"
#include "link/queues.h"
#include "link/step.h"
#include "tarnix.h"

namespace tarnix::link {

/// Poll pauses: a yield, or a sleep of 1 ms.
inline constexpr uint32_t kYield = 0;
inline constexpr uint32_t kOneMs = 1;

/// Node IDs with bit 7 set are refused before anything is sent.
constexpr bool node_id_ok(uint8_t node) {
  return node <= TARNIX_MAX_NODE_ID;
}
static_assert(TARNIX_MAX_NODE_ID == 0x7F, "the node-ID check is bit 7");

/// Hands a command text to the serial port; false when it was not sent. From the send until its
/// wait ends the command is outstanding: answers filed meanwhile were asked for.
bool send_command(const char *text) noexcept;

/// Drops the records waiting in the queues that a wait takes its answers from. An export calls
/// it just before it sends, so that nothing that came before its command answers it: a reply
/// that arrived after its own call gave up, or one doubled or made up by line noise.
template <typename... Queues>
void drop_waiting(Queues &...waited) noexcept {
  note_received_before_command();
  (waited.clear(), ...);
}

/// Opens a call's exchange: the barrier first while the link is out of step (`reading`: the
/// list types the call's own command reads), then what waits in the call's queues is dropped.
template <typename... Queues>
void start_exchange(ListMask reading, Queues &...waited) noexcept {
  keep_in_step(reading);
  drop_waiting(waited...);
}

/// Opens the exchange, then sends the command; false when it was not sent.
template <typename... Queues>
bool send_fresh(const char *text, Queues &...waited) noexcept {
  start_exchange(kNoList, waited...);
  return send_command(text);
}

/// What ended a wait: the export's own reply, an error line of the module, or nothing.
enum class Answer : uint8_t { kNone, kReply, kModuleError };

/// Outcome of one look at the queues, or of a whole wait.
struct Outcome {
  Answer answer;
  int result;
};
/// A look that found nothing that ends the wait.
inline constexpr Outcome kKeepPolling{Answer::kNone, 0};
/// A look that found the export's own reply.
constexpr Outcome reply(int result) {
  return {Answer::kReply, result};
}

/// Polls up to budget times, each a pause and then one look; RES_TIMEOUT when all are spent.
/// The wait of the outstanding command ends either way.
template <typename Look>
Outcome poll_whole_budget(uint32_t budget, uint32_t pause, Look &&look) {
  for (uint32_t poll = 0; poll < budget; ++poll) {
    pause_ms(pause);
    note_received_while_sending();
    const Outcome outcome = look();
    if (outcome.answer != Answer::kNone) {
      wait_ended();
      return outcome;
    }
  }
  wait_ended();
  return {Answer::kNone, RES_TIMEOUT};
}

/// As poll_whole_budget; a wait that runs out leaves the link out of step, since the answer may
/// still come. (An installation waits its whole budget whatever comes: its end is no sign.)
template <typename Look>
Outcome poll_wait(uint32_t budget, uint32_t pause, Look &&look) {
  const Outcome outcome = poll_whole_budget(budget, pause, look);
  if (outcome.answer == Answer::kNone) mark_out_of_step();
  return outcome;
}

/// A fitting answer held as a possible second copy of the previous call's answer (step.h).
template <typename Record>
class HeldAnswer {
 public:
  /// True when the record is to wait as a possible copy: none is held yet and it may be one.
  bool hold(AnswerKind kind, const Record &record, std::size_t chars) noexcept {
    if (held_ || !may_be_copy(kind, record.bytes.data(), chars)) return false;
    held_ = true;
    record_ = record;
    polls_ = 0;
    return true;
  }
  /// Another fitting answer came while one was held: the held one was the copy.
  void superseded() noexcept {
    if (!held_) return;
    held_ = false;
    mark_out_of_step();
    doubt_answers();
  }
  /// One poll that brought no fitting answer: true once the held one is to be taken.
  bool due() noexcept { return held_ && ++polls_ >= kCopyHoldPolls; }
  const Record &record() const noexcept { return record_; }

 private:
  bool held_ = false;
  uint32_t polls_ = 0;
  Record record_{};
};

/// Drops a record of the wait's own queues that does not answer its request: its request's
/// answer may still come, so the link is out of step; the wait goes on.
inline Outcome drop_unfit() noexcept {
  mark_out_of_step();
  return kKeepPolling;
}

/// Module error number of an error line: the two characters after R, tens first, each
/// through the hex table (so 0 to 176).
int module_error_number(const ErrorQueue::Record &record) noexcept;

/// The error number with which the module reports that its scan has finished (R00).
inline constexpr int kScanFinished = 0;

/// Takes the oldest error line, if any, and ends the wait with its number. An error line puts
/// the link out of step: the module's answer to a line of noise is an error line, which puts
/// its real answers one exchange late.
Outcome look_error() noexcept;

/// As look_error, for a wait that delivers data: the scan's "finished" line (00) answers no
/// such command, so it is taken and the wait goes on.
Outcome look_error_for_data() noexcept;

/// As look_error, for the scan: its "finished" line (00) is its normal end, in step.
Outcome look_scan_end() noexcept;

/// Waits for a bare acknowledgement: AckQueue first, then ErrorQueue, at each look.
Outcome await_ack(uint32_t budget, uint32_t pause) noexcept;

/// Sends a command and waits for its acknowledgement; RES_TIMEOUT at once when not sent.
/// Acknowledgements and error lines that waited before the send are dropped first.
int send_and_await_ack(const char *text, uint32_t budget, uint32_t pause) noexcept;

}  // namespace tarnix::link
