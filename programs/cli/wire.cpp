/*
 * Builds each command text from one to three letters that select the command, followed by
 * uppercase hex fields without separators. The builders keep no state and share format for the
 * fields and pairs for data bytes. None of them checks its arguments: a printf width is a minimum,
 * so a value too wide for its field lengthens the text and shifts what follows, as COB-ID 0x1000
 * does in a three-digit field.
 */
#include "wire.h"

#include <cstdarg>
#include <cstdio>

namespace tarnix::tool::wire {
namespace {

// The attribute lets the compiler check arguments against the pattern. Text beyond 127 characters
// would be cut, so data of variable length goes through pairs instead.
__attribute__((format(printf, 1, 2))) std::string format(const char *pattern, ...) {
  char text[128];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// The bytes 0x01 and 0xAB give "01AB"; empty data gives an empty string.
std::string pairs(std::span<const uint8_t> data) {
  std::string text;
  for (uint8_t byte : data)
    text += format("%02X", byte);
  return text;
}

char direction_letter(uint8_t direction) {
  return direction == 0 ? 'r' : 't';
}

}  // namespace

std::string configure(uint8_t bitrate_index) {
  return format("C%02X", bitrate_index);
}
std::string shutdown() {
  return "Q00";
}
std::string add_node(uint8_t node) {
  return format("A%02X", node);
}
std::string remove_node(uint8_t node) {
  return format("R%02X", node);
}
// Shares its letter with get_state, and the second byte makes it a change: node 5 with command 128
// gives "M0580", the query "M05".
std::string change_state(uint8_t node, uint8_t nmt_command) {
  return format("M%02X%02X", node, nmt_command);
}
std::string get_state(uint8_t node) {
  return format("M%02X", node);
}
// Node 5, guard time 1000 and factor 3 give "g0503E803".
std::string guarding(uint8_t node, uint16_t guard_time, uint8_t life_time_factor) {
  return format("g%02X%04X%02X", node, guard_time, life_time_factor);
}
std::string send_sync(uint16_t cob_id, bool with_period, uint16_t period) {
  return with_period ? format("Y%03X%04X", cob_id, period) : format("Y%03X", cob_id);
}
std::string scan() {
  return "Ea";
}

std::string read_sdo(uint8_t node, uint16_t index, uint8_t subindex) {
  return format("S%02X%04X%02X", node, index, subindex);
}
// The length counts bytes, not hex digits: E8 03 to 0x1017:00 on node 5 gives "s0510170002dE803".
std::string write_sdo(uint8_t node, uint16_t index, uint8_t subindex,
                      std::span<const uint8_t> data) {
  return format("s%02X%04X%02X%02Xd", node, index, subindex, static_cast<unsigned>(data.size())) +
         pairs(data);
}
std::string abort_sdo(uint8_t node, uint16_t index, uint8_t subindex) {
  return format("O%02X%04X%02X", node, index, subindex);
}

std::string set_pdo_response(uint8_t node, uint16_t cob_id, uint8_t flag) {
  return format("N%02X%03X%X0000", node, cob_id, flag);
}
// One letter, seven characters of fields and eight of data make exactly 16, so the cut takes
// something only when a field outgrows its width.
std::string install_pdo(uint8_t node, uint16_t cob_id, uint8_t direction, uint8_t digit,
                        std::span<const uint8_t, 4> data) {
  // The library keeps the first 16 characters of this text.
  return (format("D%02X%03X%c%X", node, cob_id, direction_letter(direction), digit) + pairs(data))
      .substr(0, 16);
}
std::string remove_pdo(uint8_t node, uint16_t cob_id, uint8_t direction, uint8_t digit) {
  const std::string text = format("K%02X%03X%c", node, cob_id, direction_letter(direction));
  return digit == 0 ? text : text + format("%X", digit);
}
// The header is six characters, so two bytes 11 22 for COB-ID 0x205 with digit 1 give the ten of
// "p205121122".
std::string write_pdo(uint16_t cob_id, uint8_t digit, std::span<const uint8_t> data) {
  return (format("p%03X%X%X", cob_id, digit, static_cast<unsigned>(data.size())) + pairs(data))
      .substr(0, 6 + 2 * data.size());
}
std::string remote_pdo(uint16_t cob_id) {
  return format("P%03X", cob_id);
}
std::string pdo_tx_type(uint8_t node, uint16_t cob_id, uint8_t transmission_type) {
  return format("T%02X%03X%02X", node, cob_id, transmission_type);
}

std::string save_eeprom() {
  return "EW";
}
std::string load_eeprom() {
  return "ER";
}
// Setting and deleting differ only in the case of the second letter, here "Es" against "ES" and
// for PDOs "Ep" against "EP".
std::string set_sdo_polling(uint8_t node, uint16_t index, uint8_t subindex, uint16_t value,
                            uint8_t digit) {
  return format("Es%02X%04X%02X%04X%X", node, index, subindex, value, digit);
}
std::string del_sdo_polling(uint8_t node, uint16_t index, uint8_t subindex) {
  return format("ES%02X%04X%02X", node, index, subindex);
}
std::string set_pdo_polling(uint16_t cob_id, uint16_t value, uint8_t digit) {
  return format("Ep%03X%04X%X", cob_id, value, digit);
}
std::string del_pdo_polling(uint16_t cob_id) {
  return format("EP%03X", cob_id);
}
std::string get_sdo_polling_list(uint8_t node) {
  return format("Egs%02X", node);
}
std::string get_pdo_polling_list() {
  return "Egp";
}
std::string get_cob_id_list(uint8_t list) {
  return format("Egc%02X", list);
}

}  // namespace tarnix::tool::wire
