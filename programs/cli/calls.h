// A parsed command as the call it makes and the command text that call sends, as the demo and
// --json show them beside the result.
#pragma once

#include <string>

#include "grammar.h"

namespace tarnix::tool {

/// "Tarnix_ReadSDO(5, 0x1018, 1)".
std::string call_text(const Request &request);

/// The command text(s) the call sends, from the documented formats: "S05101801"; the helpers
/// that make several SDO calls give each text, separated by blanks. Empty when nothing is sent.
std::string wire_text(const Request &request);

}  // namespace tarnix::tool
