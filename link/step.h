// In step: knowing when an answer may have come late or not at all, and putting the link back
// in step with one side-effect-free exchange before the next command.
//
// No answer of the module names the command it answers, so an answer that comes one exchange
// late is taken by the next command that waits on its queue, and so on while traffic goes on.
// The link keeps one flag, out of step. It is set by every sign that an answer may still come:
// a wait that ran out, an error line (the module's answers to noise come as error lines and
// put its real answers one exchange late), a command sent a second time, a record of the
// wait's own queues that does not answer its request, a segment run that starts with a segment
// that cannot start an upload, and an answer filed while no command is outstanding. Before the
// next command is sent while the flag is set, the link sends a barrier: a polling-list read,
// of a list type that no answer still owed can be of, and takes answers until the barrier's
// own answer has come, dropping every record that came before it. The module answers commands
// in the order it takes them, so once the barrier's answer is in, nothing is owed any more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/message.h"
#include "link/queues.h"

namespace tarnix::link {

/// List types as bits (1 << type).
using ListMask = uint8_t;
inline constexpr ListMask kNoList = 0;
constexpr ListMask list_bit(ListType type) {
  return static_cast<ListMask>(1u << type);
}

/// The barrier waits this many polls (0 ms pauses) for its answer.
inline constexpr uint32_t kBarrierBudget = 50001;
/// After an error line, this many polls with nothing filed end the barrier: the error line was
/// its answer (noise reached its command), and the module owes nothing more.
inline constexpr uint32_t kBarrierQuietPolls = 2001;

/// A sign that an answer may be late or missing: the next command is preceded by a barrier.
void mark_out_of_step() noexcept;
bool out_of_step() noexcept;

/// A list read ended without its answer: that answer may still come, so no barrier is of its
/// type until one has come through.
void owe_list(ListType type) noexcept;

/// A command of `chars` characters (without its CR) is handed to the port: answers filed until
/// its wait ends were asked for.
void command_going_out(std::size_t chars) noexcept;
/// Notes the bytes the port has received so far as come before the command about to be sent:
/// a line that ends within them answers nothing of it (the exchange's start and every send).
void note_received_before_command() noexcept;
/// After the send and at every poll of its wait, while the command and a short line could not
/// yet have crossed a line that keeps its pace: notes the bytes received so far as come too
/// early for an answer of such a length. An answer of the previous call's text filed from them
/// is held as a possible copy (may_be_copy).
void note_received_while_sending() noexcept;
/// The command could not be sent after all.
void command_not_sent() noexcept;
/// The wait of the outstanding command has ended.
void wait_ended() noexcept;

/// Before the first command of a call: runs the barrier when the link is out of step. `reading`
/// names the list types the call's own command reads, which the barrier then does not use.
/// The call goes on whatever the barrier got; the flag stays set when the barrier failed.
void keep_in_step(ListMask reading) noexcept;

/// Runs the barrier now, whatever the flag (after a configure acknowledged while out of step).
/// True when its answer came and the flag was cleared.
bool run_barrier(ListMask reading) noexcept;

/// The receive thread's filing of one line: scans it and files its messages; an answer filed
/// while no command is outstanding puts the link out of step.
void file_line(const uint8_t (&buffer)[kLineBuffer]) noexcept;

/// Doubled answers. A module that sends an answer twice puts the second copy on the line right
/// after the first, so it lands while the next call waits, and a copy of a read's answer names
/// the same entry as the next read's own answer. A fitting answer that is the same text, from
/// the same queue, as the previous call's answer, and was filed sooner after it than the line
/// could carry it, may be that copy: the call holds it for a few polls. Another fitting answer
/// meanwhile is the call's own (and the link is out of step); else the held one is taken.
enum class AnswerKind : uint8_t { kState, kSdoReply, kRemotePdo };
inline constexpr std::size_t kAnswerKinds = 3;
/// Polls a possible copy is held (0 ms pauses): longer than the line takes to carry a command
/// and its answer.
inline constexpr uint32_t kCopyHoldPolls = 100;
/// One character on the module's line (115200 bit/s, 10 bits a character), in nanoseconds.
inline constexpr uint64_t kCharNanos = 86'806;

/// The link's clock (install_clock), in nanoseconds.
uint64_t link_now() noexcept;
/// A configure's acknowledgement came `nanos` after its command was handed to the port. A link
/// that answers sooner than the line could carry the command and its answer is not paced (a
/// pseudo-terminal of a module that answers at once): a doubled line there comes with the first,
/// before the next command, and is dropped with what waits; no answer is held on such a link.
void configure_answered_after(uint64_t nanos) noexcept;
/// The bit-rate command and its acknowledgement: "C05" and ">", each with its CR.
inline constexpr uint64_t kConfigureExchangeChars = 6;

/// A call took `chars` characters of a record as its answer.
void answer_taken(AnswerKind kind, const uint8_t *text, std::size_t chars) noexcept;
/// True when a fitting record, just taken from its queue, may be a second copy of the previous
/// call's answer: it is that answer's text, and another answer of its queue waits behind it, or
/// it came early after the send, or it was filed sooner after that answer than a line takes.
bool may_be_copy(AnswerKind kind, const uint8_t *text, std::size_t chars) noexcept;

/// An answer came that no call asked for, or a held answer was followed by its call's own: the
/// module doubles or delays answers, and a copy the receive thread filed late would be taken for
/// a call's own. For kDoubtNanos from now every fitting answer of the previous call's text is
/// held, whenever it was filed.
void doubt_answers() noexcept;
inline constexpr uint64_t kDoubtNanos = 1'000'000'000;

/// A clock in nanoseconds for telling doubled answers; the system's steady clock by default,
/// nullptr restores it. Returns the previous one.
using Clock = uint64_t (*)();
Clock install_clock(Clock clock) noexcept;

/// Counts of the barrier since load: sent, and ended by their own answer.
struct BarrierCounts {
  uint32_t sent;
  uint32_t in_step;
};
BarrierCounts barrier_counts() noexcept;

/// Back to the state at load (for tests that play the module).
void reset_step() noexcept;

}  // namespace tarnix::link
