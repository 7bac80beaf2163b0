// tarnix web's server: one process owns the link to the module (or starts the simulated one),
// watches the network and serves the page, its JSON API and the live stream over HTTP, and may
// serve the gateway on a UNIX socket beside them.
//
//   GET  /api/nodes                               the nodes, their states and identities
//   GET  /api/nodes/5/sdo/0x1018/1?type=u32       an SDO upload; PUT {"type":"u16","value":1000}
//   POST /api/nodes/5/nmt {"command":"start"}     NMT
//   GET  /api/events                              emergencies, module events, PDOs, states, inputs
//
// docs/web.md has every endpoint. Requests that change something need the token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "guard.h"
#include "page_files.h"
#include "sim.h"

namespace tarnix::tool::web {

/// The most connections open at once, of them from one address and live streams; the largest
/// request head (the request line and every header line, with what the server keeps of them)
/// and request body.
inline constexpr std::size_t kMaxConnections = 256;
inline constexpr std::size_t kMaxPerAddress = 224;
inline constexpr std::size_t kMaxStreams = 16;
inline constexpr std::size_t kMaxHead = 16 * 1024;
inline constexpr std::size_t kMaxBody = 64 * 1024;

struct WebOptions {
  ListenAddress listen{"127.0.0.1", 8080, true};
  /// The token requests that change something must carry; empty: a new one.
  std::string token;
  /// The module's device; empty: TARNIX_COM0, or the simulated module when that is not set.
  std::string device;
  uint8_t bitrate = 0;
  /// Pace the simulated module at 115200 bit/s, as a real module's line.
  bool line_rate = true;
  /// EDS or DCF files: a node (0 for every node without one of its own) and the path.
  std::vector<std::pair<uint8_t, std::string>> eds;
  /// The nodes to watch; empty: those of the module's node list.
  std::vector<uint8_t> nodes;
  /// Serve the gateway on a UNIX socket here too; empty: not.
  std::string gateway_socket;
  std::chrono::milliseconds sample_period{250};
  /// Where the page's files are; empty: found (installed, else the source tree).
  PageDirs dirs;
};

class WebServer {
 public:
  explicit WebServer(WebOptions options);
  ~WebServer();  // stops
  WebServer(const WebServer &) = delete;
  WebServer &operator=(const WebServer &) = delete;

  /// Reads the files, binds the address, opens the link (starting the simulated module when
  /// none is named), finds the nodes and starts serving; false with a reason when any step
  /// fails, and nothing is left running.
  bool start(std::string *error);
  /// Ends the streams and connections, the gateway and the watch, shuts the link down and
  /// stops the simulated module.
  void stop();

  /// The port it listens on (the one chosen when the options gave 0).
  uint16_t port() const;
  const std::string &token() const;
  /// "http://127.0.0.1:8080/?token=...": the page's address with the token.
  std::string url() const;
  /// The simulated module, or nullptr against a real one.
  sim::Module *simulated();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::tool::web
