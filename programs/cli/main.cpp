// tarnix: drives a CANopen master module through the library, one command per export, against
// the module on --port (or TARNIX_COM0) or a simulated module started in-process.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "demo.h"
#include "gateway_server.h"
#include "grammar.h"
#include "numbers.h"
#include "run.h"
#include "session.h"
#include "web.h"

namespace tarnix::tool {
namespace {

constexpr int kExitUsage = 2;

struct GlobalOptions {
  std::string port;
  std::optional<uint8_t> bitrate;  ///< --bitrate; none when not given
  bool json = false;
  bool help = false;
  bool version = false;
  DeviceFiles files;
  std::vector<std::string> warnings;  ///< of the device files
  std::vector<std::string> words;
};

/// The options before the command; a value may follow as the next word or after "=". Each
/// may be given once, but --eds, which names one device file each time.
GlobalOptions parse_global(const std::vector<std::string> &args) {
  GlobalOptions options;
  std::vector<std::string> seen;
  std::size_t k = 0;
  for (; k < args.size() && args[k].size() > 1 && args[k][0] == '-'; ++k) {
    std::string name = args[k];
    std::string value;
    const std::size_t equals = name.find('=');
    const bool inline_value = equals != std::string::npos;
    if (inline_value) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const auto take_value = [&] {
      if (inline_value) return value;
      if (k + 1 >= args.size()) throw UsageError("option '" + name + "' needs a value");
      return args[++k];
    };
    if (name == "--eds") {
      options.files.add(take_value(), &options.warnings);
      continue;
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      throw UsageError("option '" + name + "' given twice");
    seen.push_back(name);
    if (name == "--port") {
      options.port = take_value();
      if (options.port.empty()) throw UsageError("--port: the device is empty");
    } else if (name == "--bitrate") {
      options.bitrate =
          static_cast<uint8_t>(parse_unsigned(take_value(), kMaxBitrateIndex, "--bitrate"));
    } else if (name == "--json" && !inline_value) {
      options.json = true;
    } else if ((name == "--help" || name == "-h") && !inline_value) {
      options.help = true;
    } else if (name == "--version" && !inline_value) {
      options.version = true;
    } else {
      throw UsageError("unknown option '" + args[k] + "' (tarnix --help lists the options)");
    }
  }
  options.words.assign(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
  return options;
}

/// Whether --json is among the options before the command, for a usage error in them.
bool json_asked(const std::vector<std::string> &args) {
  for (std::size_t k = 0; k < args.size() && !args[k].empty() && args[k][0] == '-'; ++k) {
    if (args[k] == "--json") return true;
    if (args[k] == "--port" || args[k] == "--bitrate" || args[k] == "--eds") ++k;
  }
  return false;
}

/// A usage error: its message on stderr, or as one JSON object on stdout under --json.
int usage_error(const std::string &said, bool json) {
  const std::string message = shown_message(said);  // it may echo what was typed
  if (!json) {
    std::fprintf(stderr, "tarnix: %s\n", message.c_str());
    return check_output(kExitUsage);
  }
  const std::size_t usage = message.find("\nusage: ");
  Json line = {{"ok", false}, {"usage_error", message.substr(0, usage)}};
  if (usage != std::string::npos) line["usage"] = message.substr(usage + 8);
  std::puts(json_text(line).c_str());
  return check_output(kExitUsage);
}

/// The sim commands reach into the in-process module, which a real module has not.
void check_simulated(const Request &request, bool simulate) {
  if (request.info->family == "sim" && !simulate)
    throw UsageError(std::string(request.info->words) +
                     ": only with the simulated module (no --port and no TARNIX_COM0)");
}

/// The help of a topic; throws UsageError for an unknown one. `web` is the web server's usage.
std::string help_text(const std::string &topic) {
  return topic == "web" ? web::web_help() : help_topic(topic);
}

/// Prints a text the tool shows as it is (help, the version): under --json as one JSON
/// object with the text in "text"; the exit status.
int print_text(const std::string &text, Json json, bool as_json, FILE *to = stdout) {
  if (as_json) {
    json["ok"] = true;
    json["text"] = text;
    std::puts(json_text(json).c_str());
  } else {
    std::fputs(text.c_str(), to);
  }
  return check_output(0);
}

/// Runs a command and returns its exit status: help, or one command through the session.
int run_one(const Request &request, Session &session, bool json) {
  if (request.op == Op::help)
    return print_text(help_text(request.topic), {{"command", "help"}, {"topic", request.topic}},
                      json);
  const Report report = run_command(request, session);
  const int status = emit(report, session.options().json);
  if (!report.failed) hold_link(request, session);
  return status;
}

/// "--port" or "--port=..." among the words after gateway: it names the device itself.
bool names_option(std::span<const std::string> words, const std::string &name) {
  return std::any_of(words.begin(), words.end(), [&](const std::string &word) {
    return word == name || word.starts_with(name + "=");
  });
}

/// Whether a command opens the module on its port: every one but those that touch no module
/// (version, help, od show, od check, dcf apply --dry-run) and configure with its own INDEX.
bool opens_port(const Request &request) {
  if (request.op == Op::configure) return !request.given;
  if (request.op == Op::dcf_apply) return !request.dry_run;
  if (request.op == Op::shell) return true;
  return request.info != nullptr && request.info->needs != Needs::nothing &&
         request.info->needs != Needs::program;
}

/// One command a line from standard input on one link; the worst status of its lines.
int run_shell(Session &session) {
  const bool prompt = ::isatty(STDIN_FILENO) == 1;
  int worst = 0;
  std::string line;
  while (true) {
    if (prompt) std::fputs("tarnix> ", stderr);
    if (!std::getline(std::cin, line)) break;
    int status = 0;
    try {
      const std::vector<std::string> words = split_words(line);
      if (words.empty()) continue;
      if (words[0] == "quit" || words[0] == "exit") break;
      // The tool's own programs (shell, demo, gateway, web), whatever their options.
      for (const CommandInfo &info : commands())
        if (info.needs == Needs::program && info.op != Op::help && words[0] == info.words)
          throw UsageError(words[0] + " is not a shell command: it runs as tarnix " + words[0] +
                           ", on a link of its own");
      const Request request = parse_request(words, &session.options().device_files);
      check_simulated(request, session.options().simulate);
      status = run_one(request, session, false);
    } catch (const UsageError &error) {
      status = usage_error(error.what(), session.options().json);
    }
    worst = std::max(worst, status);
  }
  if (prompt) std::fputs("\n", stderr);
  return worst;
}

int run(const std::vector<std::string> &args) {
  GlobalOptions options;
  Request request;
  bool simulate = true;
  uint8_t bitrate = 0;
  try {
    options = parse_global(args);
    if (options.version) {
      char number[16];
      std::snprintf(number, sizeof number, "%.2f", static_cast<double>(version()));
      return print_text(std::string("tarnix ") + number + "\n",
                        {{"program", "tarnix"}, {"version", Json::parse(number)}}, options.json);
    }
    if (options.help || options.words.empty()) {
      if (options.help) return print_text(help_overview(), {{"command", "help"}}, options.json);
      throw UsageError("no command given\nusage: " + help_overview().substr(7));
    }
    for (const std::string &warning : options.warnings)
      std::fprintf(stderr, "tarnix: --eds: %s\n", warning.c_str());
    const std::string named_by = device_named_by(options.port);
    if (options.words[0] == "gateway") {
      // The gateway takes --port and --bitrate after its name too; a device named there
      // needs its index as much as one named before.
      const auto words = std::span(options.words).subspan(1);
      const bool named = !named_by.empty() || names_option(words, "--port");
      const bool given = names_option(words, "--bitrate") || names_option(words, "--help") ||
                         names_option(words, "-h");  // the usage opens nothing
      const std::string by = !named || given    ? std::string()
                             : named_by.empty() ? std::string("gateway --port")
                                                : named_by;
      return run_gateway(words, options.port, bitrate_index(options.bitrate, by), options.files);
    }
    if (options.words[0] == "web")
      return web::run_web(std::span(options.words).subspan(1), options.port,
                          options.bitrate.value_or(kBitrateNotGiven));
    const char *named = std::getenv("TARNIX_COM0");
    if (options.port.empty() && named != nullptr && *named == '\0')
      throw UsageError("TARNIX_COM0: the device is empty (unset it for the simulated module)");
    simulate = options.port.empty() && named == nullptr;
    request = parse_request(options.words, &options.files);
    if (request.op == Op::help) help_text(request.topic);  // an unknown topic is a usage error
    if (request.op == Op::demo && !options.port.empty())
      throw UsageError("demo: it runs against the simulated module; leave out --port");
    check_simulated(request, simulate);
    bitrate = bitrate_index(options.bitrate, opens_port(request) ? named_by : "");
  } catch (const UsageError &error) {
    return usage_error(error.what(), options.json || json_asked(args));
  }

  if (!options.port.empty()) ::setenv("TARNIX_COM0", options.port.c_str(), 1);
  SessionOptions session_options;
  session_options.simulate = simulate;
  session_options.bitrate = bitrate;
  session_options.json = options.json;
  session_options.one_shot = request.op != Op::shell;
  session_options.device_files = options.files;
  if (request.op == Op::demo) return check_output(run_demo(session_options));

  Session session(session_options);
  int status =
      request.op == Op::shell ? run_shell(session) : run_one(request, session, options.json);
  if (const std::error_code shutdown = session.finish()) {
    std::fprintf(stderr, "tarnix: shutdown at the end: %s\n", shutdown.message().c_str());
    status = std::max(status, 1);
  }
  return check_output(status);
}

}  // namespace
}  // namespace tarnix::tool

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed stdout shows as a failed write, not a lost link
  try {
    return tarnix::tool::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tarnix: %s\n", error.what());
    return 1;
  }
}
