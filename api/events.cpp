// Event retrieval: Tarnix_MsgResponse hands over what the module forwarded unasked.
#include <cstddef>
#include <cstdint>

#include "link/hex.h"
#include "link/message.h"
#include "link/queues.h"
#include "tarnix.h"

namespace tarnix::link {
namespace {

/// The caller's data buffer holds 8 bytes, the most a CAN frame carries.
constexpr uint8_t kDataRoom = TARNIX_EVENT_DATA_ROOM;

/// A PDO names no node.
constexpr uint8_t kNoNode = 255;
/// SDO frames of a node travel on 0x580 plus its node ID.
constexpr uint16_t kSdoResponseBase = 0x580;
/// Module events carry no identifier of their own.
constexpr uint16_t kModuleEventCobId = 0xFFF;

static_assert(EventQueue::kWidth >= kEmcyDataAt + 2 * kDataRoom);

/// What one record decodes to; data past `length` is not meaningful.
struct Event {
  uint8_t node;
  uint16_t cob_id;
  uint8_t length;
  uint8_t data[kDataRoom];
};

uint8_t pair_at(const EventQueue::Record &record, std::size_t k) {
  return static_cast<uint8_t>(hex_pair(record[k], record[k + 1]));
}

uint16_t triple_at(const EventQueue::Record &record, std::size_t k) {
  return static_cast<uint16_t>(hex_triple(record[k], record[k + 1], record[k + 2]));
}

/// Adds the length digit and the data bytes to a sender. The receive thread files only length
/// digits 0 to 8; any other digit is held to the caller's 8 bytes.
Event with_data(uint8_t node, uint16_t cob_id, const EventQueue::Record &record,
                std::size_t length_at, std::size_t data_at) {
  Event event{node, cob_id, nibble(record[length_at]), {}};
  if (event.length > kDataRoom) event.length = kDataRoom;
  for (std::size_t i = 0; i < event.length; ++i)
    event.data[i] = pair_at(record, data_at + 2 * i);
  return event;
}

void deliver(const Event &event, uint8_t *node, uint16_t *cob_id, uint8_t *length, uint8_t *data) {
  *node = event.node;
  *cob_id = event.cob_id;
  *length = event.length;
  for (std::size_t i = 0; i < event.length; ++i)
    data[i] = event.data[i];
}

}  // namespace
}  // namespace tarnix::link

using namespace tarnix::link;

extern "C" int Tarnix_MsgResponse(uint8_t *node, uint16_t *cob_id, uint8_t *length, uint8_t *data) {
  EventQueue::Record record;
  if (!queues().event.take_oldest(record)) return RES_NO_MESSAGE;
  switch (record[1]) {
    case 'P': {
      const Event event =
          with_data(kNoNode, triple_at(record, kCobIdAt), record, kPdoLengthAt, kPdoDataAt);
      deliver(event, node, cob_id, length, data);
      return event.length == 0 ? RES_NO_MESSAGE : RES_OK;
    }
    case 'i': {
      const uint8_t sender = pair_at(record, kNodeAt);
      const Event event = with_data(sender, static_cast<uint16_t>(kSdoResponseBase + sender),
                                    record, kLengthAt, kDataAt);
      deliver(event, node, cob_id, length, data);
      return event.length == 0 ? RES_NO_MESSAGE : RES_OK;
    }
    case 'E':
      deliver(with_data(pair_at(record, kEmcyNodeAt), triple_at(record, kEmcyCobIdAt), record,
                        kEmcyLengthAt, kEmcyDataAt),
              node, cob_id, length, data);
      return RES_EMCY_MESSAGE;
    case 'R': {
      // The number is not cut to a byte: two non-digits give 16 x 16 + 16 = 272.
      const int number = nibble(record[kEventNumberAt]) * 16 + nibble(record[kEventNumberAt + 1]);
      deliver({pair_at(record, kEventNodeAt), kModuleEventCobId, 0, {}}, node, cob_id, length,
              data);
      return number;
    }
    default:
      // The receive thread files no other kind; such a record is taken as unusable.
      return RES_NO_MESSAGE;
  }
}
