// `tarnix gateway`: serves the CANopen ASCII gateway protocol (gateway.h) on standard
// input and output, a UNIX socket or TCP, over one link to the module.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "dictionaries.h"
#include "gateway.h"
#include "session.h"
#include "tarnix.hpp"

namespace tarnix::tool {

/// Runs the gateway until the end of its input, SIGINT or SIGTERM; the exit status. `words`
/// are the words after "gateway"; port and bitrate come from the tool's options before it.
/// Throws UsageError for a malformed option.
/// `files` are the device files given (tarnix --eds): the simulated module builds its nodes from
/// them, and a request for a node with one may leave out its datatype.
int run_gateway(std::span<const std::string> words, const std::string &port, uint8_t bitrate,
                const DeviceFiles &files = {});

/// The usage that `tarnix gateway --help` prints.
std::string gateway_help();

/// The gateway on a UNIX socket beside another face of the same process (`tarnix web
/// --gateway-socket`), over the link that process holds: requests only, since that face takes
/// the forwarded messages. Each request's calls hold the C++ interface's mutex, so they never
/// overlap the other face's. An idle client is closed after five minutes, or earlier to make
/// room for another when every place is taken.
class GatewaySocket {
 public:
  GatewaySocket();
  ~GatewaySocket();  // removes the socket while it is still ours
  GatewaySocket(const GatewaySocket &) = delete;
  GatewaySocket &operator=(const GatewaySocket &) = delete;

  /// Makes the socket at `path` (mode 0600; a stale socket there is replaced, any other file
  /// left alone); false with a reason.
  bool open(const std::string &path, std::string *error);
  /// Serves its clients on the link until `stop_fd` becomes readable. What its requests set up
  /// in the module goes into `setup` (when given); the other face sets it up again after a
  /// module reset.
  void serve(tarnix::Link &link, int stop_fd, gateway::DictionaryOf dictionary_of = {},
             ModuleSetup *setup = nullptr);
  /// Its clients are refused "set events on" with this reason, given before serve(): another
  /// face of the process takes the module's forwarded messages.
  void refuse_events(std::string reason);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::tool
