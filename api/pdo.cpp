// PDO services: Tarnix_SetPDOResponse, Tarnix_InstallPDO, Tarnix_RemovePDO, Tarnix_WritePDO,
// Tarnix_RemotePDO and Tarnix_PDOTxType.
#include <cstddef>
#include <cstdint>

#include "link/exchange.h"
#include "link/hex.h"
#include "link/message.h"
#include "link/queues.h"
#include "tarnix.h"

namespace tarnix::link {
namespace {

constexpr uint32_t kAckBudget = 25001;
/// An installation waits its whole budget: the node may confirm more than once.
constexpr uint32_t kInstallBudget = 50001;
constexpr uint32_t kRemoteBudget = 25001;

/// The response command ends in four fixed zeros.
constexpr const char *kResponseTail = "0000";

/// An installation carries exactly 4 data bytes, and its text keeps 16 characters.
constexpr std::size_t kInstallDataBytes = TARNIX_INSTALL_DATA;
constexpr std::size_t kInstallTextLimit = 16;

/// A PDO carries 1 to 8 bytes; its text keeps 6 characters and two per data byte.
constexpr uint8_t kMinPdoBytes = 1;
constexpr uint8_t kMaxPdoBytes = TARNIX_PDO_DATA_MAX;
constexpr std::size_t kWriteHeadLimit = 6;
/// "p", up to four COB-ID digits, up to two value digits, the length digit and 16 data digits.
using WriteCommand = CommandText<32>;

constexpr uint8_t kReceive = 0;
constexpr uint8_t kTransmit = 1;
constexpr uint8_t kMaxResponseFlag = 1;

/// A length digit read through the hex table is at most 16: the caller's room.
constexpr std::size_t kRemoteDataRoom = TARNIX_REMOTE_PDO_ROOM;
static_assert(RemotePdoQueue::kWidth >= kPdoDataAt + 2 * kRemoteDataRoom);

constexpr bool direction_ok(uint8_t direction) {
  return direction == kReceive || direction == kTransmit;
}

constexpr char direction_letter(uint8_t direction) {
  return direction == kTransmit ? 't' : 'r';
}

/// The fields that open installing and removing: node ID, COB-ID, direction letter.
ShortCommand pdo_command(const char *letter, uint8_t node, uint16_t cob_id, uint8_t direction) {
  return ShortCommand(letter)
      .hex(node, kByteField)
      .hex(cob_id, kCobIdField)
      .ch(direction_letter(direction));
}

/// One poll of an installation: the node's download confirmations confirm, its abort ends it;
/// any other frame answers no configuring write and is dropped (out of step).
Outcome look_install(uint8_t node, bool &confirmed) {
  SdoReplyQueue::Record record;
  if (queues().sdo_reply.take_oldest(record)) {
    const unsigned sender = hex_pair(record[kNodeAt], record[kNodeAt + 1]) & kSevenBits;
    if (sender != node) return drop_unfit();
    const auto first = static_cast<uint8_t>(hex_pair(record[kDataAt], record[kDataAt + 1]));
    if (first == kSdoAbortSpecifier) return reply(RES_PDO_ABORT);
    if (!is_download_response(first)) return drop_unfit();
    confirmed = true;
    return kKeepPolling;
  }
  return look_error_for_data();
}

/// Characters of a remote PDO answer: ">P", COB-ID, length digit, data.
std::size_t remote_chars(const RemotePdoQueue::Record &record) {
  return kPdoDataAt + 2u * nibble(record[kPdoLengthAt]);
}

/// One poll of a remote request: the answer for the COB-ID lands in `answer`, others are dropped;
/// one that may be a second copy of the previous call's is held a few polls (link/step.h).
Outcome look_remote(uint16_t cob_id, RemotePdoQueue::Record &answer,
                    HeldAnswer<RemotePdoQueue::Record> &held) {
  RemotePdoQueue::Record record;
  if (queues().remote_pdo.take_oldest(record)) {
    const unsigned answered =
        hex_triple(record[kCobIdAt], record[kCobIdAt + 1], record[kCobIdAt + 2]);
    if (answered != cob_id) return drop_unfit();
    if (held.hold(AnswerKind::kRemotePdo, record, remote_chars(record))) return kKeepPolling;
    held.superseded();
  } else if (held.due()) {
    record = held.record();
  } else {
    return look_error_for_data();
  }
  answer = record;
  answer_taken(AnswerKind::kRemotePdo, record.bytes.data(), remote_chars(record));
  return reply(RES_OK);
}

}  // namespace
}  // namespace tarnix::link

