// The command text the library sends for each call, built from the documented command formats,
// so that the demo can show what went on the wire next to each call.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarnix::tool::wire {

std::string configure(uint8_t bitrate_index);
std::string shutdown();
std::string add_node(uint8_t node);
std::string remove_node(uint8_t node);
std::string change_state(uint8_t node, uint8_t nmt_command);
// Reads the state with the same letter that change_state uses, so the node must be the only field.
std::string get_state(uint8_t node);
std::string guarding(uint8_t node, uint16_t guard_time, uint8_t life_time_factor);
// Without with_period the period is ignored and left out of the text; with it, period 0 is still
// written: "Y0800000" against "Y080".
std::string send_sync(uint16_t cob_id, bool with_period, uint16_t period);
std::string scan();
std::string read_sdo(uint8_t node, uint16_t index, uint8_t subindex);
// The length field has two hex digits, which hold up to 255 bytes.
std::string write_sdo(uint8_t node, uint16_t index, uint8_t subindex,
                      std::span<const uint8_t> data);
std::string abort_sdo(uint8_t node, uint16_t index, uint8_t subindex);
std::string set_pdo_response(uint8_t node, uint16_t cob_id, uint8_t flag);
// Always takes four data bytes, whatever digit says. Direction 0 is written as r and any other
// value as t.
std::string install_pdo(uint8_t node, uint16_t cob_id, uint8_t direction, uint8_t digit,
                        std::span<const uint8_t, 4> data);
// Digit 0 leaves the last field out: "K05185t" rather than "K05185t1" for direction 1.
std::string remove_pdo(uint8_t node, uint16_t cob_id, uint8_t direction, uint8_t digit);
// The byte count is a single hex digit, so data must stay within 15 bytes for the fields to line
// up.
std::string write_pdo(uint16_t cob_id, uint8_t digit, std::span<const uint8_t> data);
std::string remote_pdo(uint16_t cob_id);
std::string pdo_tx_type(uint8_t node, uint16_t cob_id, uint8_t transmission_type);
std::string save_eeprom();
std::string load_eeprom();
std::string set_sdo_polling(uint8_t node, uint16_t index, uint8_t subindex, uint16_t value,
                            uint8_t digit);
std::string del_sdo_polling(uint8_t node, uint16_t index, uint8_t subindex);
std::string set_pdo_polling(uint16_t cob_id, uint16_t value, uint8_t digit);
std::string del_pdo_polling(uint16_t cob_id);
std::string get_sdo_polling_list(uint8_t node);
std::string get_pdo_polling_list();
std::string get_cob_id_list(uint8_t list);

}  // namespace tarnix::tool::wire
