// tarnix-modsim: the simulated CANopen master module on a pseudo-terminal, with a control
// channel on standard input.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../link/lifecycle.h"
#include "eeprom.h"
#include "sim.h"

namespace {

// Printed by --help and by the help control command. The raw string keeps its line breaks as
// typed, so the text starts right after the opening parenthesis to avoid a blank first line.
// Limits and defaults in it are plain text: a change to kMaxFaultMs, the default nodes or the
// fault verbs has to be made here by hand too.
constexpr char kUsage[] = R"(usage: tarnix-modsim [OPTIONS]

A simulated CANopen master module with simulated CiA 401 I/O nodes behind it, or nodes built
from device files. It creates a pseudo-terminal and prints its device path (with --link, the
link's) as the first line of its output; point the library at it with TARNIX_COM0=PATH, or a
terminal program in raw mode (commands end in CR).

options:
  --nodes LIST     node IDs on the simulated bus, 1 to 127, comma-separated (default 2,5)
  --eds [NODE=]FILE
                   build the node from this EDS or DCF (without NODE=, every node without a
                   file of its own): its objects, defaults, access, limits, a DCF's values
  --line-rate      pace both directions at 115200 bit/s 8N1, 86.8 us a character (default)
  --no-line-rate   answer at once, for fast tests
  --trace          print every line in both directions with a timestamp on stderr
  --eeprom PATH    keep the saved polling lists in this file (default: in memory only);
                   a regular file or a new name, anything else there is refused
  --device PATH    serve this existing terminal instead of creating a pseudo-terminal
  --link PATH      keep a symlink at PATH to the pseudo-terminal, also after unplug-link
  --seed N         seed of the noise fault's random bytes (default 1)
  --end-with-input stop at the end of standard input (a program that started the module
                   and holds its input ends it so when it goes, however it goes)
  --help           this text
  --version        the version, the library's it is built with

control commands on standard input, one a line (numbers decimal or 0x hex):
  fault NODE CODE  the node raises an emergency with this CiA 301 error code (0 clears)
  unplug NODE      the node leaves the bus: it answers nothing, guarding reports it lost
  plug NODE        the node comes (back) on the bus and boots
  di NODE VALUE    the node's 8 digital inputs (0x6000) hold VALUE from now on
  quit             stop the module and exit (as do end of input followed by a signal,
                   SIGINT and SIGTERM)

fault injection on standard input (MS: milliseconds, 1 to 600000):
  silence MS       the module takes no command and sends no line
  noise MS         random bytes at line rate, the module's lines between them
  cut MS           every line sent loses the second half of its text (its CR stays)
  double MS        every answer to a command taken is sent twice
  late MS DELAY    commands taken within MS are answered DELAY ms later
  unplug-link MS   the far end of the pseudo-terminal is closed; then a new one is made
                   (use --link: the library finds the new one through the symlink)
  reset            the module resets: it forgets its state and sends <R02_00
  reset-in-upload  the next segmented upload stops after two segments with a reset
  flood MS         PDO events 7E0 carrying a sequence number, back to back
  noise-in MS      random bytes, as many as MS of line carries, written into the module's
                   end at once: the host's commands wait behind them
  faults           what the faults did so far
)";

/// Longest fault window the control channel takes: ten minutes.
constexpr unsigned long kMaxFaultMs = 600000;

// Strips the 0x itself and hands strtoul an explicit base, never base 0, so "0x1F" becomes "1F" in
// base 16, 31, while "010" is ten and not octal eight. An empty text, a bare "0x" and a value
// above max all give nullopt; zero is accepted, so callers that need at least 1 test for it
// themselves.
std::optional<unsigned long> number(std::string_view text, unsigned long max) {
  if (text.empty()) return std::nullopt;
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  // strtoul needs a terminated string, which a view into a longer line is not, hence the copy.
  const std::string digits(hex ? text.substr(2) : text);
  if (digits.empty()) return std::nullopt;
  char *end = nullptr;
  const unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
  // strtoul stops at the first character it cannot use, so "12ab" leaves end at the 'a' and is
  // refused. It would also take a leading sign and negate the value for a minus, which is why the
  // first character is tested. A number too large for the type comes back as ULONG_MAX and fails
  // against a smaller max.
  if (*end != '\0' || digits[0] == '-' || digits[0] == '+' || v > max) return std::nullopt;
  return v;
}

/// The most bytes of a control line shown back; the rest is cut.
constexpr std::size_t kShownBytes = 400;

/// A control line as it may be shown on a terminal: each control byte (below 0x20, or DEL) as
/// \xNN, as the gateway shows them, and at most kShownBytes of it.
std::string shown(std::string_view line) {
  std::string text;
  for (const char c : line.substr(0, kShownBytes)) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative,
    // count as below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
      text += escape;
    } else {
      text += c;
    }
  }
  // The limit counts bytes of the input, not of the result: an escaped byte takes four characters,
  // so 400 control bytes show as 1600. The size reported is that of the whole line.
  if (line.size() > kShownBytes) text += "... (" + std::to_string(line.size()) + " bytes, cut)";
  return text;
}

