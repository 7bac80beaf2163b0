/*
 * Puts result numbers into words and maps C++ error codes back to those numbers. Small numbers can
 * be both a library code and a module error number, so the explanation depends on the codes the
 * particular call can return, and names both readings when it cannot tell them apart.
 */
#include "results.h"

#include <algorithm>
#include <cstdio>

#include "tarnix.hpp"

namespace tarnix::tool {
namespace {

// An empty name becomes no value, so that callers can test for a name directly.
std::optional<std::string_view> named(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return name;
}

std::string module_text(int number, std::optional<std::string_view> name) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", number);
  std::string text = "module error " + std::string(digits);
  if (name) text += " " + std::string(*name);
  return text;
}

}  // namespace

ResultMeaning explain_result(int result, std::span<const int> library_codes) {
  ResultMeaning meaning;
  meaning.result = result;
  const bool library = result == RES_OK || std::find(library_codes.begin(), library_codes.end(),
                                                     result) != library_codes.end();
  if (library) meaning.res_name = named(res_name(result));
  meaning.module_name = named(module_error_name(result));
  // A nonzero result counts as a module error if no library name fits, or if the module has a name
  // for it as well; both together make the ambiguous text.
  meaning.module_error = result != RES_OK && (!meaning.res_name || meaning.module_name);
  // Takes effect for RES_OK, where a name found for number 0 must not be shown.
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

int c_result(const std::error_code &code) {
  if (!code) return RES_OK;
  if (code.category() != category()) return -1;
  // Module errors are stored shifted up by kModuleErrorBase, so base + 4 gives 4 again. Values
  // from the base up that are no module error arise after a successful call and map to RES_OK.
  if (is_module_error(code)) return code.value() - kModuleErrorBase;
  return code.value() < kModuleErrorBase ? code.value() : RES_OK;
}

}  // namespace tarnix::tool
