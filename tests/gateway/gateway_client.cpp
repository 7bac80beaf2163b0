// Plays a script of requests and expected responses against `tarnix gateway`, line by line as
// a client of the protocol does, over a UNIX socket, TCP, or the standard input and output of
// a gateway it starts itself; or sends a file of requests as the common line-by-line client
// does: one line, then what comes up to the first CR LF, then the next line.
//
// usage: gateway_client unix:PATH SCRIPT
//        gateway_client tcp:PORT SCRIPT           (127.0.0.1)
//        gateway_client stdio SCRIPT PROGRAM ARGS...
//        gateway_client unix:PATH|tcp:PORT --lines FILE
//                       every line of FILE as it is, blank and comment lines too; each
//                       response line is printed, CR LF removed
//        gateway_client unix:PATH|tcp:PORT --idle-clients N [--rounds R]
//                       opens N connections that send nothing, then R times (20) a normal
//                       client connects, sends one request and waits at most 5 s for its
//                       answer; prints one line of figures: how many idle connections the
//                       gateway closed, how many normal clients were answered and how fast.
//                       Status 0 when every one was answered, 1 otherwise
//
// The run starts with one connection, "main". Script lines (one space after the directive):
//   > TEXT        send TEXT and LF          >r TEXT   send TEXT, CR and LF
//   >> TEXT       send TEXT without a line end (a request cut off)
//   >* N TEXT     send TEXT padded with 'x' to N characters, and LF
//   < TEXT        the next line is exactly TEXT, ended by CR LF ("<" alone: an empty line)
//   <~ REGEX      the next line matches REGEX, POSIX extended (for values that change with time)
//   << TEXT       lines up to one that is exactly TEXT; every line before it is a forwarded
//                 message (no sequence number), as the gateway sends them to a client that
//                 asked for them
//   <<~ REGEX     the same, up to a line that matches REGEX
//   @open NAME    another connection, made current   @use NAME   make NAME current
//   @close NAME   close a connection                  @none       nothing arrives for 300 ms
//   @never REGEX  no line that matches REGEX may come on this connection from now on
//   @within MS    each line from now on must come within MS milliseconds (5000 at first)
//   @flood N TEXT send TEXT and LF N times without reading, as far as the socket takes them
//                 at once, on a connection whose receive buffer is small
//   @ended        the gateway closes the connection, which reads nothing meanwhile
//   @fill N       N more connections fill1 ... fillN, each answering "info version"
//   @fill-events N  the same, each asking for forwarded messages ("set events on")
//   @burst N      N more connections at once, each connect non-blocking, all taken within the
//                 wait (a UNIX socket refuses one beyond its backlog at once); then closed
//   @sleep MS     nothing is done for MS milliseconds
//   @until-closed NAME ... @end
//                 the lines between, again and again until the gateway has closed connection
//                 NAME (which reads nothing meanwhile), within 15 s
//   # ...         a comment; blank lines are skipped
// Every wait is bounded; the first mismatch ends the run with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
/// The longest a response may take at first: an SDO read that is sent twice, a scan, a reset
/// of all take a few seconds at most, and a response that never comes fails within this.
constexpr auto kLineWait = std::chrono::seconds(5);
constexpr auto kQuietWait = std::chrono::milliseconds(300);
/// The longest an @until-closed block goes on: a slow machine runs it many times.
constexpr auto kRepeatWait = std::chrono::seconds(15);
constexpr auto kExitWait = std::chrono::seconds(20);
/// A line of the gateway is never longer than this; anything longer is a fault.
constexpr std::size_t kMaxResponse = 4096;

struct Connection {
  int in = -1;
  int out = -1;
  bool socket = true;
  std::string buffer;
  std::vector<std::string> never;  ///< patterns no line may match
};

[[noreturn]] void fail(std::size_t line, const std::string &text) {
  std::fprintf(stderr, "script line %zu: %s\n", line, text.c_str());
  std::exit(1);
}

