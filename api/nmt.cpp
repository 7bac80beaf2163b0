// Network management: Tarnix_AddNode, Tarnix_RemoveNode, Tarnix_ChangeState, Tarnix_GetState,
// Tarnix_Guarding, Tarnix_SendSYNC and Tarnix_ScanNodeList.
#include <cstddef>
#include <cstdint>

#include "link/exchange.h"
#include "link/hex.h"
#include "link/message.h"
#include "link/platform.h"
#include "link/queues.h"
#include "tarnix.h"

namespace tarnix::link {
namespace {

/// Adding a node waits with 1 ms pauses; every other command here yields between looks.
constexpr uint32_t kAddNodeBudget = 2001;
constexpr uint32_t kNmtBudget = 25001;

/// After a reset of all nodes the nodes need a second before they answer again.
constexpr uint32_t kResetAllSettleMs = 1000;
constexpr uint8_t kAllNodes = 0;

/// NMT command specifiers the module accepts.
constexpr uint8_t kStartNode = 0x01;
constexpr uint8_t kStopNode = 0x02;
constexpr uint8_t kEnterPreOperational = 0x80;
constexpr uint8_t kResetNode = 0x81;
constexpr uint8_t kResetCommunication = 0x82;

constexpr bool nmt_command_ok(uint8_t command) {
  return command == kStartNode || command == kStopNode || command == kEnterPreOperational ||
         command == kResetNode || command == kResetCommunication;
}

constexpr bool resets_all_nodes(uint8_t node, uint8_t command) {
  return node == kAllNodes && (command == kResetNode || command == kResetCommunication);
}

/// ">M", node ID, state.
constexpr std::size_t kStateLineChars = 6;

/// One command addressed to a node: the letters and the node ID.
ShortCommand node_command(const char *letters, uint8_t node) {
  return ShortCommand(letters).hex(node, kByteField);
}

}  // namespace
}  // namespace tarnix::link

using namespace tarnix::link;

extern "C" int Tarnix_AddNode(uint8_t node) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  const ShortCommand command = node_command("A", node);
  return send_and_await_ack(command.c_str(), kAddNodeBudget, kOneMs);
}

extern "C" int Tarnix_RemoveNode(uint8_t node) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  const ShortCommand command = node_command("R", node);
  return send_and_await_ack(command.c_str(), kNmtBudget, kYield);
}

extern "C" int Tarnix_ChangeState(uint8_t node, uint8_t nmt_command) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  if (!nmt_command_ok(nmt_command)) return RES_PARAMETER;
  const ShortCommand command = node_command("M", node).hex(nmt_command, kByteField);
  if (!send_fresh(command.c_str(), queues().ack, queues().error)) return RES_TIMEOUT;
  const Outcome outcome = await_ack(kNmtBudget, kYield);
  if (outcome.answer == Answer::kReply && resets_all_nodes(node, nmt_command)) {
    pause_ms(kResetAllSettleMs);
  }
  return outcome.result;
}

extern "C" int Tarnix_GetState(uint8_t node, uint8_t *state) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  const ShortCommand command = node_command("M", node);
  if (!send_fresh(command.c_str(), queues().state, queues().error)) return RES_TIMEOUT;
  uint8_t reported = 0;
  HeldAnswer<StateQueue::Record> held;
  const auto take = [&](const StateQueue::Record &record) {
    reported = static_cast<uint8_t>(hex_pair(record[kStateAt], record[kStateAt + 1]) & kSevenBits);
    answer_taken(AnswerKind::kState, record.bytes.data(), kStateLineChars);
    return reply(RES_OK);
  };
  // A state line of another node is dropped and ends its poll (out of step); errors count only
  // while no state line waits, and the scan's "finished" line tells no state. A state line that
  // may be a second copy of the previous call's is held a few polls (link/step.h).
  const Outcome outcome = poll_wait(kNmtBudget, kYield, [&] {
    StateQueue::Record record;
    if (!queues().state.take_oldest(record)) {
      if (held.due()) return take(held.record());
      return look_error_for_data();
    }
    if ((hex_pair(record[kNodeAt], record[kNodeAt + 1]) & kSevenBits) != node) return drop_unfit();
    if (held.hold(AnswerKind::kState, record, kStateLineChars)) return kKeepPolling;
    held.superseded();
    return take(record);
  });
  if (outcome.answer == Answer::kReply) *state = reported;
  return outcome.result;
}

extern "C" int Tarnix_Guarding(uint8_t node, uint16_t guard_time, uint8_t life_time_factor) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  const ShortCommand command =
      node_command("g", node).hex(guard_time, kWordField).hex(life_time_factor, kByteField);
  return send_and_await_ack(command.c_str(), kNmtBudget, kYield);
}

extern "C" int Tarnix_SendSYNC(uint16_t cob_id, uint8_t period_flag, uint16_t period) {
  ShortCommand command = ShortCommand("Y").hex(cob_id, kCobIdField);
  if (period_flag != 0) command.hex(period, kWordField);
  return send_and_await_ack(command.c_str(), kNmtBudget, kYield);
}

extern "C" int Tarnix_ScanNodeList(void) {
  // The module reports the end of its scan as error number 00; it sends no acknowledgement.
  if (!send_fresh("Ea", queues().error)) return RES_TIMEOUT;
  return poll_wait(kNmtBudget, kYield, look_scan_end).result;
}
