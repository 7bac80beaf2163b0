// What a call's result means for a person: a C result explained by the codes the call can
// return, and an error of the C++ interface as the C result it stands for. The names come from
// tarnix.hpp (tarnix::res_name, tarnix::module_error_name).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnix::tool {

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

/// The number the C call returned for an error of the C++ interface: the RES_ code, the
/// module's error number, 0 (RES_OK) for what the interface found wrong after the call
/// succeeded or for no error, and -1 for an error of another category (out of memory).
int c_result(const std::error_code &code);

}  // namespace tarnix::tool
