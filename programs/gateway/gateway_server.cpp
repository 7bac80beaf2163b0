// The gateway's transports and its link. One thread serves every client from one poll loop, so
// requests run one at a time on the one link and each line goes out whole, never interleaved
// with another; SIGINT and SIGTERM reach that loop through a descriptor.
#include "gateway_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "events.h"
#include "gateway.h"
#include "numbers.h"
#include "results.h"
#include "session.h"
#include "tarnix.hpp"

namespace tarnix::tool {
namespace {

constexpr std::size_t kMaxClients = 32;
/// Requests of one client read ahead of its answers.
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kReadChunk = 4096;
/// How often forwarded messages are looked for with --events.
constexpr int kEventPollMs = 10;
/// A client that takes no response for this long is dropped.
constexpr long kSendTimeoutSeconds = 5;
constexpr int kBacklog = 16;
constexpr const char *kDefaultListen = "127.0.0.1";

struct Options {
  std::string socket_path;
  std::optional<uint16_t> tcp_port;
  std::string listen_address;
  bool events = false;
  bool help = false;
  std::string port;
  uint8_t bitrate = 0;
};

Options parse_options(std::span<const std::string> words, const std::string &port,
                      uint8_t bitrate) {
  Options options;
  options.port = port;
  options.bitrate = bitrate;
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::string name = words[k];
    std::optional<std::string> inline_value;
    if (const std::size_t equals = name.find('='); equals != std::string::npos) {
      inline_value = name.substr(equals + 1);
      name.resize(equals);
    }
    const auto value = [&] {
      if (inline_value) return *inline_value;
      if (k + 1 >= words.size()) throw UsageError("gateway: " + name + " needs a value");
      return words[++k];
    };
    if (name == "--socket") {
      options.socket_path = value();
      if (options.socket_path.empty()) throw UsageError("gateway: --socket: the path is empty");
    } else if (name == "--tcp") {
      options.tcp_port = static_cast<uint16_t>(parse_unsigned(value(), 0xFFFF, "--tcp"));
    } else if (name == "--listen") {
      options.listen_address = value();
    } else if (name == "--port") {
      options.port = value();
      if (options.port.empty()) throw UsageError("gateway: --port: the device is empty");
    } else if (name == "--bitrate") {
      options.bitrate = static_cast<uint8_t>(parse_unsigned(value(), 7, "--bitrate"));
    } else if (name == "--events" && !inline_value) {
      options.events = true;
    } else if ((name == "--help" || name == "-h") && !inline_value) {
      options.help = true;
    } else {
      throw UsageError("gateway: unknown option '" + words[k] + "' (tarnix gateway --help)");
    }
  }
  if (!options.socket_path.empty() && options.tcp_port)
    throw UsageError("gateway: --socket or --tcp, not both");
  if (!options.listen_address.empty() && !options.tcp_port)
    throw UsageError("gateway: --listen goes with --tcp");
  return options;
}

std::string system_error(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

/// The library's exports behind the gateway, each under the C++ interface's one mutex, so that
/// another face of the process may call the library between two requests.
class LibraryLink final : public gateway::Link {
 public:
  int read_sdo(uint8_t node, uint16_t index, uint8_t subindex, uint8_t *length,
               uint8_t *data) override {
    return tarnix::detail::locked(
        [&] { return Tarnix_ReadSDO(node, index, subindex, length, data); });
  }
  int write_sdo(uint8_t node, uint16_t index, uint8_t subindex, uint8_t data_length,
                const uint8_t *data, uint8_t *reply_length, uint8_t *reply) override {
    return tarnix::detail::locked([&] {
      return Tarnix_WriteSDO(node, index, subindex, data_length, data, reply_length, reply);
    });
  }
  int change_state(uint8_t node, uint8_t nmt_command) override {
    return tarnix::detail::locked([&] { return Tarnix_ChangeState(node, nmt_command); });
  }
  int get_state(uint8_t node, uint8_t *state) override {
    return tarnix::detail::locked([&] { return Tarnix_GetState(node, state); });
  }
  int guarding(uint8_t node, uint16_t guard_time, uint8_t life_time_factor) override {
    return tarnix::detail::locked(
        [&] { return Tarnix_Guarding(node, guard_time, life_time_factor); });
  }
  int send_sync(uint16_t cob_id, uint8_t period_flag, uint16_t period) override {
    return tarnix::detail::locked([&] { return Tarnix_SendSYNC(cob_id, period_flag, period); });
  }
  int scan() override {
    return tarnix::detail::locked([] { return Tarnix_ScanNodeList(); });
  }
  int read_di(uint8_t node, uint8_t channel, uint8_t *value) override {
    return tarnix::detail::locked([&] { return Tarnix_ReadDI(node, channel, value); });
  }
  int write_do(uint8_t node, uint8_t channel, uint8_t value) override {
    return tarnix::detail::locked([&] { return Tarnix_WriteDO(node, channel, value); });
  }
  int read_ai(uint8_t node, uint8_t channel, int16_t *value) override {
    return tarnix::detail::locked([&] { return Tarnix_ReadAI(node, channel, value); });
  }
  int write_ao(uint8_t node, uint8_t channel, int16_t value) override {
    return tarnix::detail::locked([&] { return Tarnix_WriteAO(node, channel, value); });
  }
  float version() override { return Tarnix_GetVersion(); }
};

/// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// SIGINT and SIGTERM as a descriptor, blocked in every thread started from here on (the
/// simulated module's and the library's receive thread), so that no call is interrupted. They
/// end the gateway even when it was started ignoring them, as a background job of a script is.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&mask_);
    sigaddset(&mask_, SIGINT);
    sigaddset(&mask_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mask_, &previous_);
    std::signal(SIGINT, SIG_DFL);  // blocked, so they wait for the descriptor
    std::signal(SIGTERM, SIG_DFL);
    fd_.reset(signalfd(-1, &mask_, SFD_NONBLOCK | SFD_CLOEXEC));
  }
  /// Takes the signals that came, so that none is left pending when the mask goes back.
  ~StopSignals() {
    signalfd_siginfo info{};
    while (fd_.get() >= 0 && ::read(fd_.get(), &info, sizeof info) == sizeof info) {
    }
    fd_.reset();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  int fd() const { return fd_.get(); }
  bool ok() const { return fd_.get() >= 0; }

 private:
  sigset_t mask_{};
  sigset_t previous_{};
  Descriptor fd_;
};

/// The UNIX socket at a path, made for its owner alone. It replaces only a stale socket (one
/// nobody answers on), never another file, and is removed at the end only while still ours.
class UnixListener {
 public:
  bool open(const std::string &path, std::string *error);
  ~UnixListener();
  int fd() const { return fd_.get(); }

