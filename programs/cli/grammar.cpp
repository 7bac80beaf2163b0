/*
 * Turns words into checked requests, and the command table into help texts. parse_request finds
 * the table entry whose words begin the line, wraps the remaining words in an ArgReader and lets
 * the entry's own parse function fill the Request; no handler is run here. call_text goes the
 * other way and writes a request as the C call it stands for. Lookup, usage lines, error hints and
 * help all read commands() and families(), so a new table entry reaches them without changes here.
 * Bad input is reported by throwing UsageError.
 */
#include "grammar.h"

#include <algorithm>
#include <optional>

#include "gateway_server.h"
#include "numbers.h"

namespace tarnix::tool {
namespace {

std::string command_line(const CommandInfo &info) {
  std::string line = "  " + info.usage();
  if (!info.call.empty() && info.call.starts_with("Tarnix_")) {
    // The bracketed function name starts at column 56, or two blanks after a longer usage: a line
    // of 40 characters grows to 56, one of 60 to 62. Taking the larger value means resize never
    // cuts the usage.
    line.resize(std::max<std::size_t>(line.size() + 2, 56), ' ');
    line += "[" + std::string(info.call.substr(0, info.call.find('('))) + "]";
  }
  return line + "\n      " + std::string(info.summary) + "\n";
}

std::string family_help(const Family &family) {
  std::string text = std::string(family.title) + ":\n";
  for (const CommandInfo &info : commands())
    if (info.family == family.name) text += command_line(info);
  return text + "\n" + std::string(family.notes) + "\n";
}

/// The words of a command: "poll sdo add" gives three.
std::vector<std::string_view> words_of(std::string_view words) {
  // The views point into the text passed in, which must outlive the list. Exactly one blank
  // separates words; two in a row would give an empty word. An empty text gives an empty list, so
  // a command with no options accepts none.
  std::vector<std::string_view> list;
  while (!words.empty()) {
    const std::size_t blank = words.find(' ');
    list.push_back(words.substr(0, blank));
    words = blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
  }
  return list;
}

/// The command whose words the line starts with, the longest if several do.
const CommandInfo *find_command(std::span<const std::string> line, std::size_t *taken) {
  const CommandInfo *best = nullptr;
  *taken = 0;
  for (const CommandInfo &info : commands()) {
    const auto words = words_of(info.words);
    // The length check comes first because std::equal would otherwise read past the end of a short
    // line. Skipping entries no longer than the best so far makes the longest match win, and the
    // earlier entry on a tie.
    if (words.size() > line.size() || words.size() <= *taken) continue;
    if (std::equal(words.begin(), words.end(), line.begin())) {
      best = &info;
      *taken = words.size();
    }
  }
  return best;
}

// Needs at least one word in the line. If other commands share the first word, the message lists
// how they continue; otherwise it points to the general help.
[[noreturn]] void unknown_command(std::span<const std::string> line) {
  std::string known;
  for (const CommandInfo &info : commands()) {
    const auto words = words_of(info.words);
    if (words.size() < 2 || words[0] != line[0]) continue;
    if (!known.empty()) known += ", ";
    // Drops the first word and its blank, so "poll sdo add" is listed as "sdo add" after "poll
    // takes:".
    known += std::string(info.words.substr(words[0].size() + 1));
  }
  std::string asked = line[0];
  // The second word is quoted only when the first one does begin some command; otherwise the first
  // word alone is the mistake.
  if (line.size() > 1 && !known.empty()) asked += " " + line[1];
  if (!known.empty())
    throw UsageError("unknown command '" + asked + "' (" + line[0] + " takes: " + known + ")");
  throw UsageError("unknown command '" + asked + "' (tarnix --help lists the commands)");
}

/// "sdo --help", "sdo read --help": the help of what the words before --help name.
Request help_request(std::span<const std::string> words) {
  Request request;
  request.op = Op::help;
  // The iterator is dereferenced unchecked, so the table must keep an entry with Op::help.
  request.info = &*std::find_if(commands().begin(), commands().end(),
                                [](const CommandInfo &info) { return info.op == Op::help; });
  std::size_t taken = 0;
  // A command match ignores what follows it, so "sdo read 5 --help" asks about "sdo read". Failing
  // that, the first word may name a family.
  if (const CommandInfo *info = find_command(words, &taken)) {
    request.topic = info->words;
    return request;
  }
  for (const Family &family : families())
    if (!words.empty() && family.name == words[0]) request.topic = words[0];
  if (!request.topic.empty()) return request;
  // Unknown words are kept as the topic, and help_topic rejects them later with a list of
  // families. No words leave the topic empty, which selects the overview.
  for (const std::string &word : words)
    request.topic += (request.topic.empty() ? "" : " ") + word;
  return request;
}

/// A request field as the C call takes it, by its name in a call template.
std::optional<std::string> call_argument(std::string_view name, const Request &r) {
  const auto bytes = [](std::span<const uint8_t> data) { return "{" + hex_bytes(data) + "}"; };
  if (name == "NODE") return std::to_string(r.node);
  if (name == "INDEX") return hex(r.index, 4);
  if (name == "SUB") return std::to_string(r.subindex);
  if (name == "COBID") return hex(r.cob_id, 3);
  if (name == "CHANNEL") return std::to_string(r.channel);
  // Several names read the same field and differ only in form: BYTE and OUTPUT both show byte,
  // while WORD, CODE and SIGNED all show word. The template's choice of name decides between
  // decimal, hex and signed.
  if (name == "BYTE") return std::to_string(r.byte);
  if (name == "OUTPUT") return hex(r.byte, 2);
  if (name == "WORD") return std::to_string(r.word);
  if (name == "CODE") return hex(r.word, 4);
  // The word holds the value's bits, so an output of -1000 is stored as 0xFC18, or 64536; the cast
  // brings the sign back.
  if (name == "SIGNED") return std::to_string(static_cast<int16_t>(r.word));
  if (name == "DIGIT") return std::to_string(r.digit);
  if (name == "GIVEN") return r.given ? "1" : "0";
  if (name == "LENGTH") return std::to_string(r.data.size());
  if (name == "DATA") return bytes(r.data);
  if (name == "FILE") return r.path;
  // No value tells call_text that the word is not a field, and it copies the word unchanged.
  return std::nullopt;
}

}  // namespace

// Cuts the template at brackets, commas and blanks, replaces the pieces that name a field and
// keeps the separators. For "Tarnix_ReadSDO(NODE, INDEX, SUB)" the function name is copied and
// NODE becomes, say, 5. Between a comma and the blank after it lies an empty piece, which adds
// nothing. A request without info gives an empty text.
std::string call_text(const Request &request) {
  const std::string_view call = request.info != nullptr ? request.info->call : "";
  std::string text;
  std::size_t at = 0;
  while (at < call.size()) {
    const std::size_t end = call.find_first_of("(), ", at);
    const std::size_t stop = end == std::string_view::npos ? call.size() : end;
    const std::string_view word = call.substr(at, stop - at);
    const std::optional<std::string> argument = call_argument(word, request);
    text += argument ? *argument : std::string(word);
    if (stop < call.size()) text += call[stop];
    at = stop + 1;
  }
  return text;
}

Request parse_request(std::span<const std::string> words, const DeviceFiles *files) {
  if (words.empty()) throw UsageError("no command given (tarnix --help lists the commands)");
  // Help is looked for before anything is checked, so it also works after missing or wrong
  // arguments. Only the words in front of the flag choose the topic.
  const auto help = std::find_if(words.begin(), words.end(), [](const std::string &word) {
    return word == "--help" || word == "-h";
  });
  if (help != words.end())
    return help_request(words.first(static_cast<std::size_t>(help - words.begin())));
  std::size_t taken = 0;
  const CommandInfo *info = find_command(words, &taken);
  // unknown_command never returns, so info is valid from here on.
  if (info == nullptr) unknown_command(words);
  Request request;
  request.op = info->op;
  request.info = info;
  // ArgReader and the parse functions report only what is wrong; the command's name and usage are
  // added here, once for all of them.
  try {
    ArgReader args(*info, words.subspan(taken), files);
    info->parse(args, request);
  } catch (const UsageError &error) {
    throw UsageError(std::string(info->words) + ": " + error.what() + "\nusage: " + info->usage());
  }
  return request;
}

std::string help_overview() {
  std::string text =
      "usage: tarnix [--port DEVICE] [--bitrate INDEX] [--eds [NODE=]FILE]... [--json] COMMAND "
      "ARGS...\n"
      "\n"
      "Drives a CANopen master module through the tarnix library. Without --port and without\n"
      "TARNIX_COM0 it starts a simulated module in-process (nodes 2 and 5) and says so on stderr.\n"
      "\n"
      "  --port DEVICE    the module's serial device (sets TARNIX_COM0), e.g. /dev/ttyUSB0\n"
      "  --bitrate INDEX  CAN bit-rate index 0 to 7 that the link is configured with; a module\n"
      "                   named by --port or TARNIX_COM0 needs it (or TARNIX_BITRATE), only the\n"
      "                   simulated module has a default (0)\n"
      "  --eds [NODE=]FILE  the EDS or DCF of node NODE (of every node without NODE=): its\n"
      "                   objects are named by name, their values typed by the file, and the\n"
      "                   simulated module builds the node from it; may be given again\n"
      "  --json           one JSON object a line (results and events) instead of text\n"
      "  --help           this text; tarnix help FAMILY shows a family's commands\n"
      "  --version        the program's version\n"
      "\n";
  for (const Family &family : families()) {
    std::string line = "  " + std::string(family.name);
    // The name column is ten wide including two leading blanks; resize would cut a family name
    // longer than eight letters.
    line.resize(10, ' ');
    for (const CommandInfo &info : commands()) {
      if (info.family != family.name) continue;
      const std::string item = std::string(info.words) + ",";
      // Wraps before the item that would take the line past 92, not counting a joining blank: 80
      // characters plus an item of 13 make 93, so the item starts a new line under the first one.
      if (line.size() + item.size() > 92) {
        text += line + "\n";
        line = std::string(10, ' ');
      }
      line += line.back() == ' ' ? item : " " + item;
    }
    // Removes the comma after the family's last command.
    line.pop_back();
    text += line + "\n";
  }
  return text +
         "\nNumbers are decimal or 0x hex. Exit status: 0 on success, 1 when the command failed\n"
         "(the reason on stderr) or standard output could not be written, 2 on a usage error\n"
         "(nothing is sent). tarnix help FAMILY or COMMAND, or COMMAND --help, shows more.\n";
}

std::string help_topic(std::string_view topic) {
  if (topic.empty()) return help_overview();
  // Answered before the tables are searched, so the gateway's own help wins over any entry of that
  // name.
  if (topic == "gateway") return gateway_help();
  for (const Family &family : families())
    if (family.name == topic) return family_help(family);
  // A command has no page of its own: its topic shows the help of its whole family.
  for (const CommandInfo &info : commands())
    if (info.words == topic)
      for (const Family &family : families())
        if (family.name == info.family) return family_help(family);
  std::string names;
  for (const Family &family : families())
    names += (names.empty() ? "" : " ") + std::string(family.name);
  throw UsageError("help: no family or command '" + std::string(topic) + "' (families: " + names +
                   ")");
}

// Goes through the line once, with quote holding the open quote character, or 0 outside quotes.
// The order of the branches sets the rules: the closing quote is tested first, and single quotes
// come before the backslash, which is therefore literal inside them.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t k = 0; k < line.size(); ++k) {
    const char c = line[k];
    if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == '\'') {
      word += c;
    } else if (c == '\\' && k + 1 < line.size()) {
      // Takes the next character as it is, so an escaped double quote does not close a quoted
      // part. A backslash at the very end has nothing to escape and is kept as text.
      word += line[++k];
      in_word = true;
    } else if (quote == '"') {
      word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      // Marks a word even before any character arrives, so a pair of quotes with nothing between
      // them yields an empty word instead of vanishing.
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      // A # counts as a comment only where a word would start: "a#b" stays one word, while "a #b"
      // ends after "a".
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) throw UsageError("unterminated quote");
  if (in_word) words.push_back(word);
  return words;
}

