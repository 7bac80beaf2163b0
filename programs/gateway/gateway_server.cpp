// The gateway's transports and its link. One thread serves every client from one poll loop, so
// requests run one at a time on the one link and each line goes out whole, never interleaved
// with another. A socket client's lines wait in its own bounded buffer, written as it takes
// them, so that one that does not read costs only itself. A client that sends no request and
// takes no forwarded messages is idle: it is closed after the idle timeout, and the one idle the
// longest makes room when every place is taken. SIGINT and SIGTERM reach that loop through a
// descriptor.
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gateway.h"
#include "numbers.h"
#include "session.h"
#include "tarnix.hpp"

namespace tarnix::tool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxClients = 32;
/// Requests of one client read ahead of its answers.
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kReadChunk = 4096;
/// Bytes a socket client has not taken yet beyond what its socket holds; one that lets more
/// pile up is dropped.
constexpr std::size_t kMaxUnsent = 64 * 1024;
/// How often forwarded messages are looked for while a client takes them.
constexpr int kEventPollMs = 10;
/// A client turned away at the limit has this long to read why before it is closed, and at
/// most this many wait so at once.
constexpr auto kRefusedLinger = std::chrono::seconds(1);
constexpr std::size_t kMaxRefused = 32;
/// A socket client that sends no request and takes no forwarded messages is closed after this
/// long, unless --idle-timeout says otherwise.
constexpr auto kDefaultIdleTimeout = std::chrono::seconds(300);
constexpr uint32_t kMaxIdleTimeoutSeconds = 86400;
constexpr const char *kDefaultListen = "127.0.0.1";

struct Options {
  std::string socket_path;
  std::optional<uint16_t> tcp_port;
  std::optional<std::string> listen_address;
  bool events = false;
  bool help = false;
  std::optional<std::chrono::seconds> idle_timeout;  ///< kDefaultIdleTimeout when not given
  std::string port;
  uint8_t bitrate = 0;
};

/// An address --listen takes: IPv4 or IPv6 (with a zone, fe80::1%lo), written as numbers, never
/// a name to look up; what the listener's own lookup takes.
bool numeric_address(const std::string &text) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *found = nullptr;
  if (text.empty() || ::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

void check_options(const Options &options) {
  if (!options.socket_path.empty() && options.tcp_port)
    throw UsageError("gateway: --socket or --tcp, not both");
  if (options.socket_path.size() >= sizeof(sockaddr_un{}.sun_path))
    throw UsageError("gateway: --socket: the path is longer than " +
                     std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
                     " bytes, the most a UNIX socket takes");
  if (options.listen_address && !options.tcp_port)
    throw UsageError("gateway: --listen goes with --tcp");
  if (options.listen_address && !numeric_address(*options.listen_address))
    throw UsageError("gateway: --listen: '" + *options.listen_address +
                     "' is no numeric address (such as 127.0.0.1 or ::1)");
  if (options.idle_timeout && options.socket_path.empty() && !options.tcp_port)
    throw UsageError("gateway: --idle-timeout goes with --socket or --tcp");
  if (options.events && (!options.socket_path.empty() || options.tcp_port))
    throw UsageError(
        "gateway: --events is for standard input and output; a client of a socket asks for "
        "forwarded messages with the request 'set events on'");
}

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
      options.bitrate =
          static_cast<uint8_t>(parse_unsigned(value(), tarnix::kMaxBitrateIndex, "--bitrate"));
    } else if (name == "--idle-timeout") {
      options.idle_timeout =
          std::chrono::seconds(parse_unsigned(value(), kMaxIdleTimeoutSeconds, "--idle-timeout"));
      if (options.idle_timeout->count() == 0)
        throw UsageError("gateway: --idle-timeout: 0 seconds would close every client at once");
    } else if (name == "--events" && !inline_value) {
      options.events = true;
    } else if ((name == "--help" || name == "-h") && !inline_value) {
      options.help = true;
    } else {
      throw UsageError("gateway: unknown option '" + words[k] + "' (tarnix gateway --help)");
    }
  }
  check_options(options);
  return options;
}