 private:
  bool fail(std::string *error, std::string text) {
    *error = std::move(text);
    return false;
  }
  bool clear_stale(const sockaddr_un &address, std::string *error);

  std::string path_;
  Descriptor fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool made_ = false;
};

bool UnixListener::clear_stale(const sockaddr_un &address, std::string *error) {
  struct stat existing {};
  if (::lstat(path_.c_str(), &existing) != 0)
    return errno == ENOENT || fail(error, system_error(path_));
  if (!S_ISSOCK(existing.st_mode))
    return fail(error, path_ + " exists and is not a socket; it is left alone");
  Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return fail(error, system_error("socket"));
  const auto *any = reinterpret_cast<const sockaddr *>(&address);
  if (::connect(probe.get(), any, sizeof address) == 0)
    return fail(error, "a server already answers on " + path_);
  if (errno != ECONNREFUSED) return fail(error, system_error(path_));
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(error, system_error(path_));
  return true;
}

bool UnixListener::open(const std::string &path, std::string *error) {
  path_ = path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return fail(error, "--socket: the path is longer than " +
                           std::to_string(sizeof address.sun_path - 1) + " bytes");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (!clear_stale(address, error)) return false;
  fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd_.get() < 0) return fail(error, system_error("socket"));
  // The socket appears with mode 0600 at once: there is no moment another user could connect.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(fd_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
  ::umask(previous);
  if (bound != 0) return fail(error, system_error(path));
  struct stat made {};
  if (::lstat(path.c_str(), &made) != 0) return fail(error, system_error(path));
  made_ = true;
  device_ = made.st_dev;
  inode_ = made.st_ino;
  if (::listen(fd_.get(), kBacklog) != 0) return fail(error, system_error("listen"));
  return true;
}