// Sorts the arguments into positionals and options in one pass, checking each option against those
// the command allows. Options may stand anywhere among the positionals.
ArgReader::ArgReader(const CommandInfo &info, std::span<const std::string> args,
                     const DeviceFiles *files)
    : files_(files) {
  static constexpr std::string_view kFlags[] = {"json", "force", "dry-run"};
  const auto allowed = words_of(info.options);
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string &arg = args[k];
    // Only "--" with at least one more character is an option, so a negative value such as -1000
    // remains a positional.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      positionals_.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      throw UsageError("unknown option '" + arg + "'");
    if (option(name) != nullptr) throw UsageError("option '" + arg + "' given twice");
    if (std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags)) {
      // A flag is stored with an empty value, so option() returns a non-null pointer for it, which
      // is all flag() tests.
      options_.emplace_back(name, "");
      continue;
    }
    if (k + 1 >= args.size()) throw UsageError("option '" + arg + "' needs a value");
    // The next word is taken as the value whatever it looks like, and the index moves on so that
    // it is not read again as an argument.
    options_.emplace_back(name, args[++k]);
  }
}

// The view points into positionals_, so it is valid only while this reader lives.
std::string_view ArgReader::next(std::string_view name) {
  if (!more()) throw UsageError("missing " + std::string(name));
  return positionals_[position_++];
}