std::string system_error(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

/// The most connections the system lets wait for accept(): a burst of clients that connect at
/// once, each with a non-blocking connect, is taken whole.
int listen_backlog() {
  int most = SOMAXCONN;
  if (std::FILE *file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    int read = 0;
    if (std::fscanf(file, "%d", &read) == 1 && read > most) most = read;
    std::fclose(file);
  }
  return most;
}

/// The library behind the gateway, through its C++ interface: every call takes the
/// interface's one mutex, so no two calls of the process overlap.
/// What the requests set up in the module (a scan, guarding, SYNC production) goes into
/// `setup`, when there is one, so that it is set up again after a module reset.
class LibraryLink final : public gateway::Link {
 public:
  explicit LibraryLink(tarnix::Link &link, ModuleSetup *setup = nullptr)
      : link_(link), setup_(setup) {}

  tarnix::Upload upload(uint8_t node, uint16_t index, uint8_t subindex) override {
    return link_.node(node).upload(index, subindex);
  }
  void download(uint8_t node, uint16_t index, uint8_t subindex,
                std::span<const uint8_t> bytes) override {
    link_.node(node).write_bytes(index, subindex, bytes);
  }
  void set_state(uint8_t node, tarnix::NmtCommand command) override {
    link_.node(node).set_state(command);
  }
  tarnix::NmtState state(uint8_t node) override { return link_.node(node).state(); }
  void guard(uint8_t node, uint16_t guard_time, uint8_t life_time_factor) override {
    link_.node(node).guard(guard_time, life_time_factor);
    if (setup_ != nullptr) setup_->guarding(node, guard_time, life_time_factor);
  }
  void sync(uint16_t cob_id, std::optional<uint16_t> period) override {
    if (!period) return link_.send_sync(cob_id);
    link_.produce_sync(cob_id, *period);
    if (setup_ != nullptr) setup_->sync_produced(cob_id, *period);
  }
  void scan() override {
    link_.scan();
    if (setup_ != nullptr) setup_->scanned();
  }
  uint8_t read_di(uint8_t node, uint8_t channel) override {
    return link_.node(node).read_di(channel);
  }
  void write_do(uint8_t node, uint8_t channel, uint8_t value) override {
    link_.node(node).write_do(channel, value);
  }
  int16_t read_ai(uint8_t node, uint8_t channel) override {
    return link_.node(node).read_ai(channel);
  }
  void write_ao(uint8_t node, uint8_t channel, int16_t value) override {
    link_.node(node).write_ao(channel, value);
  }
  std::optional<tarnix::Event> next_event() override { return link_.next_event(); }
  float version() override { return tarnix::version(); }

  tarnix::Link &link() { return link_; }

 private:
  tarnix::Link &link_;
  ModuleSetup *setup_;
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
  if (::listen(fd_.get(), listen_backlog()) != 0) return fail(error, system_error("listen"));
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
      ::listen(fd.get(), listen_backlog()) != 0) {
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

/// One client: where its requests come from and its responses go, its unfinished line, what
/// it has not taken yet and its own default node and choice of forwarded messages.
struct Client {
  Client(int in_fd, int out_fd, bool is_socket, gateway::Link &link, bool events,
         const gateway::DictionaryOf &dictionary_of, Descriptor connection = {})
      : in(in_fd),
        out(out_fd),
        socket(is_socket),
        responder(link, events, dictionary_of),
        owned(std::move(connection)) {}
  int in;
  int out;
  bool socket;
  gateway::LineReader reader;
  std::deque<gateway::LineReader::Line> pending;  ///< requests read, not answered yet
  gateway::Responder responder;
  Descriptor owned;    ///< the connection, closed with the client
  std::string unsent;  ///< lines a socket client has not taken yet
  bool ended = false;  ///< nothing more comes from it
  bool gone = false;   ///< it takes nothing more either
  /// Turned away at the limit or closed as idle: told why, its input dropped until then, then
  /// closed.
  std::optional<Clock::time_point> refused_until;
  /// When it last sent a whole request or took part of its responses; from this on it is idle
  /// while it sends no request and takes no forwarded messages.
  Clock::time_point active = Clock::now();
  /// One that stopped sending but does not take what waits for it is idle too.
  bool idle() const {
    return socket && !gone && !refused_until && pending.empty() && !responder.events() &&
           !(ended && unsent.empty());
  }
};

/// Writes all of a text to a descriptor that blocks; false when it cannot take it.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void say(const std::string &text) {
  std::fprintf(stderr, "tarnix gateway: %s\n", text.c_str());
}

/// Every client from one loop: requests are taken in turns, one line of each client with one
/// waiting, run on the link and answered before the next is looked at; forwarded messages go
/// out between requests, to the clients that asked for them.
/// With a `restore` step, once the module reset (the C++ interface configured the link again)
/// the server sets up again what was set up, before the next request, says so on stderr and
/// sends "0 MODULE_RESET #module reset: link configured again" to the clients that take
/// forwarded messages.
class Server {
 public:
  using Restore = std::function<std::optional<std::string>()>;

  Server(gateway::Link &link, int stop_fd, gateway::DictionaryOf dictionary_of = {},
         Restore restore = {}, Clock::duration idle_timeout = kDefaultIdleTimeout)
      : link_(link),
        stop_fd_(stop_fd),
        dictionary_of_(std::move(dictionary_of)),
        restore_(std::move(restore)),
        idle_timeout_(idle_timeout) {}

  /// Serves standard input and output until the end of input or a stop signal; with `events`
  /// the client takes forwarded messages from the start.
  void serve_stdio(bool events) {
    clients_.push_back(std::make_unique<Client>(STDIN_FILENO, STDOUT_FILENO, false, link_, events,
                                                dictionary_of_));
    serve(-1);
  }
  /// Serves the connections a listener takes until a stop signal.
  void serve(int listener);
  /// Every socket client is refused "set events on" with this reason (see Responder).
  void refuse_events(std::string reason) { events_refusal_ = std::move(reason); }
  /// The errno of a failed write to standard output, 0 when none failed.
  int output_error() const { return output_error_; }

 private:
  void drop(Client &client, const char *why) {
    if (!client.refused_until) say(why);
    client.gone = true;
    client.pending.clear();
    client.unsent.clear();
  }
  /// Polls the stop signal, the listener and every client that may send or take more; false
  /// on stop.
  bool wait(int listener);
  int timeout() const;
  void accept_client(int listener);
  void refuse(Descriptor fd);
  /// Tells a socket client why in one line and closes it once it has had a second to read it.
  void part(Client &client, const std::string &why);
  /// Closes the clients idle for longer than the idle timeout.
  void close_idle();
  void read_from(Client &client);
  void answer_next(Client &client);
  /// Queues one line for a client and writes what it takes now; drops a client that cannot
  /// take it or has let too much pile up.
  void send(Client &client, const std::string &line);
  void flush(Client &client);
  void forward_events();
  /// Sets up again after a module reset, when there was one.
  void catch_up();
  bool serving(const Client &client) const { return !client.gone && !client.refused_until; }

  gateway::Link &link_;
  int stop_fd_;
  gateway::DictionaryOf dictionary_of_;
  Restore restore_;
  Clock::duration idle_timeout_;
  std::string events_refusal_;
  std::vector<std::unique_ptr<Client>> clients_;
  /// Standard output failed: the errno of its write, told on stderr and in the exit status.
  int output_error_ = 0;
};

void Server::serve(int listener) {
  while (wait(listener)) {
    for (const auto &client : clients_)
      if (!client->pending.empty() && !client->gone) answer_next(*client);
    if (std::any_of(clients_.begin(), clients_.end(),
                    [this](const auto &c) { return serving(*c) && c->responder.events(); }))
      forward_events();
    catch_up();
    close_idle();
    const auto now = Clock::now();
    std::erase_if(clients_, [now](const auto &c) {
      return c->gone || (c->refused_until && now >= *c->refused_until) ||
             (c->ended && c->pending.empty() && c->unsent.empty());
    });
    if (listener < 0 && clients_.empty()) return;
  }
}

int Server::timeout() const {
  bool events = false;
  std::optional<Clock::time_point> next;  // the next close of a client turned away or idle
  const auto sooner = [&next](Clock::time_point when) {
    if (!next || when < *next) next = when;
  };
  for (const auto &client : clients_) {
    if (!client->pending.empty()) return 0;
    events = events || (serving(*client) && client->responder.events());
    if (client->refused_until) sooner(*client->refused_until);
    if (client->idle()) sooner(client->active + idle_timeout_);
  }
  if (events) return kEventPollMs;
  if (!next) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
}

bool Server::wait(int listener) {
  std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listener, POLLIN, 0}};
  for (const auto &client : clients_) {
    // A client with many requests waiting is not read until they are answered.
    const bool reading = !client->ended && client->pending.size() < kMaxPending;
    const bool writing = client->socket && !client->unsent.empty();
    const auto events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
    fds.push_back({events != 0 && !client->gone ? client->in : -1, events, 0});
  }
  if (::poll(fds.data(), fds.size(), timeout()) < 0 && errno != EINTR) {
    say(system_error("poll"));
    return false;
  }
  if (fds[0].revents != 0) {
    say("stopped by a signal; shutting the link down");
    return false;
  }
  const std::size_t polled = clients_.size();
  for (std::size_t k = 0; k < polled; ++k) {
    Client &client = *clients_[k];
    const short revents = fds[k + 2].revents;
    if ((revents & POLLOUT) != 0) flush(client);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !client.ended && !client.gone)
      read_from(client);
  }
  if ((fds[1].revents & POLLIN) != 0) accept_client(listener);
  return true;
}