UnixListener::~UnixListener() {
  struct stat now {};
  if (made_ && ::lstat(path_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
      now.st_dev == device_ && now.st_ino == inode_)
    ::unlink(path_.c_str());
}

/// A TCP listener on a numeric address; `where` says the address and port it got.
Descriptor open_tcp(const std::string &host, uint16_t port, std::string *where,
                    std::string *error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo *found = nullptr;
  const std::string service = std::to_string(port);
  if (const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
    *error = "--listen: '" + host + "' is no numeric address (" + gai_strerror(failed) + ")";
    return {};
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo *)> owner(found, freeaddrinfo);
  Descriptor fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (fd.get() < 0 || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    *error = system_error("--tcp " + host + " port " + service);
    return {};
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &length);
  char name[INET6_ADDRSTRLEN] = "";
  const bool v6 = bound.ss_family == AF_INET6;
  const auto *in4 = reinterpret_cast<const sockaddr_in *>(&bound);
  const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&bound);
  ::inet_ntop(bound.ss_family, v6 ? static_cast<const void *>(&in6->sin6_addr) : &in4->sin_addr,
              name, sizeof name);
  const uint16_t got = ntohs(v6 ? in6->sin6_port : in4->sin_port);
  *where = (v6 ? "[" + std::string(name) + "]" : std::string(name)) + ":" + std::to_string(got);
  return fd;
}

/// One client: where its requests come from and its responses go, its unfinished line and
/// its own default node.
struct Client {
  Client(int in_fd, int out_fd, bool is_socket, gateway::Link &link, Descriptor connection = {})
      : in(in_fd), out(out_fd), socket(is_socket), responder(link), owned(std::move(connection)) {}
  int in;
  int out;
  bool socket;
  gateway::LineReader reader;
  std::deque<gateway::LineReader::Line> pending;  ///< requests read, not answered yet
  gateway::Responder responder;
  Descriptor owned;    ///< the connection, closed with the client
  bool ended = false;  ///< nothing more comes from it
  bool gone = false;   ///< it takes nothing more either
};

