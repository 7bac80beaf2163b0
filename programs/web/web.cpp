/*
 * Turns the words after the web command into a WebOptions, then runs a WebServer with it until a
 * signal ends the process. The parser starts from the device and bit rate the caller passes in,
 * lets the words override them and throws UsageError for bad input. The runner blocks the stop
 * signals, starts the server, prints its address and sleeps until SIGINT or SIGTERM arrives.
 * Messages go to standard error, so standard output carries just the address line or the help.
 */
#include "web.h"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <optional>

#include "numbers.h"
#include "session.h"

namespace tarnix::tool::web {
namespace {

// The limits of --sample-ms in milliseconds. The error message and the help text spell these
// numbers out, so change them together.
constexpr uint32_t kMinSampleMs = 20;
constexpr uint32_t kMaxSampleMs = 60000;

/// "--eds 5=io.eds" gives node 5 its file; "--eds io.eds" every node without one of its own.
std::pair<uint8_t, std::string> eds_option(const std::string &text) {
  if (text.empty()) throw UsageError("web: --eds: the file is empty");
  // Only a prefix made of digits counts as a node, so a path may contain '=' itself: "rev=2.eds"
  // comes back whole with node 0. The split is at the first '=', so "5=a=b.eds" gives node 5 the
  // file "a=b.eds".
  if (const std::size_t equals = text.find('='); equals != std::string::npos) {
    const std::string node = text.substr(0, equals);
    if (!node.empty() && node.find_first_not_of("0123456789") == std::string::npos) {
      const uint32_t id = parse_unsigned(node, 127, "--eds node ID");
      // 0 is the value that stands for every node without a file of its own, so it can't be
      // accepted as a typed ID.
      if (id == 0) throw UsageError("web: --eds: node ID 0; give 1 to 127, or no node for all");
      return {static_cast<uint8_t>(id), text.substr(equals + 1)};
    }
  }
  return {0, text};
}

std::vector<uint8_t> node_list(const std::string &text) {
  std::vector<uint8_t> nodes;
  std::size_t start = 0;
  // The <= matters: after a trailing comma, or for an empty text, one more empty piece still goes
  // to parse_unsigned instead of being dropped silently.
  while (start <= text.size()) {
    // The last entry has no comma, so npos is cut to the text's size. For "2,5" the commas are at
    // 1 and 3: the pieces are "2" and "5", then start is 4 and the loop ends.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const uint32_t id = parse_unsigned(text.substr(start, comma - start), 127, "--nodes node ID");
    if (id == 0) throw UsageError("web: --nodes: node IDs are 1 to 127");
    nodes.push_back(static_cast<uint8_t>(id));
    start = comma + 1;
  }
  return nodes;
}

void say(const std::string &text) {
  std::fprintf(stderr, "tarnix web: %s\n", text.c_str());
}

}  // namespace

// The port and bitrate arguments are starting values that --port and --bitrate replace. Parsing
// goes on after --help, so a later unknown option still throws.
WebOptions parse_web_options(std::span<const std::string> words, const std::string &port,
                             uint8_t bitrate, bool *help) {
  WebOptions options;
  options.device = port;
  options.bitrate = bitrate;
  *help = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::string name = words[k];
    std::optional<std::string> inline_value;
    // Splits at the first '=' only: "--eds=5=io.eds" becomes the name "--eds" and the value
    // "5=io.eds".
    if (const std::size_t equals = name.find('=');
        equals != std::string::npos && name.starts_with("--")) {
      inline_value = name.substr(equals + 1);
      name.resize(equals);
    }
    // Without an inline value this takes the next word and moves k past it, so a branch must call
    // it just once. The word is taken even when it begins with "--".
    const auto value = [&] {
      if (inline_value) return *inline_value;
      if (k + 1 >= words.size()) throw UsageError("web: " + name + " needs a value");
      return words[++k];
    };
    if (name == "--listen") {
      options.listen = parse_listen(value());
    } else if (name == "--eds") {
      options.eds.push_back(eds_option(value()));
    } else if (name == "--nodes") {
      // A repeated --nodes replaces the earlier list, while each --eds adds to the files.
      options.nodes = node_list(value());
    } else if (name == "--gateway-socket") {
      options.gateway_socket = value();
      // An empty path in the options means no gateway, so an empty value would turn the option off
      // without a word.
      if (options.gateway_socket.empty())
        throw UsageError("web: --gateway-socket: the path is empty");
    } else if (name == "--sample-ms") {
      const uint32_t ms = parse_unsigned(value(), kMaxSampleMs, "--sample-ms");
      if (ms < kMinSampleMs) throw UsageError("web: --sample-ms: at least 20");
      options.sample_period = std::chrono::milliseconds(ms);
    } else if (name == "--port") {
      options.device = value();
      // An empty device selects TARNIX_COM0 or the simulated module, so it is refused when --port
      // was given explicitly.
      if (options.device.empty()) throw UsageError("web: --port: the device is empty");
    } else if (name == "--bitrate") {
      options.bitrate = static_cast<uint8_t>(parse_unsigned(value(), 7, "--bitrate"));
    } else if ((name == "--help" || name == "-h") && !inline_value) {
      *help = true;
    } else {
      // No branch has called value() here, so k still points at the offending word.
      throw UsageError("web: unknown option '" + words[k] + "' (tarnix web --help)");
    }
  }
  // Done after the loop because the rate depends on the final device, whichever order --port and
  // --bitrate came in. Help skips it, so it can be shown without a usable bit rate.
  if (options.bitrate == kBitrateNotGiven && !*help) {
    try {
      options.bitrate = bitrate_index(std::nullopt, device_named_by(options.device));
    } catch (const UsageError &error) {
      throw UsageError(std::string("web: ") + error.what());
    }
  }
  return options;
}