std::string_view ArgReader::peek(std::string_view name) const {
  if (!more()) throw UsageError("missing " + std::string(name));
  return positionals_[position_];
}

const std::string *ArgReader::positional(std::size_t ahead) const {
  return position_ + ahead < positionals_.size() ? &positionals_[position_ + ahead] : nullptr;
}

const std::string *ArgReader::option(std::string_view name) const {
  for (const auto &[key, value] : options_)
    if (key == name) return &value;
  return nullptr;
}

// Belongs after the last positional has been taken, since whatever is still unread is reported as
// unexpected.
void ArgReader::done() const {
  if (more()) throw UsageError("unexpected argument '" + positionals_[position_] + "'");
}

// The capital form serves the message about a missing argument, matching the usage text: "node
// count" becomes "NODE_COUNT". The name as given goes to the number parser.
uint32_t ArgReader::number(std::string_view name, uint32_t max) {
  std::string upper(name);
  for (char &c : upper)
    c = c == ' ' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return parse_unsigned(next(upper), max, name);
}

uint8_t ArgReader::node() {
  return static_cast<uint8_t>(parse_unsigned(next("NODE"), kMaxNodeId, "node ID"));
}
uint16_t ArgReader::index() {
  return static_cast<uint16_t>(parse_unsigned(next("INDEX"), 0xFFFF, "index"));
}
uint8_t ArgReader::subindex() {
  return static_cast<uint8_t>(parse_unsigned(next("SUB"), 0xFF, "subindex"));
}
uint16_t ArgReader::cob_id() {
  // 0x7FF is the largest 11-bit CAN identifier, and it fits the 16-bit result without loss.
  return static_cast<uint16_t>(parse_unsigned(next("COBID"), 0x7FF, "COB-ID"));
}
uint8_t ArgReader::channel() {
  return static_cast<uint8_t>(parse_unsigned(next("CHANNEL"), 254, "channel"));
}
uint8_t ArgReader::digit() {
  return static_cast<uint8_t>(parse_unsigned(next("DIGIT"), 15, "digit value"));
}

std::string CommandInfo::usage() const {
  std::string text = "tarnix " + std::string(words);
  if (!args.empty()) text += " " + std::string(args);
  return text;
}

}  // namespace tarnix::tool
