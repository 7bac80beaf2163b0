// `tarnix gateway`: serves the CANopen ASCII gateway protocol (gateway.h) on standard
// input and output, a UNIX socket or TCP, over one link to the module.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarnix::tool {

/// Runs the gateway until the end of its input, SIGINT or SIGTERM; the exit status. `words`
/// are the words after "gateway"; port and bitrate come from the tool's options before it.
/// Throws UsageError for a malformed option.
int run_gateway(std::span<const std::string> words, const std::string &port, uint8_t bitrate);

/// The usage that `tarnix gateway --help` prints.
std::string gateway_help();

}  // namespace tarnix::tool
