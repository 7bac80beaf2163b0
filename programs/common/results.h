// Names for the numbers a call returns: the library's RES_ codes, the module's error numbers
// (which share their range) and the module's event numbers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnix::tool {

/// "RES_TIMEOUT" for 21; nothing for a number that is no RES_ code.
std::optional<std::string_view> res_name(int code);

/// The module's name for an error line's number (00 scan finished ... 08 EEPROM error).
std::optional<std::string_view> module_error_name(int number);

/// The module's name for an event line's number (0x01 node guarding lost ... 0x04 SYNC overrun).
std::optional<std::string_view> module_event_name(int number);

/// What a result means for a call that can return library_codes besides a module error number.
struct ResultMeaning {
  int result = 0;
  std::optional<std::string_view> res_name;     ///< when it is one of the call's RES_ codes
  bool module_error = false;                    ///< when it may be a module error number
  std::optional<std::string_view> module_name;  ///< the module's name for that number
  /// "RES_TIMEOUT (21)", "module error 04 node not in node list (4)", or both when ambiguous:
  /// "RES_DATA_LENGTH (3), or module error 03 link not configured".
  std::string text;
};

ResultMeaning explain_result(int result, std::span<const int> library_codes);

}  // namespace tarnix::tool
