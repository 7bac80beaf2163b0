// The tool's command grammar: the table of commands (programs/cli/commands.cpp), each with its
// words, usage, help text, argument parser and handler; a command line parsed and checked
// completely before anything is sent, and the help texts made from the same table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dictionaries.h"
#include "format.h"
#include "values.h"

namespace tarnix::tool {

class Session;

enum class Op {
  version,
  configure,
  shutdown,
  node_add,
  node_remove,
  nmt,
  state,
  guard,
  sync,
  scan,
  sdo_read,
  sdo_write,
  sdo_abort,
  pdo_response,
  pdo_install,
  pdo_remove,
  pdo_write,
  pdo_remote,
  pdo_txtype,
  event,
  events,
  di,
  do_,
  ai,
  ao,
  syncid,
  emcyid,
  poll_sdo_add,
  poll_sdo_del,
  poll_sdo_list,
  poll_pdo_add,
  poll_pdo_del,
  poll_pdo_list,
  cobids,
  eeprom_save,
  eeprom_load,
  sim_fault,
  sim_unplug,
  sim_plug,
  sim_di,
  od_show,
  od_check,
  dcf_apply,
  dcf_save,
  help,
  shell,
  demo,
  gateway,
  web,
};

struct CommandInfo;

/// One parsed command: every argument checked and narrowed to the width the call takes.
struct Request {
  Op op = Op::help;
  const CommandInfo *info = nullptr;
  uint8_t node = 0;
  uint16_t index = 0;
  uint8_t subindex = 0;
  uint16_t cob_id = 0;
  uint8_t channel = 0;
  uint8_t byte = 0;    ///< NMT command, life time factor, flag, direction, type, list, DO value
  uint16_t word = 0;   ///< guard time, SYNC period, polling value, AO value (its bits)
  uint8_t digit = 0;   ///< the one-digit value of the PDO and polling commands
  bool given = false;  ///< an optional argument was given (sync's PERIOD, configure's INDEX)
  std::vector<uint8_t> data{};  ///< SDO download bytes, PDO data
  ValueType type = ValueType::automatic;
  uint32_t count = 0;   ///< events: stop after this many (0: no limit)
  double seconds = 0;   ///< events: stop after this long; sync, guard, pdo install: hold the link
                        ///< this long (0: no limit)
  std::string topic{};  ///< help: the family or command asked about
  /// The object named, from the node's device file: its type, access and limits rule the
  /// value (none when the node has no file, or a --type or TYPE was given).
  const od::Entry *entry = nullptr;
  std::string path{};  ///< od, dcf: the file
  /// dcf apply: the DCF; dcf save: the node's dictionary (--eds EDS, or the node's file).
  std::shared_ptr<const od::Dictionary> dictionary{};
  /// What the file's errors say was set aside when it was read: dcf apply, its ParameterValues;
  /// dcf save --eds, everything.
  std::vector<std::string> set_aside{};
  bool force = false;       ///< dcf apply: no identity check
  bool dry_run = false;     ///< dcf apply: list the writes, send nothing
  bool json_lines = false;  ///< od show: one JSON object a line
};

/// What a command needs before its handler runs.
enum class Needs {
  nothing,  ///< no module at all (version)
  module,   ///< the module, real or simulated, but no link yet (configure, sim)
  link,     ///< a link, made with the session's bit-rate index unless one is held
  program,  ///< the tool runs it itself (help, shell, demo, gateway, web)
};

struct CommandInfo {
  Op op;
  std::string_view family;
  std::string_view words;  ///< "sdo read"
  std::string_view args;   ///< "NODE INDEX SUB [--type TYPE]"
  std::string_view summary;
  /// The call it makes, the request's fields in capitals: "Tarnix_ReadSDO(NODE, INDEX, SUB)".
  std::string_view call;
  std::string_view options;  ///< the --options it takes: "type", "count seconds"
  void (*parse)(class ArgReader &args, Request &request);
  Needs needs;
  /// Runs the command and says what it gave; throws tarnix::Error (or CommandFailed) when it
  /// failed, so that nothing is said of success then.
  Shown (*run)(const Request &request, Session &session);

  std::string usage() const;
};

/// What a handler throws when its command failed with more to say than a failed call's error,
/// or without any call failing: the code (none when no call failed), the tool's sentence, and
/// the members a JSON line adds.
struct CommandFailed {
  std::error_code code;
  std::string problem;
  Json json = Json::object();
};

/// A family of commands in the help: its name, title and notes.
struct Family {
  std::string_view name;
  std::string_view title;
  std::string_view notes;
};

/// Every command, in the order of the help, and the families they belong to.
std::span<const CommandInfo> commands();
std::span<const Family> families();

/// Parses a command and its arguments (the words after the global options); throws UsageError
/// with a message naming the command and its usage. Objects are named in the device files.
Request parse_request(std::span<const std::string> words, const DeviceFiles *files = nullptr);

/// The overview that --help prints, and the help of one family or command ("gateway" is the
/// gateway's own help).
std::string help_overview();
std::string help_topic(std::string_view topic);

/// "Tarnix_ReadSDO(5, 0x1018, 1)": the command's call with the request's values.
std::string call_text(const Request &request);

/// Splits one line of the shell into words: blanks separate, "..." and '...' quote, a
/// backslash escapes the next character, # starts a comment.
std::vector<std::string> split_words(std::string_view line);

/// Reads the arguments of one command: positionals in order, --options by name.
class ArgReader {
 public:
  /// --json, --force and --dry-run take no value; every other option takes one.
  ArgReader(const CommandInfo &info, std::span<const std::string> args,
            const DeviceFiles *files = nullptr);

  std::string_view next(std::string_view name);
  /// The next positional without taking it; throws UsageError naming it when there is none.
  std::string_view peek(std::string_view name) const;
  /// The positional `ahead` places after the next one (0 is the next), nullptr past the last.
  const std::string *positional(std::size_t ahead) const;
  /// Whether a flag (an option without a value) was given.
  bool flag(std::string_view name) const { return option(name) != nullptr; }
  /// The device files objects are named in; nullptr when none were given.
  const DeviceFiles *files() const { return files_; }
  bool more() const { return position_ < positionals_.size(); }
  const std::string *option(std::string_view name) const;
  void done() const;

  uint8_t node();
  uint16_t index();
  uint8_t subindex();
  uint16_t cob_id();
  uint8_t channel();
  uint8_t digit();
  uint32_t number(std::string_view name, uint32_t max);

 private:
  std::vector<std::string> positionals_;
  std::vector<std::pair<std::string, std::string>> options_;
  std::size_t position_ = 0;
  const DeviceFiles *files_;
};

}  // namespace tarnix::tool