/// Writes one whole line and its CR LF; false when the client cannot take it.
bool send_line(const Client &client, std::string line) {
  line += "\r\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = client.socket ? ::send(client.out, rest.data(), rest.size(), MSG_NOSIGNAL)
                                    : ::write(client.out, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void say(const std::string &text) {
  std::fprintf(stderr, "tarnix gateway: %s\n", text.c_str());
}

/// Every client from one loop: requests are taken in turns, one line of each client with one
/// waiting, run on the link and answered before the next is looked at; forwarded messages go
/// out between requests.
class Server {
 public:
  Server(gateway::Link &link, bool events, int stop_fd)
      : link_(link), events_(events), stop_fd_(stop_fd) {}

  /// Serves standard input and output until the end of input or a stop signal.
  void serve_stdio() {
    clients_.push_back(std::make_unique<Client>(STDIN_FILENO, STDOUT_FILENO, false, link_));
    serve(-1);
  }
  /// Serves the connections a listener takes until a stop signal.
  void serve(int listener);

 private:
  void drop(Client &client, const char *why) {
    say(why);
    client.gone = true;
    client.pending.clear();
  }
  /// Polls the stop signal, the listener and every client that may send more; false on stop.
  bool wait(int listener);
  void accept_client(int listener);
  void read_from(Client &client);
  void answer_next(Client &client);
  void forward_events();

  gateway::Link &link_;
  bool events_;
  int stop_fd_;
  std::vector<std::unique_ptr<Client>> clients_;
};

void Server::serve(int listener) {
  while (wait(listener)) {
    for (const auto &client : clients_)
      if (!client->pending.empty()) answer_next(*client);
    if (events_) forward_events();
    std::erase_if(clients_,
                  [](const auto &c) { return c->gone || (c->ended && c->pending.empty()); });
    if (listener < 0 && clients_.empty()) return;
  }
}

bool Server::wait(int listener) {
  const bool accepting = listener >= 0 && clients_.size() < kMaxClients;
  std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {accepting ? listener : -1, POLLIN, 0}};
  bool waiting = false;
  for (const auto &client : clients_) {
    // A client with many requests waiting is not read until they are answered.
    const bool reading = !client->ended && client->pending.size() < kMaxPending;
    fds.push_back({reading ? client->in : -1, POLLIN, 0});
    waiting = waiting || !client->pending.empty();
  }
  const int timeout = waiting ? 0 : events_ ? kEventPollMs : -1;
  if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
    say(system_error("poll"));
    return false;
  }
  if (fds[0].revents != 0) {
    say("stopped by a signal; shutting the link down");
    return false;
  }
  const std::size_t polled = clients_.size();
  for (std::size_t k = 0; k < polled; ++k)
    if (fds[k + 2].revents != 0) read_from(*clients_[k]);
  if ((fds[1].revents & POLLIN) != 0) accept_client(listener);
  return true;
}

void Server::accept_client(int listener) {
  Descriptor fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.get() < 0) return;  // the client went away before it was taken
  const timeval timeout{kSendTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Each response goes out at once, not held back for the next (TCP only; a UNIX socket refuses).
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int connection = fd.get();
  clients_.push_back(std::make_unique<Client>(connection, connection, true, link_, std::move(fd)));
}

void Server::read_from(Client &client) {
  char chunk[kReadChunk];
  const ssize_t n = client.socket ? ::recv(client.in, chunk, sizeof chunk, 0)
                                  : ::read(client.in, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // The requests that came whole are still answered; a line cut off is not run.
    if (client.reader.partial())
      say(client.socket ? "a client left in the middle of a request; that request is dropped"
                        : "the input ended in the middle of a request; that request is dropped");
    client.ended = true;
    return;
  }
  for (auto &line : client.reader.feed({chunk, static_cast<std::size_t>(n)}))
    client.pending.push_back(std::move(line));
}

void Server::answer_next(Client &client) {
  const gateway::LineReader::Line line = std::move(client.pending.front());
  client.pending.pop_front();
  const std::string response = line.overlong ? client.responder.answer_overlong(line.text)
                                             : client.responder.answer(line.text);
  if (!response.empty() && !send_line(client, response))
    drop(client, "a client did not take its response; it is dropped");
}

void Server::forward_events() {
  // A look takes what has come since the last one, boundedly, so that requests go on.
  constexpr int kEventsPerLook = 100;
  for (int k = 0; k < kEventsPerLook; ++k) {
    const EventRecord event = take_event();
    if (!event.written) return;
    const std::string line = gateway::event_line(event);
    for (const auto &client : clients_)
      if (!client->gone && !line.empty() && !send_line(*client, line))
        drop(*client, "a client did not take a forwarded message; it is dropped");
  }
}

/// Where the gateway listens, as the ready line says it; the listener's descriptor or -1.
struct Transport {
  UnixListener unix_socket;
  Descriptor tcp;
  int listener = -1;
  std::string where = "standard input and output";
};

