/*
 * Links device files to the tool: it loads them and picks one per node, finds entries, converts
 * between typed text, bytes and JSON, and writes files. Errors in what the user gave come out as
 * UsageError, while the file-writing functions return a problem text, with nullopt for success.
 * encode_entry_text makes the bytes of a write, and format_entry_download decodes such bytes again
 * to show them.
 */
#include "dictionaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "numbers.h"
#include "values.h"

namespace tarnix::tool {
namespace {

std::string access_text(od::Access access) {
  switch (access) {
    case od::Access::ro:
      return "read-only (ro)";
    case od::Access::const_:
      return "constant (const)";
    case od::Access::wo:
      return "write-only (wo)";
    default:
      return std::string(od::access_name(access));
  }
}

std::string where(uint8_t node, const od::Entry &entry) {
  return "node " + std::to_string(node) + "  " + entry_name(entry.index, entry.subindex) + "  " +
         entry_label(entry);
}

}  // namespace

// The new file is tried together with those already held, and files changes only after that check
// passes, so a refused argument leaves the earlier set as it was.
void DeviceFiles::add(std::string_view argument, std::vector<std::string> *warnings) {
  sim::NodeFile file;
  std::string error;
  if (!sim::read_node_file(argument, file, &error, warnings))
    throw UsageError("--eds " + std::string(argument) + ": " + error);
  sim::Options options;
  options.node_files = files;
  options.node_files.push_back(file);
  if (!sim::check_node_files(options, &error)) throw UsageError("--eds: " + error);
  files.push_back(std::move(file));
}

// A file given for the node itself wins over a node 0 file, which serves every node, whatever
// their order. With files for 0 and 5, node 5 gets its own and node 7 the general one; without a
// match the result is null.
std::shared_ptr<const od::Dictionary> DeviceFiles::dictionary(uint8_t node) const {
  std::shared_ptr<const od::Dictionary> every;
  for (const sim::NodeFile &file : files) {
    if (file.node == node && node != 0) return file.dictionary;
    if (file.node == 0) every = file.dictionary;
  }
  return every;
}

// Only a file that cannot be loaded at all throws. Diagnostics of error severity in a file that
// did load go to set_aside, if the caller passed one, and milder ones are dropped.
std::shared_ptr<const od::Dictionary> load_device_file(const std::string &path,
                                                       std::vector<std::string> *set_aside) {
  od::Diagnostics diagnostics;
  std::shared_ptr<const od::Dictionary> dictionary;
  try {
    dictionary = std::make_shared<const od::Dictionary>(od::Dictionary::load(path, diagnostics));
  } catch (const od::FileError &error) {
    throw UsageError(error.what());  // the diagnostic that says why it is no device file
  }
  if (set_aside != nullptr)
    for (const od::Diagnostic &d : diagnostics)
      if (d.severity == od::Diagnostic::error) set_aside->push_back(d.to_string());
  return dictionary;
}

namespace {

std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

std::string reason(const std::string &path, int error) {
  return path + ": " + std::strerror(error);
}

}  // namespace

// A path that does not exist is no problem, since writing creates it. A missing parent directory
// also gives ENOENT and passes here; the open in write_regular_file then reports it.
std::optional<std::string> target_problem(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return errno == ENOENT ? std::nullopt : std::optional(reason(path, errno));
  if (S_ISDIR(info.st_mode)) return reason(path, EISDIR);
  if (!S_ISREG(info.st_mode)) return path + ": " + kind_of(info.st_mode) + ", not a regular file";
  return std::nullopt;
}

std::optional<std::string> write_regular_file(const std::string &path, std::string_view text) {
  // Checking before the open avoids opening a device or FIFO at all, which can itself have
  // effects.
  if (auto problem = target_problem(path)) return problem;
  // O_NONBLOCK: a FIFO without a reader fails at once rather than holding the writer.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return reason(path, errno);
  struct stat info {};
  std::optional<std::string> problem;
  // The path may have come to name something else since the first check, so the open descriptor is
  // checked again. Truncation waits for this result, which is why the open has no O_TRUNC.
  if (::fstat(fd, &info) != 0)
    problem = reason(path, errno);
  else if (!S_ISREG(info.st_mode))
    problem = path + ": " + kind_of(info.st_mode) + ", not a regular file";
  else if (::ftruncate(fd, 0) != 0)
    problem = reason(path, errno);
  // One write may take only part of the text, so the loop drops what was written and goes on; a
  // call interrupted by a signal is repeated. The file is written in place, so after an error it
  // can hold just the beginning.
  while (!problem && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = reason(path, errno);
    if (n > 0) text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The descriptor is closed on every path, but a close error is reported only when nothing failed
  // earlier, so the first cause is kept.
  if (::close(fd) != 0 && !problem) problem = reason(path, errno);
  return problem;
}

// Decides whether a word is an object index or an entry's name. A number followed by another
// number is an index and sub-index. A number alone is an index unless the dictionary has an entry
// of that name; without a dictionary it is always an index.
bool names_index(std::string_view word, const std::string_view *next,
                 const od::Dictionary *dictionary) {
  if (!is_number(word)) return false;
  if (next != nullptr && is_number(*next)) return true;
  return dictionary == nullptr || dictionary->find_all(word).empty();
}

// The reference points into the dictionary, so the caller must keep that alive while using the
// entry.
const od::Entry &find_entry(const od::Dictionary &dictionary, std::string_view name) {
  try {
    return dictionary.at(name);
  } catch (const od::LookupError &error) {
    throw UsageError(error.what());
  }
}

// These object types are labelled by the entry's name alone; for the rest the object's name comes
// first, as "object.entry", because a sub-entry's name says little by itself.
std::string entry_label(const od::Entry &entry) {
  if (entry.object_type == od::ObjectType::var || entry.object_type == od::ObjectType::domain ||
      entry.object_type == od::ObjectType::deftype)
    return entry.name;
  return entry.object_name + "." + entry.name;
}

std::vector<uint8_t> encode_entry_text(const od::Entry &entry, std::string_view text,
                                       uint8_t node) {
  // Access is checked before the text is parsed, so a read-only entry is refused for that reason
  // even when the value is bad too.
  if (!od::writable(entry.access))
    throw UsageError(entry.describe() + " is " + access_text(entry.access) +
                     ": it cannot be written");
  std::vector<uint8_t> bytes;
  // Covers both steps, parsing the text and encoding the value, so either one's ValueError becomes
  // a usage error.
  try {
    bytes = entry.encode(od::parse_value(entry, text, node));
  } catch (const od::ValueError &error) {
    throw UsageError(error.what());
  }
  if (bytes.size() > kDownloadLimit)
    throw UsageError(entry.describe() + ": " + std::to_string(bytes.size()) +
                     " bytes, one write carries at most " + std::to_string(kDownloadLimit));
  return bytes;
}

std::string entry_value_text(const od::Entry &entry, const od::Value &value) {
  std::string text = od::format_value(entry, value);
  // Integers held as uint64_t also get their decimal value in parentheses; other types held that
  // way do not. Strings are quoted, which makes empty ones and trailing spaces visible.
  if (const auto *number = std::get_if<uint64_t>(&value)) {
    if (od::is_integer(entry.type)) text += " (" + std::to_string(*number) + ")";
  } else if (std::holds_alternative<std::string>(value)) {
    text = "\"" + text + "\"";
  }
  return text;
}

// Integers beyond 2^53 become strings so that no digit is lost: 9007199254740992 stays a number,
// 9007199254740993 is quoted.
Json entry_value_json(const od::Value &value) {
  // The largest magnitude a JSON number keeps exactly in a reader that holds numbers as doubles.
  constexpr uint64_t kExact = uint64_t{1} << 53;
  return std::visit(
      [](const auto &v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
          return hex_bytes(v, "");
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          return v > kExact ? Json(std::to_string(v)) : Json(v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          // Negating in unsigned arithmetic gives the right magnitude even for the smallest
          // int64_t, whose negation would overflow as a signed value.
          const uint64_t magnitude =
              v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
          return magnitude > kExact ? Json(std::to_string(v)) : Json(v);
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no form for infinity or NaN.
          return std::isfinite(v) ? Json(v) : Json(nullptr);
        } else {
          return v;
        }
      },
      value);
}

// Null stands both for a value the file does not give and for one that does not parse; entry_json
// adds the raw text so that a reader can tell them apart.
Json file_value_json(const od::Entry &entry, const std::optional<std::string> &text, uint8_t node) {
  if (!text) return nullptr;
  try {  // node 0: a $NODEID form stays unresolved, and the reader says so

    return entry_value_json(od::parse_value(entry, *text, node));
  } catch (const od::ValueError &) {
    return nullptr;
  }
}

Shown format_entry_upload(uint8_t node, const od::Entry &entry, std::span<const uint8_t> bytes) {
  const od::Value value = entry.decode(bytes);
  Shown shown;
  shown.text =
      where(node, entry) + "  " + od::type_name(entry.type) + " " + entry_value_text(entry, value);
  // Carries the value in three forms: typed for programs, formatted as a person reads it, and the
  // raw bytes as received.
  shown.json = {{"node", node},
                {"index", entry.index},
                {"subindex", entry.subindex},
                {"name", entry_label(entry)},
                {"type", od::type_name(entry.type)},
                {"value", entry_value_json(value)},
                {"text", od::format_value(entry, value)},
                {"bytes", hex_bytes(bytes, "")}};
  return shown;
}

Shown format_entry_download(uint8_t node, const od::Entry &entry,
                            std::span<const uint8_t> written) {
  // Decoding the bytes shows the value as it was encoded, not as it was typed.
  const od::Value value = entry.decode(written);
  Shown shown;
  shown.text = where(node, entry) + "  written " + entry_value_text(entry, value) + ": " +
               (written.empty() ? "(no bytes)" : hex_bytes(written));
  shown.json = {{"node", node},
                {"index", entry.index},
                {"subindex", entry.subindex},
                {"name", entry_label(entry)},
                {"type", od::type_name(entry.type)},
                {"value", entry_value_json(value)},
                {"bytes", hex_bytes(written, "")}};
  return shown;
}

std::string entry_line(const od::Entry &entry) {
  std::string line = entry_name(entry.index, entry.subindex) + "  " + entry_label(entry) + "  " +
                     od::type_name(entry.type) + "  " + std::string(od::access_name(entry.access));
  if (entry.default_value) line += "  default " + *entry.default_value;
  // One limit is enough to print the pair; the absent one shows as "-".
  if (entry.low_limit || entry.high_limit)
    line += "  limits " + entry.low_limit.value_or("-") + " to " + entry.high_limit.value_or("-");
  if (entry.pdo_mapping) line += "  PDO";
  if (entry.parameter_value) line += "  value " + *entry.parameter_value;
  return line;
}

Json entry_json(const od::Entry &entry, uint8_t node) {
  const auto text = [](const std::optional<std::string> &value) -> Json {
    return value ? Json(*value) : Json(nullptr);
  };
  Json line = {{"index", entry.index},
               {"subindex", entry.subindex},
               {"object", entry.object_name},
               {"name", entry.name},
               {"object_type", od::object_type_name(entry.object_type)},
               {"type", od::type_name(entry.type)},
               {"access", od::access_name(entry.access)},
               {"default", file_value_json(entry, entry.default_value, node)},
               {"default_text", text(entry.default_value)},
               {"low_limit", file_value_json(entry, entry.low_limit, node)},
               {"low_limit_text", text(entry.low_limit)},
               {"high_limit", file_value_json(entry, entry.high_limit, node)},
               {"high_limit_text", text(entry.high_limit)},
               {"pdo_mapping", entry.pdo_mapping},
               {"line", entry.line}};
  // These two keys exist only when the file sets a value, unlike the default and the limits, which
  // are present as null when absent.
  if (entry.parameter_value) {
    line["value"] = file_value_json(entry, entry.parameter_value, node);
    line["value_text"] = *entry.parameter_value;
  }
  return line;
}

}  // namespace tarnix::tool