// Splits at each newline and keeps empty lines: "a\nb" gives "a" and "b", and an empty text gives
// one empty line, so a failure with no message still prints something. The views point into the
// text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= text.size();) {
    // find gives npos on the last line; min turns that into the text's size, and start then moves
    // past it and ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Splits at runs of spaces and tabs, so no word is ever empty and a blank line gives an empty
// vector. The words are views into the line, which must stay alive and unchanged while they are
// used.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t k = 0;
  while (k < line.size()) {
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t'))
      ++k;
    const std::size_t start = k;
    while (k < line.size() && line[k] != ' ' && line[k] != '\t')
      ++k;
    if (k > start) out.push_back(line.substr(start, k - start));
  }
  return out;
}

/// Reads the device files of --eds into the options: false, with every error on stderr, when
/// one cannot be read, holds errors, or a node has two; warnings go to stderr either way.
bool read_node_files(const std::vector<std::string_view> &files, tarnix::sim::Options &o) {
  bool ok = true;
  for (std::string_view argument : files) {
    tarnix::sim::NodeFile file;
    std::string error;
    std::vector<std::string> warnings;
    const bool read = tarnix::sim::read_node_file(argument, file, &error, &warnings);
    for (const std::string &w : warnings)
      std::fprintf(stderr, "tarnix-modsim: %s\n", w.c_str());
    if (!read) {
      for (std::string_view line : lines(error))
        std::fprintf(stderr, "tarnix-modsim: --eds: %s\n", shown(line).c_str());
      ok = false;
      // Goes on with the next file, so one run reports the errors of every bad file.
      continue;
    }
    // Node 0 stands for a file given without NODE=. A file for an absent node is only warned
    // about, as a later plug command can bring that node; this needs the node list to be final
    // before the files are read.
    if (file.node != 0 && std::find(o.nodes.begin(), o.nodes.end(), file.node) == o.nodes.end())
      std::fprintf(stderr,
                   "tarnix-modsim: --eds %s: node %u is not on the simulated bus (plug %u "
                   "brings it)\n",
                   shown(argument).c_str(), file.node, file.node);
    o.node_files.push_back(std::move(file));
  }
  std::string clash;
  // Files that failed to read are not in the list, so the check for clashes runs only on a full
  // set. Module::start makes the same check, but a clash found here ends the program as a bad
  // option, with status 2 instead of 1.
  if (ok && !tarnix::sim::check_node_files(o, &clash)) {
    std::fprintf(stderr, "tarnix-modsim: --eds: %s\n", clash.c_str());
    ok = false;
  }
  return ok;
}

/// --end-with-input: the end of standard input stops the module.
bool g_end_with_input = false;

