// CANopen meanings a person reads at a glance that tarnix.hpp does not hold: emergency error
// codes as CiA 301 names them, the error register's bits, NMT states and the tool's names of
// the NMT commands. The SDO abort codes' meanings are tarnix::abort_code_meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::tool {

/// The CiA 301 meaning of an emergency error code: the exact code where the table names it,
/// else its class (0x81xx communication, 0x23xx current on the output side, ...).
std::string_view emcy_code_meaning(uint16_t code);

/// The bits of the error register (object 0x1001): "generic, communication"; "none" for 0.
std::string error_register_bits(uint8_t value);

/// The NMT state a node reports (bit 7 cleared): boot-up, stopped, operational,
/// pre-operational; "unknown state" for others.
std::string_view nmt_state_name(uint8_t state);

/// NMT command specifiers by name: start 1, stop 2, preop 128, reset 129, resetcomm 130.
std::optional<uint8_t> nmt_command(std::string_view name);
std::string_view nmt_command_name(uint8_t command);
/// The accepted names, for a usage message.
std::string_view nmt_command_names();

}  // namespace tarnix::tool