using namespace tarnix::link;

extern "C" int Tarnix_SetPDOResponse(uint8_t node, uint16_t cob_id, uint8_t response_flag) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  if (response_flag > kMaxResponseFlag) return RES_PARAMETER;
  const ShortCommand command = ShortCommand("N")
                                   .hex(node, kByteField)
                                   .hex(cob_id, kCobIdField)
                                   .hex(response_flag, kDigitField)
                                   .append(kResponseTail);
  return send_and_await_ack(command.c_str(), kAckBudget, kYield);
}

extern "C" int Tarnix_InstallPDO(uint8_t node, uint16_t cob_id, uint8_t direction,
                                 uint8_t digit_value, const uint8_t *data) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  if (!direction_ok(direction)) return RES_PARAMETER;
  ShortCommand command = pdo_command("D", node, cob_id, direction).hex(digit_value, kDigitField);
  for (std::size_t k = 0; k < kInstallDataBytes; ++k)
    command.hex(data[k], kByteField);
  command.cut(kInstallTextLimit);
  if (!send_fresh(command.c_str(), queues().sdo_reply, queues().error)) return RES_TIMEOUT;
  bool confirmed = false;
  // The whole budget is waited whatever came, so its end is a time-out only when nothing did.
  const Outcome outcome =
      poll_whole_budget(kInstallBudget, kYield, [&] { return look_install(node, confirmed); });
  if (outcome.answer != Answer::kNone) return outcome.result;
  if (confirmed) return RES_OK;
  mark_out_of_step();
  return RES_TIMEOUT;
}

extern "C" int Tarnix_RemovePDO(uint8_t node, uint16_t cob_id, uint8_t direction,
                                uint8_t digit_value) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  if (!direction_ok(direction)) return RES_PARAMETER;
  ShortCommand command = pdo_command("K", node, cob_id, direction);
  if (digit_value != 0) command.hex(digit_value, kDigitField);
  return send_and_await_ack(command.c_str(), kAckBudget, kYield);
}

extern "C" int Tarnix_WritePDO(uint16_t cob_id, uint8_t digit_value, uint8_t data_length,
                               const uint8_t *data) {
  if (data_length < kMinPdoBytes || data_length > kMaxPdoBytes) return RES_DATA_LENGTH;
  WriteCommand command("p");
  command.hex(cob_id, kCobIdField).hex(digit_value, kDigitField).hex(data_length, kDigitField);
  for (std::size_t k = 0; k < data_length; ++k)
    command.hex(data[k], kByteField);
  command.cut(kWriteHeadLimit + 2u * data_length);
  return send_and_await_ack(command.c_str(), kAckBudget, kYield);
}

extern "C" int Tarnix_RemotePDO(uint16_t cob_id, uint8_t *length, uint8_t *data) {
  const ShortCommand command = ShortCommand("P").hex(cob_id, kCobIdField);
  if (!send_fresh(command.c_str(), queues().remote_pdo, queues().error)) return RES_TIMEOUT;
  RemotePdoQueue::Record answer;
  HeldAnswer<RemotePdoQueue::Record> held;
  const Outcome outcome =
      poll_wait(kRemoteBudget, kYield, [&] { return look_remote(cob_id, answer, held); });
  if (outcome.answer != Answer::kReply) return outcome.result;
  const uint8_t count = nibble(answer[kPdoLengthAt]);
  *length = count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kPdoDataAt + 2 * i;
    data[i] = static_cast<uint8_t>(hex_pair(answer[at], answer[at + 1]));
  }
  return RES_OK;
}

extern "C" int Tarnix_PDOTxType(uint8_t node, uint16_t cob_id, uint8_t transmission_type) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  const ShortCommand command = ShortCommand("T")
                                   .hex(node, kByteField)
                                   .hex(cob_id, kCobIdField)
                                   .hex(transmission_type, kByteField);
  return send_and_await_ack(command.c_str(), kAckBudget, kYield);
}