// Fills the options from the command line; false, with the reason on stderr, for a bad one. Device
// files are only collected in the loop and read after it, so --eds may come before or after
// --nodes. Their views point into argv, which lasts as long as the program.
bool parse_args(int argc, char **argv, tarnix::sim::Options &o) {
  o.nodes.clear();
  bool nodes_given = false;
  std::vector<std::string_view> files;
  for (int k = 1; k < argc; ++k) {
    const std::string_view a = argv[k];
    // An option that needs a value but comes last matches none of the branches that ask for one,
    // and ends in the last branch as incomplete.
    const bool has_value = k + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      // The library's own version number: the module simulated is the one it drives.
      std::printf("tarnix-modsim %.2f\n", static_cast<double>(tarnix::link::kVersion));
      // printf may only fill the buffer, so a failed write, to a full disk for instance, shows up
      // at the flush.
      if (std::fflush(stdout) == 0) std::exit(0);
      std::fprintf(stderr, "tarnix-modsim: writing standard output: %s\n", std::strerror(errno));
      std::exit(1);
    } else if (a == "--end-with-input") {
      g_end_with_input = true;
    } else if (a == "--line-rate") {
      o.line_rate = true;
    } else if (a == "--no-line-rate") {
      o.line_rate = false;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--eeprom" && has_value) {
      o.eeprom_path = argv[++k];
    } else if (a == "--device" && has_value) {
      o.device_path = argv[++k];
    } else if (a == "--link" && has_value) {
      o.link_path = argv[++k];
    } else if (a == "--seed" && has_value) {
      const auto seed = number(argv[++k], 0xFFFFFFFF);
      if (!seed) {
        std::fprintf(stderr, "tarnix-modsim: bad seed '%s' (0 to 4294967295)\n",
                     shown(argv[k]).c_str());
        return false;
      }
      o.fault_seed = static_cast<uint32_t>(*seed);
    } else if (a == "--eds" && has_value) {
      files.emplace_back(argv[++k]);
    } else if (a == "--nodes" && has_value) {
      nodes_given = true;
      std::string list = argv[++k];
      // Commas become spaces so that words can split the list; "2,,5" therefore gives just 2 and
      // 5. A repeated --nodes adds to the list.
      for (char &c : list)
        if (c == ',') c = ' ';
      for (std::string_view w : words(list)) {
        const auto id = number(w, 127);
        if (!id || *id == 0) {
          std::fprintf(stderr, "tarnix-modsim: bad node ID '%s' (1 to 127)\n", shown(w).c_str());
          return false;
        }
        o.nodes.push_back(static_cast<uint8_t>(*id));
      }
    } else {
      std::fprintf(stderr, "tarnix-modsim: unknown or incomplete option '%s' (see --help)\n",
                   shown(argv[k]).c_str());
      return false;
    }
  }
  // Tests the flag and not the list, so an empty --nodes value gives a bus without nodes instead
  // of the default ones.
  if (!nodes_given) o.nodes = {2, 5};
  return read_node_files(files, o);
}

// One row of the fault table. The argument count decides which words are parsed, how many the line
// must have and which usage text is shown.
struct FaultVerb {
  const char *verb;
  tarnix::sim::FaultKind kind;
  /// Words after the verb: 0, MS, or MS DELAY.
  std::size_t arguments;
};

// fault_control looks verbs up here before control tries its own node commands, so a row named
// like one of those would hide it. The verbs quit, help and faults are matched earlier still when
// they stand alone.
constexpr FaultVerb kFaultVerbs[] = {
    {"silence", tarnix::sim::FaultKind::kSilence, 1},
    {"noise", tarnix::sim::FaultKind::kNoise, 1},
    {"cut", tarnix::sim::FaultKind::kCutLines, 1},
    {"double", tarnix::sim::FaultKind::kDoubledReplies, 1},
    {"late", tarnix::sim::FaultKind::kLateReplies, 2},
    {"unplug-link", tarnix::sim::FaultKind::kUnplugLink, 1},
    {"reset", tarnix::sim::FaultKind::kReset, 0},
    {"reset-in-upload", tarnix::sim::FaultKind::kResetInUpload, 0},
    {"flood", tarnix::sim::FaultKind::kEventFlood, 1},
    {"noise-in", tarnix::sim::FaultKind::kNoiseToModule, 1},
};

