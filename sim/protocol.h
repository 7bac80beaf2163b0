// The simulated module's side of the wire: its error and event numbers, and the lines it sends.
//
// Module to host, one line each, ended by CR (hex digits uppercase):
//   >                     acknowledgement
//   >M nn ss              node state, bit 7 of ss the guarding toggle          ">M0585"
//   >i nn 8 f*8           SDO reply: the node's 8-byte SDO frame               ">i05843001018..."
//   >s nn 8 f*8           SDO segment: one upload segment frame                ">s0580054172..."
//   >P ccc L d*L          remote PDO reply                                     ">P185101"
//   R dd                  error line, two decimal digits                       "R04"
//   <P ccc L d*L          PDO event                                            "<P1851A5"
//   <i nn 8 f*8           SDO event of a polled entry                          "<i054F..."
//   <R ee _ nn            module event                                         "<R01_05"
//   <EM nn ccc 8 d*8      emergency                                            "<EM0508508..."
//   ^ T LLLL payload      list message: L raw bytes, each one hex digit's value 0 to 15
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tarnix::sim {

/// Module error numbers, sent as error lines.
enum ModuleError : uint8_t {
  kScanFinished = 0,
  kUnknownCommand = 1,
  kMalformedCommand = 2,
  kNotConfigured = 3,
  kNodeNotInList = 4,
  kNodeNoAnswer = 5,
  kListFull = 6,
  kEntryNotFound = 7,
  kEepromError = 8,
};

/// Module event numbers, sent as module event lines.
enum ModuleEvent : uint8_t {
  kGuardingLost = 0x01,
  kNodeBootUp = 0x02,
  kNodeBack = 0x03,
  kSyncOverrun = 0x04,
};

/// List types of the list messages.
enum ListType : uint8_t {
  kScanList = 0,
  kSdoPollList = 1,
  kPdoPollList = 2,
  kCobIdList = 3,
};

/// An SDO or emergency frame as it travels on the bus.
using Frame = std::span<const uint8_t>;

namespace line {

/// Appends `value` as exactly `width` uppercase hex digits (its low 4 × width bits).
void put_hex(std::string &out, uint32_t value, int width);
/// Appends the bytes as hex pairs, first byte first.
void put_bytes(std::string &out, Frame bytes);

std::string ack();
std::string state(uint8_t node, uint8_t state_and_toggle);
std::string sdo_reply(uint8_t node, Frame frame);
std::string sdo_segment(uint8_t node, Frame frame);
std::string remote_pdo(uint16_t cob_id, Frame data);
std::string error(uint8_t number);
std::string pdo_event(uint16_t cob_id, Frame data);
std::string sdo_event(uint8_t node, Frame frame);
std::string module_event(uint8_t event, uint8_t node);
std::string emergency(uint8_t node, uint16_t cob_id, Frame data);
/// "^", the type digit, four digits of length, then the digit values as raw bytes.
std::string list(uint8_t type, std::span<const uint8_t> digit_values);

}  // namespace line
}  // namespace tarnix::sim
