// Tarnix_Configure, Tarnix_ShutdownMaster and Tarnix_GetVersion.
#include "link/lifecycle.h"

#include "link/exchange.h"
#include "link/message.h"
#include "link/platform.h"
#include "link/queues.h"
#include "link/rx_thread.h"
#include "link/step.h"
#include "tarnix.h"

namespace tarnix::link {
namespace {

/// Used by the caller's thread alone; the receive thread never touches it.
constinit LinkState g_link{0, false, false, 0};

/// Opens the port while the count is 0, else counts one more holder. The count stops at 255:
/// a configure beyond that is not counted, so it is not taken back either.
bool hold_port(bool &counted) {
  if (g_link.open_count == 0) {
    const int opened = platform().open_com(kBitRate, kDataBits, kParityNone, kStopBits);
    if ((static_cast<unsigned>(opened) & 0xFFFFu) != 0) {
      platform().close_com();
      return false;
    }
    g_link.open_count = 1;
    counted = true;
    return true;
  }
  counted = g_link.open_count < 255;
  if (counted) ++g_link.open_count;
  return true;
}

/// The module took the bit rate: a reconfigure sends it again.
/// Out of step, the barrier runs right after the acknowledgement; how soon it came tells
/// whether the module's answers keep the line's pace.
void configured(uint8_t bitrate_index, uint64_t answered_after) {
  g_link.acknowledged = true;
  g_link.bitrate_index = bitrate_index;
  configure_answered_after(answered_after);
  if (out_of_step()) run_barrier(kNoList);
}

/// Takes back what hold_port counted; the port closes when no holder is left.
void release_port(bool counted) {
  if (!counted || g_link.open_count == 0) return;
  if (--g_link.open_count == 0) platform().close_com();
}

}  // namespace

LinkState link_state() noexcept {
  return g_link;
}

void reset_link_state() noexcept {
  g_link = LinkState{0, false, false, 0};
}

}  // namespace tarnix::link

using namespace tarnix::link;

extern "C" int Tarnix_Configure(uint8_t bitrate_index) {
  if (bitrate_index > kMaxBitRateIndex) return RES_PARAMETER;
  queues().clear_all();
  bool counted = false;
  if (!hold_port(counted)) return RES_OPEN_FAILED;
  if (!g_link.receive_thread_started) {
    if (platform().start_thread(receive_thread) != 0) {
      release_port(counted);
      return RES_OPEN_FAILED;
    }
    g_link.receive_thread_started = true;
  }
  const ShortCommand command = ShortCommand("C").hex(bitrate_index, 2);
  const uint64_t sent_at = link_now();
  if (!send_command(command.c_str())) {
    release_port(counted);
    return RES_TIMEOUT;
  }
  const Outcome outcome = await_ack(kConfigureBudget, kYield);
  if (outcome.answer == Answer::kNone) release_port(counted);
  if (outcome.answer == Answer::kReply) configured(bitrate_index, link_now() - sent_at);
  return outcome.result;
}

extern "C" int Tarnix_Reconfigure(void) {
  if (g_link.open_count == 0 || !g_link.acknowledged) return RES_OPEN_FAILED;
  const ShortCommand command = ShortCommand("C").hex(g_link.bitrate_index, 2);
  drop_waiting(queues().ack, queues().error);
  const uint64_t sent_at = link_now();
  if (!send_command(command.c_str())) return RES_TIMEOUT;
  const Outcome outcome = await_ack(kConfigureBudget, kYield);
  if (outcome.answer == Answer::kReply) configured(g_link.bitrate_index, link_now() - sent_at);
  return outcome.result;
}

extern "C" int Tarnix_ShutdownMaster(void) {
  if (!send_fresh("Q00", queues().ack, queues().error)) return RES_TIMEOUT;
  const Outcome outcome = await_ack(kShutdownBudget, kYield);
  // Error number 00 reads as RES_OK, so it balances the configure as an acknowledgement does:
  // RES_OK from a shutdown always means the port was let go.
  if (outcome.result == RES_OK && outcome.answer != Answer::kNone) release_port(true);
  return outcome.result;
}

extern "C" float Tarnix_GetVersion(void) {
  return kVersion;
}