bool open_transport(const Options &options, Transport &transport) {
  std::string error;
  if (!options.socket_path.empty()) {
    if (!transport.unix_socket.open(options.socket_path, &error)) {
      say(error);
      return false;
    }
    transport.listener = transport.unix_socket.fd();
    transport.where = "the UNIX socket " + options.socket_path;
  } else if (options.tcp_port) {
    const std::string host =
        options.listen_address.empty() ? kDefaultListen : options.listen_address;
    std::string bound;
    transport.tcp = open_tcp(host, *options.tcp_port, &bound, &error);
    if (transport.tcp.get() < 0) {
      say(error);
      return false;
    }
    transport.listener = transport.tcp.get();
    transport.where = "TCP " + bound + " (no login: anyone who can connect drives the module)";
  }
  return true;
}

}  // namespace

std::string gateway_help() {
  return "usage: tarnix [--port DEVICE] [--bitrate INDEX] gateway [--socket PATH | --tcp PORT\n"
         "                [--listen ADDRESS]] [--events]\n"
         "\n"
         "Serves the CANopen ASCII gateway protocol on the module: one request a line, such as\n"
         "'[1] 5 r 0x1018 1 u32', each answered by one line ('[1] 5526094', '[1] OK',\n"
         "'[1] ERROR:<code> #<text>'); docs/gateway.md has the commands. Without --port and\n"
         "without TARNIX_COM0 it starts the simulated module in-process (nodes 2 and 5).\n"
         "\n"
         "  (no transport)    standard input and output; the gateway ends at the end of input\n"
         "  --socket PATH     a UNIX socket at PATH, usable by its owner alone (mode 0600); a\n"
         "                    stale socket there is replaced, any other file is left alone\n"
         "  --tcp PORT        TCP on 127.0.0.1 port PORT (0: a free port, shown on stderr).\n"
         "                    TCP HAS NO LOGIN: whoever can connect drives the module\n"
         "  --listen ADDRESS  the numeric address --tcp binds instead of 127.0.0.1\n"
         "  --events          forward the module's unsolicited messages as lines without a\n"
         "                    sequence number: '5 EMCY ...', '5 BOOT_UP', 'pdo 0x185 ...'\n"
         "  --port DEVICE, --bitrate INDEX   as before any tarnix command\n"
         "\n"
         "Several clients may connect to a socket; their requests run one at a time on the one\n"
         "link. SIGINT and SIGTERM end the gateway, which shuts the link down first.\n";
}

struct GatewaySocket::Impl {
  UnixListener listener;
  LibraryLink link;
};

GatewaySocket::GatewaySocket() : impl_(std::make_unique<Impl>()) {}
GatewaySocket::~GatewaySocket() = default;

bool GatewaySocket::open(const std::string &path, std::string *error) {
  return impl_->listener.open(path, error);
}

void GatewaySocket::serve(int stop_fd) {
  Server server(impl_->link, false, stop_fd);
  server.serve(impl_->listener.fd());
}

int run_gateway(std::span<const std::string> words, const std::string &port, uint8_t bitrate) {
  const Options options = parse_options(words, port, bitrate);
  if (options.help) {
    std::fputs(gateway_help().c_str(), stdout);
    return 0;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);  // a client that went away shows as a failed send
  const StopSignals stop;
  if (!stop.ok()) {
    say(system_error("signalfd"));
    return 1;
  }
  Transport transport;
  if (!open_transport(options, transport)) return 1;

  if (!options.port.empty()) ::setenv("TARNIX_COM0", options.port.c_str(), 1);
  SessionOptions session_options;
  session_options.simulate = options.port.empty() && std::getenv("TARNIX_COM0") == nullptr;
  session_options.bitrate = options.bitrate;
  Session session(session_options);
  std::string error;
  if (!session.prepare(&error)) {
    say("the simulated module did not start: " + error);
    return 1;
  }
  if (const std::error_code configured = session.open()) {
    say("configure: " + configured.message());
    session.finish();
    return 1;
  }
  say("serving " + transport.where);
  {
    LibraryLink link;
    Server server(link, options.events, stop.fd());
    transport.listener < 0 ? server.serve_stdio() : server.serve(transport.listener);
  }
  if (const std::error_code shutdown = session.finish()) {
    say("shutdown at the end: " + shutdown.message());
    return 1;
  }
  return 0;
}

}  // namespace tarnix::tool
