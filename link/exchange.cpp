#include "link/exchange.h"

#include <cstring>

#include "link/hex.h"

namespace tarnix::link {

bool send_command(const char *text) noexcept {
  command_going_out(std::strlen(text));
  const int result = platform().send_cmd(text);
  const bool sent = (static_cast<unsigned>(result) & 0xFFFFu) == 0;
  if (sent)
    note_received_while_sending();
  else
    command_not_sent();
  return sent;
}

int module_error_number(const ErrorQueue::Record &record) noexcept {
  // "R21" gives 2 * 10 + 1 = 21.
  return nibble(record[1]) * 10 + nibble(record[2]);
}

namespace {

Outcome take_error() noexcept {
  ErrorQueue::Record record;
  if (!queues().error.take_oldest(record)) return kKeepPolling;
  return {Answer::kModuleError, module_error_number(record)};
}

}  // namespace

Outcome look_error() noexcept {
  const Outcome outcome = take_error();
  if (outcome.answer != Answer::kNone) mark_out_of_step();
  return outcome;
}

Outcome look_error_for_data() noexcept {
  const Outcome outcome = look_error();
  return outcome.answer == Answer::kModuleError && outcome.result == kScanFinished ? kKeepPolling
                                                                                   : outcome;
}

Outcome look_scan_end() noexcept {
  const Outcome outcome = take_error();
  if (outcome.answer != Answer::kNone && outcome.result != kScanFinished) mark_out_of_step();
  return outcome;
}

Outcome await_ack(uint32_t budget, uint32_t pause) noexcept {
  return poll_wait(budget, pause, [] {
    if (queues().ack.take_oldest()) return reply(RES_OK);
    return look_error();
  });
}

int send_and_await_ack(const char *text, uint32_t budget, uint32_t pause) noexcept {
  if (!send_fresh(text, queues().ack, queues().error)) return RES_TIMEOUT;
  return await_ack(budget, pause).result;
}

}  // namespace tarnix::link
