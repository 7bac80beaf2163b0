/*
 * Translates CANopen numbers into words, and NMT command names into numbers, by scanning small
 * constant tables or switching on the value. Unknown input is no error: it gives a fixed text or
 * nullopt. The string views returned point at literals, so callers may keep them for the life of
 * the program.
 */
#include "canopen.h"

#include <array>

namespace tarnix::tool {
namespace {

/// An emergency code matches a row when (code & mask) == value; the first match wins, so exact
/// codes come before their classes.
struct EmcyCode {
  // Must have no bits outside mask, or the row can never match.
  uint16_t value;
  uint16_t mask;
  std::string_view meaning;
};

// Keep each exact code above its 0xFF00 row and that above its 0xF000 row. So 0x8130 finds the
// life guard text, 0x8181 falls to communication and 0x8301 to monitoring. Classes with only a
// 0xFF00 row do not cover the rest: 0x9100 matches nothing.
constexpr auto kEmcyCodes = std::to_array<EmcyCode>({
    {0x0000, 0xFFFF, "error reset or no error"},
    {0x8110, 0xFFFF, "CAN overrun (objects lost)"},
    {0x8120, 0xFFFF, "CAN in error passive mode"},
    {0x8130, 0xFFFF, "life guard error or heartbeat error"},
    {0x8140, 0xFFFF, "recovered from bus off"},
    {0x8150, 0xFFFF, "CAN-ID collision"},
    {0x8210, 0xFFFF, "PDO not processed due to length error"},
    {0x8220, 0xFFFF, "PDO length exceeded"},
    {0x8230, 0xFFFF, "DAM MPDO not processed, destination object not available"},
    {0x8240, 0xFFFF, "unexpected SYNC data length"},
    {0x8250, 0xFFFF, "RPDO timeout"},
    {0x1000, 0xFF00, "generic error"},
    {0x2100, 0xFF00, "current, device input side"},
    {0x2200, 0xFF00, "current inside the device"},
    {0x2300, 0xFF00, "current, device output side"},
    {0x2000, 0xF000, "current"},
    {0x3100, 0xFF00, "mains voltage"},
    {0x3200, 0xFF00, "voltage inside the device"},
    {0x3300, 0xFF00, "output voltage"},
    {0x3000, 0xF000, "voltage"},
    {0x4100, 0xFF00, "ambient temperature"},
    {0x4200, 0xFF00, "device temperature"},
    {0x4000, 0xF000, "temperature"},
    {0x5000, 0xF000, "device hardware"},
    {0x6100, 0xFF00, "internal software"},
    {0x6200, 0xFF00, "user software"},
    {0x6300, 0xFF00, "data set"},
    {0x6000, 0xF000, "device software"},
    {0x7000, 0xF000, "additional modules"},
    {0x8100, 0xFF00, "communication"},
    {0x8200, 0xFF00, "protocol error"},
    {0x8000, 0xF000, "monitoring"},
    {0x9000, 0xFF00, "external error"},
    {0xF000, 0xFF00, "additional functions"},
    {0xFF00, 0xFF00, "device specific"},
});

// The position in the array is the bit number, so the order must not change.
constexpr std::array<std::string_view, 8> kErrorRegisterBits{
    {"generic", "current", "voltage", "temperature", "communication", "device profile", "reserved",
     "manufacturer"}};

struct NmtCommand {
  uint8_t command;
  std::string_view name;
  std::string_view alias;
};

// Both names are accepted as input, but only the first is given back by nmt_command_name.
constexpr auto kNmtCommands = std::to_array<NmtCommand>({
    {1, "start", "operational"},
    {2, "stop", "stopped"},
    {128, "preop", "pre-operational"},
    {129, "reset", "reset-node"},
    {130, "resetcomm", "reset-communication"},
});

}  // namespace

std::string_view emcy_code_meaning(uint16_t code) {
  for (const EmcyCode &row : kEmcyCodes)
    if ((code & row.mask) == row.value) return row.meaning;
  return "unknown error code";
}

// Lists bits from the lowest up: 0x11 has bits 0 and 4 and gives "generic, communication".
std::string error_register_bits(uint8_t value) {
  std::string text;
  for (unsigned bit = 0; bit < kErrorRegisterBits.size(); ++bit) {
    if ((value & (1u << bit)) == 0) continue;
    if (!text.empty()) text += ", ";
    text += kErrorRegisterBits[bit];
  }
  return text.empty() ? "none" : text;
}

// Compares the whole byte, so the caller must clear the toggle bit first; 0x85 would be unknown
// although 0x05 is operational.
std::string_view nmt_state_name(uint8_t state) {
  switch (state) {
    case 0x00:
      return "boot-up";
    case 0x04:
      return "stopped";
    case 0x05:
      return "operational";
    case 0x7F:
      return "pre-operational";
    default:
      return "unknown state";
  }
}

// The match is exact and case-sensitive; "stop" and "stopped" both give 2.
std::optional<uint8_t> nmt_command(std::string_view name) {
  for (const NmtCommand &row : kNmtCommands)
    if (row.name == name || row.alias == name) return row.command;
  return std::nullopt;
}

std::string_view nmt_command_name(uint8_t command) {
  for (const NmtCommand &row : kNmtCommands)
    if (row.command == command) return row.name;
  return "unknown";
}

std::string_view nmt_command_names() {
  // Written out by hand, so a new row in kNmtCommands needs its name added here too.
  return "start|stop|preop|reset|resetcomm";
}

}  // namespace tarnix::tool