/// A connection to "unix:PATH" or "tcp:PORT"; a receive buffer of `receive_buffer` bytes when
/// it is not 0. -1 when it cannot be made.
/// With `nonblocking` the connect does not wait: a TCP one may still be in progress.
int connect_to(const std::string &address, int receive_buffer = 0, bool nonblocking = false) {
  sockaddr_un unix_address{};
  sockaddr_in tcp_address{};
  const sockaddr *where = nullptr;
  socklen_t length = 0;
  if (address.rfind("unix:", 0) == 0) {
    const std::string path = address.substr(5);
    if (path.size() >= sizeof unix_address.sun_path) return -1;
    unix_address.sun_family = AF_UNIX;
    std::memcpy(unix_address.sun_path, path.c_str(), path.size() + 1);
    where = reinterpret_cast<const sockaddr *>(&unix_address);
    length = sizeof unix_address;
  } else if (address.rfind("tcp:", 0) == 0) {
    tcp_address.sin_family = AF_INET;
    tcp_address.sin_port = htons(static_cast<uint16_t>(std::stoul(address.substr(4))));
    tcp_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where = reinterpret_cast<const sockaddr *>(&tcp_address);
    length = sizeof tcp_address;
  } else {
    return -1;
  }
  const int fd =
      ::socket(where->sa_family, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::connect(fd, where, length) != 0 && !(nonblocking && errno == EINPROGRESS)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool send_all(const Connection &c, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const char *from = text.data() + done;
    const ssize_t n = c.socket ? ::send(c.out, from, text.size() - done, MSG_NOSIGNAL)
                               : ::write(c.out, from, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

/// The next line within `wait`, CR LF removed; nothing when none came. A line without its CR
/// is a fault of the gateway and is given back with a marker.
std::optional<std::string> next_line(Connection &c, Clock::duration wait, bool *eof = nullptr) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    const std::size_t lf = c.buffer.find('\n');
    if (lf != std::string::npos) {
      std::string line = c.buffer.substr(0, lf);
      c.buffer.erase(0, lf + 1);
      if (line.empty() || line.back() != '\r') return "<no CR before LF> " + line;
      line.pop_back();
      return line;
    }
    if (c.buffer.size() > kMaxResponse) return "<line too long> " + c.buffer.substr(0, 80);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{c.in, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[1024];
    const ssize_t n = ::read(c.in, chunk, sizeof chunk);
    if (n <= 0) {
      if (eof) *eof = true;
      return std::nullopt;
    }
    c.buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

/// Whether a line matches a POSIX extended regular expression (anchored by ^ and $ in it).
bool matches(const std::string &line, const std::string &pattern) {
  regex_t compiled;
  if (::regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool found = ::regexec(&compiled, line.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&compiled);
  return found;
}

/// A line the gateway sends unasked: it has no sequence number.
bool forwarded(const std::string &line) {
  return matches(line,
                 "^([0-9]+ (EMCY( 0x[0-9A-F]{4} 0x[0-9A-F]{2}( [0-9A-F]{2})*)?|BOOT_UP|"
                 "EVENT 0x[0-9A-F]+( #.*)?|SDO( [0-9A-F]{2})+)|pdo 0x[0-9A-F]{3}( [0-9A-F]{2})*)$");
}

struct Player {
  std::string address;
  std::map<std::string, Connection> connections;
  std::string current;
  std::size_t line = 0;
  int checks = 0;
  Clock::duration wait = kLineWait;

  Connection &now() {
    const auto found = connections.find(current);
    if (found == connections.end()) fail(line, "no connection is open");
    return found->second;
  }
  void open(const std::string &name, int receive_buffer = 0) {
    Connection c;
    c.in = connect_to(address, receive_buffer);
    if (c.in < 0) fail(line, "cannot connect to " + address + ": " + std::strerror(errno));
    c.out = c.in;
    connections[name] = c;
    current = name;
  }
  void close(const std::string &name) {
    const auto found = connections.find(name);
    if (found == connections.end()) fail(line, "no connection " + name);
    ::close(found->second.in);
    connections.erase(found);
  }
  void send(const std::string &text) {
    if (!send_all(now(), text)) fail(line, "the gateway took no request");
  }
  /// The next line within the wait, checked against what may never come.
  std::string receive() {
    const auto got = next_line(now(), wait);
    if (!got) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
      fail(line, "no line came within " + std::to_string(ms) + " ms");
    }
    for (const std::string &pattern : now().never)
      if (matches(*got, pattern)) fail(line, "'" + *got + "' came, which must not");
    ++checks;
    return *got;
  }
  void flood(const std::string &text);
  void ended();
  /// The gateway has closed a connection that reads nothing: it shows as its end.
  bool closed(const std::string &name);
  void fill(int count, bool events);
  void burst(int count);
  void play(const std::string &directive, const std::string &text);
};

/// "NAME N TEXT": a connection with a small receive buffer sends TEXT N times, not reading.
void Player::flood(const std::string &text) {
  constexpr int kSmallBuffer = 4096;
  const std::size_t first = text.find(' ');
  const std::size_t second = text.find(' ', first + 1);
  const std::string name = text.substr(0, first);
  const int count = std::stoi(text.substr(first + 1, second - first - 1));
  const std::string request = text.substr(second + 1) + "\n";
  const std::string previous = current;
  open(name, kSmallBuffer);
  // Many requests a send, so that the socket's count of buffers does not end the flood early.
  std::string all;
  for (int k = 0; k < count; ++k)
    all += request;
  std::size_t sent = 0;
  while (sent < all.size()) {
    const ssize_t n =
        ::send(now().out, all.data() + sent, std::min<std::size_t>(all.size() - sent, 4096),
               MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (sent == 0) fail(line, "the gateway took no request of the flood");
  std::fprintf(stderr, "script line %zu: %zu of %d requests sent without reading\n", line,
               sent / request.size(), count);
  current = previous;
}

bool Player::closed(const std::string &name) {
  const auto found = connections.find(name);
  if (found == connections.end()) fail(line, "no connection " + name);
  pollfd fd{found->second.in, POLLRDHUP, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

/// Waits, reading nothing, until the gateway closes the connection.
void Player::ended() {
  pollfd fd{now().in, POLLRDHUP, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (::poll(&fd, 1, static_cast<int>(ms)) <= 0 ||
      (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
    fail(line, "the gateway did not close the connection within " + std::to_string(ms) + " ms");
  ++checks;
}

/// Connections fill1 ... fillN, each served; with `events` each takes forwarded messages.
void Player::fill(int count, bool events) {
  const std::string previous = current;
  for (int k = 1; k <= count; ++k) {
    open("fill" + std::to_string(k));
    const std::string sequence = "[" + std::to_string(k) + "]";
    send(sequence + (events ? " set events on\n" : " info version\n"));
    const std::string got = receive();
    if (got != sequence + (events ? " OK" : " 1.01"))
      fail(line, "fill" + std::to_string(k) + " got '" + got + "'");
  }
  current = previous;
}

/// N non-blocking connects one after the other, as fast as they go; each must be taken.
void Player::burst(int count) {
  const bool tcp = address.rfind("tcp:", 0) == 0;
  std::vector<int> fds;
  int refused = 0;
  std::string reason;
  for (int k = 0; k < count; ++k) {
    const int fd = connect_to(address, 0, true);
    if (fd < 0) {
      ++refused;
      reason = std::strerror(errno);
    } else {
      fds.push_back(fd);
    }
  }
  // A TCP connect completes later: each must be writable without an error within the wait.
  const auto deadline = Clock::now() + wait;
  for (const int fd : fds) {
    if (!tcp) continue;
    pollfd p{fd, POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ++refused;
      reason = error != 0 ? std::strerror(error) : "not connected within the wait";
    }
  }
  for (const int fd : fds)
    ::close(fd);
  if (refused > 0)
    fail(line, std::to_string(refused) + " of " + std::to_string(count) +
                   " connects at once failed: " + reason);
  ++checks;
}

void Player::play(const std::string &directive, const std::string &text) {
  if (directive == ">") {
    send(text + "\n");
  } else if (directive == ">r") {
    send(text + "\r\n");
  } else if (directive == ">>") {
    send(text);
  } else if (directive == ">*") {
    const std::size_t blank = text.find(' ');
    std::string padded = text.substr(blank + 1);
    padded.resize(std::stoul(text.substr(0, blank)), 'x');
    send(padded + "\n");
  } else if (directive == "<") {
    const std::string got = receive();
    if (got != text) fail(line, "expected '" + text + "', got '" + got + "'");
  } else if (directive == "<~") {
    const std::string got = receive();
    if (!matches(got, text)) fail(line, "'" + got + "' does not match " + text);
  } else if (directive == "<<" || directive == "<<~") {
    // The line must come within the wait, however many forwarded messages come before it.
    const auto deadline = Clock::now() + wait;
    while (true) {
      const std::string got = receive();
      if (directive == "<<" ? got == text : matches(got, text)) break;
      if (!forwarded(got))
        fail(line, "expected '" + text + "' after forwarded messages, got '" + got + "'");
      if (Clock::now() > deadline) fail(line, "'" + text + "' did not come within the wait");
    }
  } else if (directive == "@open") {
    open(text);
  } else if (directive == "@use") {
    current = text;
    now();
  } else if (directive == "@close") {
    close(text);
  } else if (directive == "@none") {
    const auto got = next_line(now(), kQuietWait);
    if (got) fail(line, "expected nothing, got '" + *got + "'");
    ++checks;
  } else if (directive == "@never") {
    now().never.push_back(text);
  } else if (directive == "@within") {
    wait = std::chrono::milliseconds(std::stol(text));
  } else if (directive == "@flood") {
    flood(text);
  } else if (directive == "@ended") {
    ended();
  } else if (directive == "@fill") {
    fill(std::stoi(text), false);
  } else if (directive == "@fill-events") {
    fill(std::stoi(text), true);
  } else if (directive == "@burst") {
    burst(std::stoi(text));
  } else if (directive == "@sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(text)));
  } else {
    fail(line, "unknown directive '" + directive + "'");
  }
}

/// Sends each line of a file as it is and prints the one line that answers it.
int send_lines(const std::string &address, std::ifstream &file) {
  Player player;
  player.address = address;
  player.open("main");
  for (std::string text; std::getline(file, text);) {
    ++player.line;
    player.send(text + "\n");
    std::printf("%s\n", player.receive().c_str());
  }
  return 0;
}

/// N connections that send nothing, then `rounds` normal clients one after another, each
/// connecting, sending one request and waiting for its answer; one line of figures.
int measure_idle(const std::string &address, int idle, int rounds) {
  constexpr auto kAnswerWait = std::chrono::seconds(5);
  std::vector<int> idle_fds;
  std::string failure;
  for (int k = 0; k < idle; ++k) {
    const int fd = connect_to(address);
    if (fd < 0) {
      failure = "idle connection " + std::to_string(k + 1) + ": " + std::strerror(errno);
      break;
    }
    idle_fds.push_back(fd);
  }
  std::vector<double> times;
  for (int r = 1; r <= rounds; ++r) {
    const auto start = Clock::now();
    Connection c;
    c.in = c.out = connect_to(address);
    if (c.in < 0) {
      if (failure.empty()) failure = std::string("connect: ") + std::strerror(errno);
      continue;
    }
    const std::string sequence = "[" + std::to_string(r) + "]";
    const auto got =
        send_all(c, sequence + " info version\n") ? next_line(c, kAnswerWait) : std::nullopt;
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    ::close(c.in);
    if (got && *got == sequence + " 1.01")
      times.push_back(took.count());
    else if (failure.empty())
      failure = got ? "'" + *got + "'" : "no answer within 5 s";
  }
  int closed = 0;
  for (const int fd : idle_fds) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ++closed;
    ::close(fd);
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "idle connections: %zu of %d opened, %d closed by the gateway; normal clients: %zu "
      "of %d answered",
      idle_fds.size(), idle, closed, times.size(), rounds);
  if (!times.empty())
    std::printf(", median %.2f ms, slowest %.2f ms", times[times.size() / 2], times.back());
  if (!failure.empty()) std::printf("; first failure: %s", failure.c_str());
  std::printf("\n");
  return times.size() == static_cast<std::size_t>(rounds) ? 0 : 1;
}

/// Starts the gateway with pipes for its standard input and output.
pid_t start(char **argv, Connection &c) {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
      ::close(fd);
    ::execv(argv[0], argv);
    std::_Exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  c.out = to_child[1];
  c.in = from_child[0];
  c.socket = false;
  return pid;
}

/// The gateway's exit status once its input ended; -1 when it did not end in time.
int finish(pid_t pid, Connection &c, std::size_t line) {
  ::close(c.out);
  bool eof = false;
  if (const auto extra = next_line(c, kExitWait, &eof)) fail(line, "more output: '" + *extra + "'");
  if (!eof) fail(line, "the gateway's output did not end after its input ended");
  const auto deadline = Clock::now() + kExitWait;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || (std::string(argv[1]) == "stdio" && argc < 4)) {
    std::fprintf(stderr,
                 "usage: gateway_client unix:PATH|tcp:PORT|stdio SCRIPT [PROGRAM ARGS...]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (std::string(argv[2]) == "--idle-clients") {
    const bool with_rounds = argc == 6 && std::string(argv[4]) == "--rounds";
    if (argc != 4 && !with_rounds) {
      std::fprintf(stderr,
                   "usage: gateway_client unix:PATH|tcp:PORT --idle-clients N [--rounds R]\n");
      return 2;
    }
    return measure_idle(argv[1], std::stoi(argv[3]), with_rounds ? std::stoi(argv[5]) : 20);
  }
  const bool lines = std::string(argv[2]) == "--lines";
  if (lines && argc != 4) {
    std::fprintf(stderr, "usage: gateway_client unix:PATH|tcp:PORT --lines FILE\n");
    return 2;
  }
  std::ifstream script(argv[lines ? 3 : 2]);
  if (!script) {
    std::fprintf(stderr, "cannot read %s\n", argv[lines ? 3 : 2]);
    return 2;
  }
  if (lines) return send_lines(argv[1], script);
  Player player;
  player.address = argv[1];
  pid_t child = -1;
  if (player.address == "stdio") {
    Connection c;
    child = start(argv + 3, c);
    if (child < 0) fail(0, "cannot start the gateway");
    player.connections["main"] = c;
    player.current = "main";
  } else {
    player.open("main");
  }
  std::vector<std::string> lines_of_script;
  for (std::string text; std::getline(script, text);)
    lines_of_script.push_back(text);
  // The block of @until-closed: its first line, the connection, until when it may last.
  struct Repeat {
    std::size_t start;
    std::string name;
    Clock::time_point deadline;
  };
  std::optional<Repeat> repeat;
  for (std::size_t k = 0; k < lines_of_script.size(); ++k) {
    const std::string &text = lines_of_script[k];
    player.line = k + 1;
    if (text.empty() || text[0] == '#') continue;
    const std::size_t blank = text.find(' ');
    const std::string directive = text.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : text.substr(blank + 1);
    if (directive == "@until-closed") {
      repeat = Repeat{k, rest, Clock::now() + kRepeatWait};
    } else if (directive == "@end" && repeat) {
      if (player.closed(repeat->name)) {
        repeat.reset();
        ++player.checks;
      } else if (Clock::now() > repeat->deadline) {
        fail(player.line, "the gateway did not close " + repeat->name);
      } else {
        k = repeat->start;
      }
    } else {
      player.play(directive, rest);
    }
  }
  if (child >= 0) {
    const int status = finish(child, player.connections["main"], player.line);
    if (status != 0) fail(player.line, "the gateway ended with status " + std::to_string(status));
  }
  std::printf("%s: %d lines checked\n", argv[2], player.checks);
  return 0;
}
