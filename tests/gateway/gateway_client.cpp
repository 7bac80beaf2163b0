// Plays a script of requests and expected responses against `tarnix gateway`, line by line as
// a client of the protocol does, over a UNIX socket, TCP, or the standard input and output of
// a gateway it starts itself.
//
// usage: gateway_client unix:PATH SCRIPT
//        gateway_client tcp:PORT SCRIPT           (127.0.0.1)
//        gateway_client stdio SCRIPT PROGRAM ARGS...
//
// The run starts with one connection, "main". Script lines (one space after the directive):
//   > TEXT        send TEXT and LF          >r TEXT   send TEXT, CR and LF
//   >> TEXT       send TEXT without a line end (a request cut off)
//   >* N TEXT     send TEXT padded with 'x' to N characters, and LF
//   < TEXT        the next line is exactly TEXT, ended by CR LF
//   <~ REGEX      the next line matches REGEX, POSIX extended (for values that change with time)
//   << TEXT       lines up to one that is exactly TEXT; every line before it is a forwarded
//                 message (no sequence number), as the gateway sends them with --events
//   <<~ REGEX     the same, up to a line that matches REGEX
//   @open NAME    another connection, made current   @use NAME   make NAME current
//   @close NAME   close a connection                  @none       nothing arrives for 300 ms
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
/// The longest a response may take: an SDO read that is sent twice, a scan, a reset of all.
constexpr auto kLineWait = std::chrono::seconds(20);
constexpr auto kQuietWait = std::chrono::milliseconds(300);
constexpr auto kExitWait = std::chrono::seconds(20);
/// A line of the gateway is never longer than this; anything longer is a fault.
constexpr std::size_t kMaxResponse = 4096;

struct Connection {
  int in = -1;
  int out = -1;
  bool socket = true;
  std::string buffer;
};

[[noreturn]] void fail(std::size_t line, const std::string &text) {
  std::fprintf(stderr, "script line %zu: %s\n", line, text.c_str());
  std::exit(1);
}

int connect_unix(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_tcp(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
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

  Connection &now() {
    const auto found = connections.find(current);
    if (found == connections.end()) fail(line, "no connection is open");
    return found->second;
  }
  void open(const std::string &name) {
    Connection c;
    if (address.rfind("unix:", 0) == 0) c.in = connect_unix(address.substr(5));
    if (address.rfind("tcp:", 0) == 0)
      c.in = connect_tcp(static_cast<uint16_t>(std::stoul(address.substr(4))));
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
  std::string receive() {
    const auto got = next_line(now(), kLineWait);
    if (!got) fail(line, "no line came within 20 s");
    ++checks;
    return *got;
  }
  void play(const std::string &directive, const std::string &text);
};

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
    for (int skipped = 0;; ++skipped) {
      const std::string got = receive();
      if (directive == "<<" ? got == text : matches(got, text)) break;
      if (!forwarded(got) || skipped > 1000)
        fail(line, "expected '" + text + "' after forwarded messages, got '" + got + "'");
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
  } else {
    fail(line, "unknown directive '" + directive + "'");
  }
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
  std::ifstream script(argv[2]);
  if (!script) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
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
  for (std::string text; std::getline(script, text);) {
    ++player.line;
    if (text.empty() || text[0] == '#') continue;
    const std::size_t blank = text.find(' ');
    player.play(text.substr(0, blank), blank == std::string::npos ? "" : text.substr(blank + 1));
  }
  if (child >= 0) {
    const int status = finish(child, player.connections["main"], player.line);
    if (status != 0) fail(player.line, "the gateway ended with status " + std::to_string(status));
  }
  std::printf("%s: %d lines checked\n", argv[2], player.checks);
  return 0;
}