void Server::accept_client(int listener) {
  Descriptor fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (fd.get() < 0) return;  // the client went away before it was taken
  // Each response goes out at once, not held back for the next (TCP only; a UNIX socket refuses).
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto served = std::count_if(clients_.begin(), clients_.end(), [this](const auto &c) {
    return serving(*c) && !(c->ended && c->pending.empty() && c->unsent.empty());
  });
  if (static_cast<std::size_t>(served) >= kMaxClients) {
    // The client idle the longest makes room; with none idle the new one is turned away.
    Client *oldest = nullptr;
    for (const auto &client : clients_)
      if (client->idle() && (oldest == nullptr || client->active < oldest->active))
        oldest = client.get();
    if (oldest == nullptr) return refuse(std::move(fd));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - oldest->active).count();
    say("the client idle the longest (" + std::to_string(seconds) +
        " s) was closed to make room for another");
    part(*oldest, std::to_string(kMaxClients) +
                      " clients are connected and this one was idle the longest; this "
                      "connection is closed to make room for another");
  }
  const int connection = fd.get();
  clients_.push_back(std::make_unique<Client>(connection, connection, true, link_, false,
                                              dictionary_of_, std::move(fd)));
  if (!events_refusal_.empty()) clients_.back()->responder.refuse_events(events_refusal_);
}

