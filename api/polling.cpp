// Polling lists: Tarnix_SetSDOPolling, Tarnix_DelSDOPolling, Tarnix_SetPDOPolling,
// Tarnix_DelPDOPolling, Tarnix_GetSDOPollingList, Tarnix_GetPDOPollingList,
// Tarnix_GetTotalCobIdList, Tarnix_SavePollingListToEEP and Tarnix_LoadPollingListFromEEP.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "link/exchange.h"
#include "link/message.h"
#include "link/queues.h"
#include "tarnix.h"

namespace tarnix::link {
namespace {

constexpr uint32_t kEditBudget = 25001;
/// Writing or reading the module's EEPROM takes longer: twice the budget.
constexpr uint32_t kEepromBudget = 50001;
constexpr uint32_t kReadListBudget = 25001;

/// Entry widths of the three lists, in payload bytes.
constexpr std::size_t kSdoEntryBytes = 6;
constexpr std::size_t kPdoEntryBytes = 3;
constexpr std::size_t kCobIdEntryBytes = 4;
/// Entries that lie wholly inside the payload area: the caller's room of 16, 33 and 25.
static_assert(kListPayloadBytes / kSdoEntryBytes == TARNIX_SDO_POLL_LIST_ROOM);
static_assert(kListPayloadBytes / kPdoEntryBytes == TARNIX_PDO_POLL_LIST_ROOM);
static_assert(kListPayloadBytes / kCobIdEntryBytes == TARNIX_COB_ID_LIST_ROOM);

/// The readers count the low 16 bits of the length word.
constexpr uint32_t kLengthMask = 0xFFFF;

/// Number of whole entries in a record. A length beyond the payload area counts only the
/// entries that lie wholly inside it, so a reader never leaves the record or the caller's room.
std::size_t entry_count(const ListQueue::Record &record, std::size_t entry_bytes) {
  const std::size_t length = list_length(record) & kLengthMask;
  return std::min(length, kListPayloadBytes) / entry_bytes;
}

/// Three payload bytes as three digits; the first contributes only its low 4 bits.
uint16_t three_digits(uint8_t p0, uint8_t p1, uint8_t p2) {
  const auto a = static_cast<uint16_t>(((p0 & 0x0Fu) << 4) + p1);
  return static_cast<uint16_t>(((a & 0xFFu) << 4) + p2);
}

/// Four payload bytes as four digits, kept to 16 bits.
uint16_t four_digits(uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3) {
  return static_cast<uint16_t>((three_digits(p0, p1, p2) << 4) + p3);
}

/// Two payload bytes as two digits, kept to 8 bits.
uint8_t two_digits(uint8_t p0, uint8_t p1) {
  return static_cast<uint8_t>((p0 << 4) + p1);
}

/// Sends a list request and waits for the oldest record of its list that came after it,
/// whatever node or list argument it answers.
/// A read whose list did not come still owes it, so no barrier uses that type until one has
/// come through.
Outcome request_list(const ShortCommand &command, ListType type, ListQueue::Record &record) {
  start_exchange(list_bit(type), queues().list[type], queues().error);
  if (!send_command(command.c_str())) return {Answer::kNone, RES_TIMEOUT};
  const Outcome outcome = poll_wait(kReadListBudget, kYield, [&] {
    if (queues().list[type].take_oldest(record)) return reply(RES_OK);
    return look_error_for_data();
  });
  if (outcome.answer != Answer::kReply) owe_list(type);
  return outcome;
}

}  // namespace
}  // namespace tarnix::link

using namespace tarnix::link;

extern "C" int Tarnix_SetSDOPolling(uint8_t node, uint16_t index, uint8_t subindex, uint16_t value,
                                    uint8_t digit_value) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  const ShortCommand command = ShortCommand("Es")
                                   .hex(node, kByteField)
                                   .hex(index, kWordField)
                                   .hex(subindex, kByteField)
                                   .hex(value, kWordField)
                                   .hex(digit_value, kDigitField);
  return send_and_await_ack(command.c_str(), kEditBudget, kYield);
}

extern "C" int Tarnix_DelSDOPolling(uint8_t node, uint16_t index, uint8_t subindex) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  const ShortCommand command =
      ShortCommand("ES").hex(node, kByteField).hex(index, kWordField).hex(subindex, kByteField);
  return send_and_await_ack(command.c_str(), kEditBudget, kYield);
}

extern "C" int Tarnix_SetPDOPolling(uint16_t cob_id, uint16_t value, uint8_t digit_value) {
  const ShortCommand command = ShortCommand("Ep")
                                   .hex(cob_id, kCobIdField)
                                   .hex(value, kWordField)
                                   .hex(digit_value, kDigitField);
  return send_and_await_ack(command.c_str(), kEditBudget, kYield);
}

extern "C" int Tarnix_DelPDOPolling(uint16_t cob_id) {
  const ShortCommand command = ShortCommand("EP").hex(cob_id, kCobIdField);
  return send_and_await_ack(command.c_str(), kEditBudget, kYield);
}

extern "C" int Tarnix_GetSDOPollingList(uint8_t node, uint16_t *indexes, uint8_t *subindexes) {
  ListQueue::Record record;
  const Outcome outcome =
      request_list(ShortCommand("Egs").hex(node, kByteField), kSdoPollList, record);
  if (outcome.answer != Answer::kReply) return outcome.result;
  const std::size_t count = entry_count(record, kSdoEntryBytes);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t p = kSdoEntryBytes * j;
    indexes[j] = four_digits(list_payload(record, p), list_payload(record, p + 1),
                             list_payload(record, p + 2), list_payload(record, p + 3));
    subindexes[j] = two_digits(list_payload(record, p + 4), list_payload(record, p + 5));
  }
  return RES_OK;
}

extern "C" int Tarnix_GetPDOPollingList(uint16_t *cob_ids) {
  ListQueue::Record record;
  const Outcome outcome = request_list(ShortCommand("Egp"), kPdoPollList, record);
  if (outcome.answer != Answer::kReply) return outcome.result;
  const std::size_t count = entry_count(record, kPdoEntryBytes);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t p = kPdoEntryBytes * j;
    cob_ids[j] = three_digits(list_payload(record, p), list_payload(record, p + 1),
                              list_payload(record, p + 2));
  }
  return RES_OK;
}

extern "C" int Tarnix_GetTotalCobIdList(uint8_t list, uint8_t *first_bytes, uint16_t *cob_ids) {
  ListQueue::Record record;
  const Outcome outcome =
      request_list(ShortCommand("Egc").hex(list, kByteField), kCobIdList, record);
  if (outcome.answer != Answer::kReply) return outcome.result;
  const std::size_t count = entry_count(record, kCobIdEntryBytes);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t p = kCobIdEntryBytes * j;
    first_bytes[j] = list_payload(record, p);
    cob_ids[j] = three_digits(list_payload(record, p + 1), list_payload(record, p + 2),
                              list_payload(record, p + 3));
  }
  return RES_OK;
}

extern "C" int Tarnix_SavePollingListToEEP(void) {
  return send_and_await_ack("EW", kEepromBudget, kYield);
}

extern "C" int Tarnix_LoadPollingListFromEEP(void) {
  return send_and_await_ack("ER", kEepromBudget, kYield);
}