std::string web_help() {
  return "usage: tarnix [--port DEVICE] [--bitrate INDEX] web [--listen ADDRESS:PORT]\n"
         "                [--eds [NODE=]FILE]... [--nodes LIST] [--gateway-socket PATH]\n"
         "                [--sample-ms MS]\n"
         "\n"
         "Serves the network in a browser: the nodes with their NMT states and identities,\n"
         "emergencies and module events with their CiA 301 meanings, CiA 401 inputs live and\n"
         "plotted, outputs, PDOs, SYNC and an SDO panel, and the JSON API the page uses\n"
         "(docs/web.md). Without --port and without TARNIX_COM0 it starts the simulated module\n"
         "in-process (nodes 2 and 5). It prints the page's address with a token on standard\n"
         "output; every request that changes something needs that token.\n"
         "\n"
         "  --listen ADDRESS:PORT  where to serve; default 127.0.0.1:8080, which only this\n"
         "                         machine reaches. ANY OTHER ADDRESS EXPOSES THE PAGE AND THE\n"
         "                         API to every machine that reaches it: they can watch the\n"
         "                         network, and whoever has the token (plain HTTP carries it\n"
         "                         unencrypted) drives it. Port 0 takes a free port\n"
         "  --eds [NODE=]FILE      an EDS or DCF: of that node, or of every node without one of\n"
         "                         its own; entries can then be read and written by name\n"
         "  --nodes LIST           watch these nodes (2,5); default: the module's node list\n"
         "  --gateway-socket PATH  also serve the CANopen ASCII gateway (tarnix gateway) on a\n"
         "                         UNIX socket, mode 0600, over the same link\n"
         "  --sample-ms MS         how often the inputs are read, 20 to 60000 (default 250)\n"
         "  --port DEVICE, --bitrate INDEX   as before any tarnix command: a module named by\n"
         "                         --port or TARNIX_COM0 needs its CAN bit-rate index (--bitrate\n"
         "                         or TARNIX_BITRATE); only the simulated module has a default\n"
         "\n"
         "SIGINT and SIGTERM end it; it shuts the link down first.\n";
}

int run_web(std::span<const std::string> words, const std::string &port, uint8_t bitrate) {
  bool help = false;
  const WebOptions options = parse_web_options(words, port, bitrate, &help);
  if (help) {
    std::fputs(web_help().c_str(), stdout);
    return 0;
  }
  // Blocked before any thread starts, so that every thread leaves them to the wait below; they
  // end the server even when it was started ignoring them, as a background job of a script is.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  WebServer server(options);
  std::string error;
  if (!server.start(&error)) {
    say(error);
    return 1;
  }
  // The port comes from the server, since with port 0 the options don't hold the one actually
  // chosen.
  const std::string where = authority(options.listen.host, server.port());
  if (!options.listen.loopback)
    say("listening on " + where +
        ": every machine that reaches this address can watch the network, and whoever has the "
        "token drives it");
  if (!options.gateway_socket.empty())
    say("the gateway is on the UNIX socket " + options.gateway_socket);
  std::printf("tarnix web: open %s\n", server.url().c_str());
  // Standard output is buffered when it goes to a pipe or file; without the flush the address
  // could stay unseen while sigwait blocks.
  std::fflush(stdout);
  int signal_number = 0;
  // A signal that arrived during the start is still pending because it was blocked, so this
  // returns at once and the normal shutdown follows.
  sigwait(&stop_signals, &signal_number);
  say("stopped by a signal; shutting the link down");
  server.stop();
  return 0;
}

}  // namespace tarnix::tool::web