void Server::refuse(Descriptor fd) {
  say("a client beyond the limit of " + std::to_string(kMaxClients) +
      ", none of them idle, was turned away");
  const int connection = fd.get();
  clients_.push_back(std::make_unique<Client>(connection, connection, true, link_, false,
                                              dictionary_of_, std::move(fd)));
  if (!events_refusal_.empty()) clients_.back()->responder.refuse_events(events_refusal_);
  part(*clients_.back(), std::to_string(kMaxClients) +
                             " clients are connected, the most the gateway serves, and none "
                             "is idle; this connection is closed");
}

/// The client's input is read and dropped until it is closed, since closing with input unread
/// could reset the connection before the line is read. A client that has not taken what came
/// before, or one beyond the clients already closing so, is closed at once.
void Server::part(Client &client, const std::string &why) {
  const std::string line = gateway::unsolicited_error(gateway::Error::internal_state, why) + "\r\n";
  const auto closing = std::count_if(clients_.begin(), clients_.end(),
                                     [](const auto &c) { return c->refused_until.has_value(); });
  // An empty socket takes one line whole.
  const bool sent = client.unsent.empty() &&
                    ::send(client.out, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                        static_cast<ssize_t>(line.size());
  client.pending.clear();
  client.unsent.clear();
  if (!sent || static_cast<std::size_t>(closing) >= kMaxRefused) {
    client.gone = true;
    return;
  }
  ::shutdown(client.out, SHUT_WR);
  client.refused_until = Clock::now() + kRefusedLinger;
}

void Server::close_idle() {
  const auto now = Clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle_timeout_).count();
  for (const auto &client : clients_) {
    if (!client->idle() || now - client->active < idle_timeout_) continue;
    say("a client idle for " + std::to_string(seconds) + " s was closed");
    part(*client, "idle for " + std::to_string(seconds) +
                      " s, with no request and no forwarded messages asked for; this connection "
                      "is closed");
  }
}

