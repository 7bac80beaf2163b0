// tarnix: drives a CANopen master module through the library, one command per export, against
// the module on --port (or TARNIX_COM0) or a simulated module started in-process.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "demo.h"
#include "gateway_server.h"
#include "grammar.h"
#include "numbers.h"
#include "results.h"
#include "run.h"
#include "session.h"
#include "tarnix.h"
#include "web.h"

namespace tarnix::tool {
namespace {

constexpr int kExitUsage = 2;

struct GlobalOptions {
  std::string port;
  uint8_t bitrate = 0;
  bool json = false;
  bool help = false;
  std::vector<std::string> words;
};

/// The options before the command; a value may follow as the next word or after "=".
GlobalOptions parse_global(const std::vector<std::string> &args) {
  GlobalOptions options;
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
    if (name == "--port") {
      options.port = take_value();
      if (options.port.empty()) throw UsageError("--port: the device is empty");
    } else if (name == "--bitrate") {
      options.bitrate = static_cast<uint8_t>(parse_unsigned(take_value(), 7, "--bitrate"));
    } else if (name == "--json" && !inline_value) {
      options.json = true;
    } else if ((name == "--help" || name == "-h") && !inline_value) {
      options.help = true;
    } else {
      throw UsageError("unknown option '" + args[k] + "' (tarnix --help lists the options)");
    }
  }
  options.words.assign(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
  return options;
}

int usage_error(const std::string &message) {
  std::fprintf(stderr, "tarnix: %s\n", message.c_str());
  return kExitUsage;
}

/// The sim commands reach into the in-process module, which a real module has not.
void check_simulated(const Request &request, bool simulate) {
  if (request.info->family == "sim" && !simulate)
    throw UsageError(std::string(request.info->words) +
                     ": only with the simulated module (no --port and no TARNIX_COM0)");
}

/// Runs a command and returns its exit status: help, or one call through the session.
int run_one(const Request &request, Session &session) {
  if (request.op == Op::help) {
    std::fputs(help_topic(request.topic).c_str(), stdout);
    return 0;
  }
  return emit(run_command(request, session), session.options().json);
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
      const Request request = parse_request(words);
      if (request.op == Op::shell || request.op == Op::demo)
        throw UsageError(std::string(request.info->words) + " does not run inside the shell");
      check_simulated(request, session.options().simulate);
      status = run_one(request, session);
    } catch (const UsageError &error) {
      status = usage_error(error.what());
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
  try {
    options = parse_global(args);
    simulate = options.port.empty() && std::getenv("TARNIX_COM0") == nullptr;
    if (options.help || options.words.empty()) {
      std::fputs(help_overview().c_str(), options.help ? stdout : stderr);
      return options.help ? 0 : kExitUsage;
    }
    if (options.words[0] == "gateway")
      return run_gateway(std::span(options.words).subspan(1), options.port, options.bitrate);
    if (options.words[0] == "web")
      return web::run_web(std::span(options.words).subspan(1), options.port, options.bitrate);
    request = parse_request(options.words);
    if (request.op == Op::help) help_topic(request.topic);  // an unknown topic is a usage error
    if (request.op == Op::demo && !options.port.empty())
      throw UsageError("demo: it runs against the simulated module; leave out --port");
    check_simulated(request, simulate);
  } catch (const UsageError &error) {
    return usage_error(error.what());
  }

  if (!options.port.empty()) ::setenv("TARNIX_COM0", options.port.c_str(), 1);
  SessionOptions session_options;
  session_options.simulate = request.op == Op::demo || simulate;
  session_options.bitrate = options.bitrate;
  session_options.json = options.json;
  if (request.op == Op::demo) return run_demo(session_options);

  Session session(session_options);
  int status = request.op == Op::shell ? run_shell(session) : run_one(request, session);
  const int shutdown = session.finish();
  if (shutdown != RES_OK) {
    const int codes[] = {RES_TIMEOUT};
    std::fprintf(stderr, "tarnix: shutdown at the end: %s\n",
                 explain_result(shutdown, codes).text.c_str());
    status = std::max(status, 1);
  }
  return status;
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
