// Device files of simulated nodes: "[NODE=]FILE" read into a dictionary the nodes share.
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim.h"
#include "tarnix_od.hpp"

namespace tarnix::sim {
namespace {

constexpr unsigned long kLastNode = 127;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// The number a NODE= prefix writes (decimal or 0x hex), if it is one; its range is not checked.
std::optional<unsigned long> node_number(std::string_view text) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const std::string_view digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  for (char c : digits)
    if (hex ? !is_hex(c) : (c < '0' || c > '9')) return std::nullopt;
  return std::strtoul(std::string(digits).c_str(), nullptr, hex ? 16 : 10);
}

bool refuse(std::string *error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

bool read_node_file(std::string_view argument, NodeFile &out, std::string *error,
                    std::vector<std::string> *warnings) {
  uint8_t node = 0;
  std::string_view path = argument;
  if (const auto equals = argument.find('='); equals != std::string_view::npos) {
    if (const auto id = node_number(argument.substr(0, equals))) {
      if (*id == 0 || *id > kLastNode)
        return refuse(error, "node " + std::string(argument.substr(0, equals)) + " in '" +
                                 std::string(argument) + "' is not 1 to 127");
      node = static_cast<uint8_t>(*id);
      path = argument.substr(equals + 1);
    }
  }
  if (path.empty()) return refuse(error, "no file in '" + std::string(argument) + "'");
  od::Diagnostics diagnostics;
  std::shared_ptr<const od::Dictionary> dictionary;
  try {
    dictionary = std::make_shared<const od::Dictionary>(od::Dictionary::load(path, diagnostics));
  } catch (const od::FileError &) {
    // No device file: the diagnostics say why; they are reported below.
  }
  std::string errors;
  for (const od::Diagnostic &d : diagnostics) {
    // A file that loads with something set aside builds its node: what was set aside is told
    // with the warnings.
    if ((d.severity == od::Diagnostic::warning || dictionary) && warnings)
      warnings->push_back(d.to_string());
    if (d.severity == od::Diagnostic::error) errors += (errors.empty() ? "" : "\n") + d.to_string();
  }
  if (!dictionary) return refuse(error, errors);
  out = NodeFile{node, std::string(path), std::move(dictionary)};
  return true;
}

bool check_node_files(const Options &options, std::string *error) {
  std::set<uint8_t> named;
  for (const NodeFile &f : options.node_files) {
    if (!f.dictionary) return refuse(error, "device file " + f.path + " was not read");
    if (!named.insert(f.node).second)
      return refuse(error, f.node == 0 ? "two device files for every node: " + f.path
                                       : "two device files for node " + std::to_string(f.node) +
                                             ": " + f.path);
  }
  return true;
}

}  // namespace tarnix::sim