void Server::read_from(Client &client) {
  char chunk[kReadChunk];
  const ssize_t n = client.socket ? ::recv(client.in, chunk, sizeof chunk, 0)
                                  : ::read(client.in, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (client.refused_until) {
    if (n <= 0) client.gone = true;  // it read the line and left
    return;
  }
  if (n <= 0) {
    // The requests that came whole are still answered; a line cut off is not run.
    if (client.reader.partial())
      say(client.socket ? "a client left in the middle of a request; that request is dropped"
                        : "the input ended in the middle of a request; that request is dropped");
    client.ended = true;
    return;
  }
  for (auto &line : client.reader.feed({chunk, static_cast<std::size_t>(n)})) {
    client.pending.push_back(std::move(line));
    client.active = Clock::now();
  }
}

void Server::answer_next(Client &client) {
  // What came before this request goes out first, and never to a client that asks for
  // forwarded messages with it.
  forward_events();
  catch_up();
  if (client.gone) return;
  const gateway::LineReader::Line line = std::move(client.pending.front());
  client.pending.pop_front();
  // A line that holds no request is answered with an empty line.
  send(client, line.overlong ? client.responder.answer_overlong(line.text)
                             : client.responder.answer(line.text));
  client.active = Clock::now();
}

void Server::send(Client &client, const std::string &line) {
  if (client.gone) return;
  if (!client.socket) {
    // Standard output is the one client: waiting for it keeps nobody else waiting.
    errno = 0;
    if (!write_all(client.out, line + "\r\n")) {
      output_error_ = errno != 0 ? errno : EIO;
      drop(client, ("writing standard output: " + std::string(std::strerror(output_error_)) +
                    "; the client is dropped")
                       .c_str());
    }
    return;
  }
  client.unsent += line;
  client.unsent += "\r\n";
  flush(client);
  if (!client.gone && client.unsent.size() > kMaxUnsent)
    drop(client, "a client did not take its responses; it is dropped");
}

void Server::flush(Client &client) {
  while (!client.unsent.empty() && !client.gone) {
    const ssize_t n = ::send(client.out, client.unsent.data(), client.unsent.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return drop(client, "a client left before it took its responses; it is dropped");
    client.unsent.erase(0, static_cast<std::size_t>(n));
    client.active = Clock::now();
  }
}

void Server::forward_events() {
  // A look takes what has come since the last one, boundedly, so that requests go on. What
  // no client asked for is dropped.
  constexpr int kEventsPerLook = 100;
  for (int k = 0; k < kEventsPerLook; ++k) {
    std::optional<tarnix::Event> event;
    try {
      event = link_.next_event();
    } catch (const tarnix::Error &error) {
      say("forwarded messages: " + std::string(error.what()));
      return;
    }
    if (!event) return;
    const std::string line = gateway::event_line(*event);
    for (const auto &client : clients_)
      if (serving(*client) && client->responder.events()) send(*client, line);
  }
}

void Server::catch_up() {
  if (!restore_) return;
  const std::optional<std::string> report = restore_();
  if (!report) return;
  say(*report);
  for (const auto &client : clients_)
    if (serving(*client) && client->responder.events())
      send(*client, std::string(gateway::kModuleResetLine));
}

/// Sets up again what `setup` holds once the module reset; the text for the log.
Server::Restore restorer(ModuleSetup &setup, tarnix::Link &link) {
  return [&setup, &link]() -> std::optional<std::string> {
    const std::optional<ModuleSetup::Restored> restored = setup.restore_if_reset(link);
    if (!restored) return std::nullopt;
    return ModuleSetup::report(*restored);
  };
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
        options.listen_address ? *options.listen_address : std::string(kDefaultListen);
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
         "                [--listen ADDRESS] [--idle-timeout SECONDS]] [--events]\n"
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
         "  --idle-timeout SECONDS\n"
         "                    a socket client that sends no request for this long and has not\n"
         "                    asked for forwarded messages is closed (1 to 86400; 300)\n"
         "  --events          standard input and output only: forward the module's unsolicited\n"
         "                    messages from the start, as lines without a sequence number:\n"
         "                    '5 EMCY ...', '5 BOOT_UP', 'pdo 0x185 ...'. Any client asks for\n"
         "                    them with the request 'set events on' (and 'set events off')\n"
         "  --port DEVICE, --bitrate INDEX   as before any tarnix command\n"
         "\n"
         "Every line a client sends gets one response line; a blank or comment line gets an\n"
         "empty one. Up to 32 clients may connect to a socket; their requests run one at a time\n"
         "on the one link, and one that does not read its responses is dropped, not waited for.\n"
         "When 32 are connected, the one idle the longest is closed to make room for another.\n"
         "SIGINT and SIGTERM end the gateway, which shuts the link down first.\n";
}

struct GatewaySocket::Impl {
  UnixListener listener;
  std::string events_refusal;
};

GatewaySocket::GatewaySocket() : impl_(std::make_unique<Impl>()) {}
GatewaySocket::~GatewaySocket() = default;

void GatewaySocket::refuse_events(std::string reason) {
  impl_->events_refusal = std::move(reason);
}

bool GatewaySocket::open(const std::string &path, std::string *error) {
  return impl_->listener.open(path, error);
}

void GatewaySocket::serve(tarnix::Link &link, int stop_fd, gateway::DictionaryOf dictionary_of,
                          ModuleSetup *setup) {
  LibraryLink library(link, setup);
  Server server(library, stop_fd, std::move(dictionary_of));
  server.refuse_events(impl_->events_refusal);
  server.serve(impl_->listener.fd());
}

int run_gateway(std::span<const std::string> words, const std::string &port, uint8_t bitrate,
                const DeviceFiles &files) {
  const Options options = parse_options(words, port, bitrate);
  if (options.help) {
    std::fputs(gateway_help().c_str(), stdout);
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    say(system_error("writing standard output"));
    return 1;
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
  session_options.device_files = files;
  Session session(session_options);
  std::string error;
  if (!session.prepare(&error)) {
    say("the simulated module did not start: " + error);
    return 1;
  }
  std::string problem;
  if (const std::error_code configured = session.open(&problem)) {
    say("configure: " + (problem.empty() ? configured.message() : problem));
    session.finish();
    return 1;
  }
  say("serving " + transport.where);
  int output_error = 0;
  {
    LibraryLink library(session.link(), &session.setup());
    Server server(
        library, stop.fd(), [&files](uint8_t node) { return files.dictionary(node).get(); },
        restorer(session.setup(), session.link()),
        options.idle_timeout.value_or(kDefaultIdleTimeout));
    transport.listener < 0 ? server.serve_stdio(options.events) : server.serve(transport.listener);
    output_error = server.output_error();
  }
  if (const std::error_code shutdown = session.finish()) {
    say("shutdown at the end: " + shutdown.message());
    return 1;
  }
  // Standard output that took no more is a failure, as for every tarnix command.
  return output_error != 0 ? 1 : 0;
}

}  // namespace tarnix::tool