// The casts make the counters match %llu whatever integer type they have. The caller flushes.
void print_fault_counts(const tarnix::sim::Module &m) {
  const tarnix::sim::FaultCounts c = m.fault_counts();
  std::printf(
      "faults: commands ignored %llu, noise bytes %llu, lines cut %llu, replies doubled %llu, "
      "commands delayed %llu, link unplugs %llu, resets %llu, flood events %llu, noise bytes to "
      "the module %llu\n",
      static_cast<unsigned long long>(c.commands_ignored),
      static_cast<unsigned long long>(c.noise_bytes), static_cast<unsigned long long>(c.lines_cut),
      static_cast<unsigned long long>(c.replies_doubled),
      static_cast<unsigned long long>(c.commands_delayed),
      static_cast<unsigned long long>(c.link_unplugs), static_cast<unsigned long long>(c.resets),
      static_cast<unsigned long long>(c.flood_events),
      static_cast<unsigned long long>(c.noise_bytes_to_module));
}

// Returns true, so that fault_control can report a malformed line as handled and control does not
// also call it unknown.
bool fault_usage(const FaultVerb &f) {
  std::fprintf(stderr, "tarnix-modsim: usage: %s%s\n", f.verb,
               f.arguments == 0   ? ""
               : f.arguments == 1 ? " MS (1 to 600000)"
                                  : " MS DELAY (MS 1 to 600000, DELAY 0 to 600000)");
  return true;
}

/// Runs a fault injection command; false when the verb is none of them.
bool fault_control(tarnix::sim::Module &m, std::string_view line,
                   const std::vector<std::string_view> &w) {
  const FaultVerb *found = nullptr;
  for (const FaultVerb &f : kFaultVerbs)
    if (w[0] == f.verb) found = &f;
  if (found == nullptr) return false;
  // The verb itself is a word too: "late 5000 200" has three words for its two arguments, and
  // gives a duration of 5000 ms and a delay of 200 ms.
  if (w.size() != found->arguments + 1) return fault_usage(*found);
  tarnix::sim::Fault fault;
  fault.kind = found->kind;
  if (found->arguments >= 1) {
    const auto ms = number(w[1], kMaxFaultMs);
    if (!ms || *ms == 0) return fault_usage(*found);
    fault.duration = std::chrono::milliseconds(*ms);
  }
  if (found->arguments == 2) {
    const auto delay = number(w[2], kMaxFaultMs);
    if (!delay) return fault_usage(*found);
    fault.delay = std::chrono::milliseconds(*delay);
  }
  // While the module runs, the one fault it refuses is unplug-link with --device: a terminal
  // opened by path cannot be closed and made anew.
  if (m.inject(fault))
    std::fprintf(stdout, "ok: %s\n", shown(line).c_str());
  else
    std::fprintf(stderr, "tarnix-modsim: %s: not on a terminal of its own (--device)\n",
                 found->verb);
  std::fflush(stdout);
  return true;
}

