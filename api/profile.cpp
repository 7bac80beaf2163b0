// Device-profile and identifier helpers: Tarnix_ReadDI, Tarnix_WriteDO, Tarnix_ReadAI,
// Tarnix_WriteAO, Tarnix_ChaneSYNCID and Tarnix_ChaneEMCYID, each built on SDO reads and writes.
#include <cstddef>
#include <cstdint>

#include "api/sdo.h"
#include "tarnix.h"

namespace {

/// Objects of the generic I/O profile: one subindex per channel, channel + 1.
constexpr uint16_t kReadInput8 = 0x6000;
constexpr uint16_t kWriteOutput8 = 0x6200;
constexpr uint16_t kReadAnalogueInput16 = 0x6401;
constexpr uint16_t kWriteAnalogueOutput16 = 0x6411;

/// Communication objects holding a node's SYNC and EMCY COB-IDs, at subindex 0.
constexpr uint16_t kSyncCobId = 0x1005;
constexpr uint16_t kEmcyCobId = 0x1014;
constexpr uint8_t kCobIdSubindex = 0;
/// Bit 31 of the EMCY COB-ID entry, in its last byte: the identifier is invalid while set.
constexpr uint8_t kCobIdInvalid = 0x80;

constexpr uint8_t kAbortSpecifier = 0x80;
/// The input value sits in frame byte 4 (and 5 for 16 bits).
constexpr std::size_t kValueAt = 4;

using tarnix::api::kReplyRoom;
using tarnix::api::kUploadRoom;

constexpr uint8_t channel_subindex(uint8_t channel) {
  return static_cast<uint8_t>(channel + 1);
}

/// Reads an input object into frame; RES_IO_ABORT for an abort frame, RES_DATA_LENGTH when
/// fewer than `needed` bytes were delivered.
int read_input(uint8_t node, uint16_t index, uint8_t channel, std::size_t needed,
               uint8_t (&frame)[kUploadRoom]) {
  uint8_t length = 0;
  const int result = Tarnix_ReadSDO(node, index, channel_subindex(channel), &length, frame);
  if (result != RES_OK) return result;
  if (length > 0 && frame[0] == kAbortSpecifier) return RES_IO_ABORT;
  if (length < needed) return RES_DATA_LENGTH;
  return RES_OK;
}

/// Writes bytes to an entry; the node's reply frame is not passed on.
int write_entry(uint8_t node, uint16_t index, uint8_t subindex, const uint8_t *bytes,
                uint8_t count) {
  uint8_t reply_length = 0;
  uint8_t reply[kReplyRoom];
  return Tarnix_WriteSDO(node, index, subindex, count, bytes, &reply_length, reply);
}

/// Reads an entry back; the value is neither compared nor passed on.
int read_back(uint8_t node, uint16_t index) {
  uint8_t length = 0;
  uint8_t data[kUploadRoom];
  return Tarnix_ReadSDO(node, index, kCobIdSubindex, &length, data);
}

uint8_t low_byte(uint16_t value) {
  return static_cast<uint8_t>(value & 0xFFu);
}
uint8_t high_byte(uint16_t value) {
  return static_cast<uint8_t>(value >> 8);
}

}  // namespace

extern "C" int Tarnix_ReadDI(uint8_t node, uint8_t channel, uint8_t *value) {
  uint8_t frame[kUploadRoom];
  const int result = read_input(node, kReadInput8, channel, kValueAt + 1, frame);
  if (result != RES_OK) return result;
  *value = frame[kValueAt];
  return RES_OK;
}

extern "C" int Tarnix_WriteDO(uint8_t node, uint8_t channel, uint8_t value) {
  const uint8_t bytes[] = {value};
  return write_entry(node, kWriteOutput8, channel_subindex(channel), bytes, sizeof bytes);
}

extern "C" int Tarnix_ReadAI(uint8_t node, uint8_t channel, int16_t *value) {
  uint8_t frame[kUploadRoom];
  const int result = read_input(node, kReadAnalogueInput16, channel, kValueAt + 2, frame);
  if (result != RES_OK) return result;
  *value = static_cast<int16_t>(frame[kValueAt] | frame[kValueAt + 1] << 8);
  return RES_OK;
}

extern "C" int Tarnix_WriteAO(uint8_t node, uint8_t channel, int16_t value) {
  const auto word = static_cast<uint16_t>(value);
  const uint8_t bytes[] = {low_byte(word), high_byte(word)};
  return write_entry(node, kWriteAnalogueOutput16, channel_subindex(channel), bytes, sizeof bytes);
}

extern "C" int Tarnix_ChaneSYNCID(uint8_t node, uint16_t cob_id) {
  const uint8_t entry[] = {low_byte(cob_id), high_byte(cob_id), 0, 0};
  const int result = write_entry(node, kSyncCobId, kCobIdSubindex, entry, sizeof entry);
  if (result != RES_OK) return result;
  return read_back(node, kSyncCobId);
}

extern "C" int Tarnix_ChaneEMCYID(uint8_t node, uint16_t cob_id) {
  // The new identifier goes in marked invalid first, then valid.
  uint8_t entry[] = {low_byte(cob_id), high_byte(cob_id), 0, kCobIdInvalid};
  int result = write_entry(node, kEmcyCobId, kCobIdSubindex, entry, sizeof entry);
  if (result != RES_OK) return result;
  entry[3] &= static_cast<uint8_t>(~kCobIdInvalid);
  result = write_entry(node, kEmcyCobId, kCobIdSubindex, entry, sizeof entry);
  if (result != RES_OK) return result;
  return read_back(node, kEmcyCobId);
}
