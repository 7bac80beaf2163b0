#include "results.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "tarnix.h"

namespace tarnix::tool {
namespace {

constexpr auto kResNames = std::to_array<std::pair<int, std::string_view>>({
    {RES_OK, "RES_OK"},
    {RES_OPEN_FAILED, "RES_OPEN_FAILED"},
    {RES_DATA_LENGTH, "RES_DATA_LENGTH"},
    {RES_NODE_ID, "RES_NODE_ID"},
    {RES_SDO_ABORT, "RES_SDO_ABORT"},
    {RES_PDO_ABORT, "RES_PDO_ABORT"},
    {RES_TIMEOUT, "RES_TIMEOUT"},
    {RES_PARAMETER, "RES_PARAMETER"},
    {RES_IO_ABORT, "RES_IO_ABORT"},
    {RES_EMCY_MESSAGE, "RES_EMCY_MESSAGE"},
    {RES_NO_MESSAGE, "RES_NO_MESSAGE"},
});

/// The module's error lines "R00" to "R08".
constexpr auto kModuleErrors = std::to_array<std::string_view>({
    "scan finished",
    "unknown command",
    "malformed command",
    "link not configured",
    "node not in node list",
    "node does not answer",
    "list full",
    "entry not found",
    "EEPROM error",
});

/// The module's event lines "<R01_nn" to "<R04_nn".
constexpr auto kModuleEvents = std::to_array<std::string_view>({
    "node guarding lost",
    "node boot-up",
    "node back",
    "SYNC overrun",
});

std::string module_text(int number, std::optional<std::string_view> name) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", number);
  std::string text = "module error " + std::string(digits);
  if (name) text += " " + std::string(*name);
  return text;
}

}  // namespace

std::optional<std::string_view> res_name(int code) {
  for (const auto &[value, name] : kResNames)
    if (value == code) return name;
  return std::nullopt;
}

std::optional<std::string_view> module_error_name(int number) {
  if (number < 0 || number >= static_cast<int>(kModuleErrors.size())) return std::nullopt;
  return kModuleErrors[static_cast<std::size_t>(number)];
}

std::optional<std::string_view> module_event_name(int number) {
  if (number < 1 || number > static_cast<int>(kModuleEvents.size())) return std::nullopt;
  return kModuleEvents[static_cast<std::size_t>(number - 1)];
}

ResultMeaning explain_result(int result, std::span<const int> library_codes) {
  ResultMeaning meaning;
  meaning.result = result;
  const bool library = result == RES_OK || std::find(library_codes.begin(), library_codes.end(),
                                                     result) != library_codes.end();
  if (library) meaning.res_name = res_name(result);
  meaning.module_name = module_error_name(result);
  meaning.module_error = result != RES_OK && (!meaning.res_name || meaning.module_name);
  if (!meaning.module_error) meaning.module_name.reset();
  const std::string number = " (" + std::to_string(result) + ")";
  if (meaning.res_name && meaning.module_error)
    meaning.text = std::string(*meaning.res_name) + number + ", or " +
                   module_text(result, meaning.module_name);
  else if (meaning.res_name)
    meaning.text = std::string(*meaning.res_name) + number;
  else
    meaning.text = module_text(result, meaning.module_name) + number;
  return meaning;
}

}  // namespace tarnix::tool