/// Runs one control command; false when it was "quit".
bool control(tarnix::sim::Module &m, std::string_view line) {
  const auto w = words(line);
  // Blank lines are ignored; this also guarantees the w[0] read below and in fault_control.
  if (w.empty()) return true;
  const std::string_view verb = w[0];
  if (verb == "quit" && w.size() == 1) return false;
  if (verb == "help" && w.size() == 1) {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    return true;
  }
  if (verb == "faults" && w.size() == 1) {
    print_fault_counts(m);
    std::fflush(stdout);
    return true;
  }
  if (fault_control(m, line, w)) return true;
  const bool two = verb == "fault" || verb == "di";
  if (!two && verb != "unplug" && verb != "plug") {
    std::fprintf(stderr, "tarnix-modsim: unknown control command '%s' (try help)\n",
                 shown(line).c_str());
    return true;
  }
  // A wrong word count leaves node empty, and value is parsed only when node is set, so w[2] is
  // read only on a line of three words. Both cases end in the usage message.
  const auto node = w.size() == (two ? 3u : 2u) ? number(w[1], 127) : std::nullopt;
  // The limits match the types the module takes, 16 bits for an error code and 8 for the inputs,
  // so the casts further down lose nothing.
  const auto value = two && node ? number(w[2], verb == "fault" ? 0xFFFF : 0xFF) : std::nullopt;
  if (!node || *node == 0 || (two && !value)) {
    std::fprintf(stderr, "tarnix-modsim: usage: %s\n",
                 verb == "fault" ? "fault NODE CODE (NODE 1 to 127, CODE 0 to 0xFFFF)"
                 : verb == "di"  ? "di NODE VALUE (NODE 1 to 127, VALUE 0 to 0xFF)"
                                 : "unplug|plug NODE (NODE 1 to 127)");
    return true;
  }
  const auto id = static_cast<uint8_t>(*node);
  const unsigned long argument = value.value_or(0);
  bool ok = false;
  if (verb == "fault") ok = m.fault(id, static_cast<uint16_t>(argument));
  if (verb == "di") ok = m.set_digital_inputs(id, static_cast<uint8_t>(argument));
  if (verb == "unplug") ok = m.unplug(id);
  if (verb == "plug") ok = m.plug(id);
  if (ok)
    std::fprintf(stdout, "ok: %s\n", shown(line).c_str());
  else
    std::fprintf(stderr, "tarnix-modsim: no node %u on the simulated bus\n", id);
  // Into a pipe stdout is fully buffered; without the flush, a program driving the module would
  // wait for its "ok".
  std::fflush(stdout);
  return true;
}

/// Serves standard input until "quit", SIGINT or SIGTERM (or its end, with --end-with-input).
void run_control(tarnix::sim::Module &m, int signals) {
  std::string pending;
  bool input_open = true;
  for (;;) {
    // poll skips a negative descriptor, which is how a closed input is left out.
    pollfd fds[2] = {{signals, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Signals are looked at before input, so a waiting command cannot delay the stop.
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      if (g_end_with_input) return;
      // A descriptor at end of file stays readable, so polling it further would spin.
      input_open = false;  // keep serving until a signal
      continue;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    // One read may hold several commands or part of one. Each runs once its newline has come, and
    // the unfinished rest waits in pending for the next chunk.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!control(m, line)) return;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  tarnix::sim::Options options;
  if (!parse_args(argc, argv, options)) return 2;
  // The serving thread inherits the mask; the signals arrive here through a descriptor.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  const int signals = ::signalfd(-1, &mask, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);
  // Refused as a bad option is, before the module starts; looked at with lstat alone, so that
  // nothing at the name is opened (a FIFO would hold the start until a writer came).
  std::string refused;
  if (!tarnix::sim::Eeprom(options.eeprom_path).usable(&refused)) {
    std::fprintf(stderr, "tarnix-modsim: --eeprom: %s; name a regular file or a new one\n",
                 refused.c_str());
    return 2;
  }

  tarnix::sim::Module module(options);
  std::string error;
  // With no signalfd the module is not started at all, since the blocked signals could then never
  // stop it.
  if (signals < 0 || !module.start(&error)) {
    std::fprintf(stderr, "tarnix-modsim: %s\n", signals < 0 ? "signalfd failed" : error.c_str());
    return 1;
  }
  // With --link the symlink is printed, as it stays valid when unplug-link replaces the
  // pseudo-terminal under it.
  std::printf("%s\n",
              options.link_path.empty() ? module.device_path().c_str() : options.link_path.c_str());
  std::fflush(stdout);
  run_control(module, signals);
  // Joins the serving thread and removes the symlink; the destructor's own stop then finds nothing
  // to do.
  module.stop();
  return 0;
}
