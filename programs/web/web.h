// `tarnix web`: the network in a browser, served by the one process that owns the link.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "server.h"

namespace tarnix::tool::web {

/// The options after "web"; port and bitrate come from the tool's options before it. Throws
/// UsageError for a malformed option. `help` is set for --help.
WebOptions parse_web_options(std::span<const std::string> words, const std::string &port,
                             uint8_t bitrate, bool *help);

/// The usage that `tarnix web --help` prints.
std::string web_help();

/// Serves until SIGINT or SIGTERM; the exit status. Throws UsageError for a malformed option.
int run_web(std::span<const std::string> words, const std::string &port, uint8_t bitrate);

}  // namespace tarnix::tool::web
