// What the tarnix web drivers share: `tarnix web` on the simulated module as a child process on
// a free port of 127.0.0.1, its resident memory, its end on SIGTERM, and a small HTTP/1.1
// client over a plain socket (one request at a time, keep-alive, with a deadline).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace tarnix::bench {

/// A line of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when the process is gone.
inline long proc_status_kib(pid_t pid, const char *field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

inline double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

/// `PROGRAM web --listen 127.0.0.1:0 ARGS...` with no TARNIX_COM0 (so on the simulated module),
/// its standard output and error read by a thread of the driver's (the last lines are kept for
/// a failure's message). The port and the token come from its address line.
class WebProcess {
 public:
  /// `sharp`: the server's threads get a timer slack of 1 us, as the simulated module's thread
  /// has in exchange_bench, so that the module's pacing sleeps end on time.
  WebProcess(const std::string &program, const std::vector<std::string> &args, bool sharp = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) fail("pipe", std::strerror(errno));
    std::vector<std::string> words = {program, "web", "--listen", "127.0.0.1:0"};
    words.insert(words.end(), args.begin(), args.end());
    for (const std::string &word : words)
      command_ += (command_.empty() ? "" : " ") + word;
    pid_ = fork();
    if (pid_ < 0) fail("fork", std::strerror(errno));
    if (pid_ == 0) {
      if (sharp) prctl(PR_SET_TIMERSLACK, 1000UL);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      unsetenv("TARNIX_COM0");
      dup2(out[1], 1);
      dup2(out[1], 2);
      std::vector<char *> argv;
      for (std::string &word : words)
        argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    read_address();
    reader_ = std::thread([this] { drain(); });
  }

  ~WebProcess() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    close(out_);
  }
  WebProcess(const WebProcess &) = delete;
  WebProcess &operator=(const WebProcess &) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  const std::string &token() const { return token_; }
  const std::string &command() const { return command_; }
  bool running() const { return !ended_; }

  /// Resident memory now and its peak since the start, in KiB.
  long rss_kib() const { return proc_status_kib(pid_, "VmRSS"); }
  long peak_kib() const { return proc_status_kib(pid_, "VmHWM"); }

  /// Sends SIGTERM and waits for the end, at most `limit_s`: the seconds it took, or -1 when it
  /// had not ended by then (it is killed).
  double terminate(double limit_s) {
    const int64_t start = now_ns();
    kill(pid_, SIGTERM);
    while (true) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return static_cast<double>(now_ns() - start) * 1e-9;
      }
      if (static_cast<double>(now_ns() - start) * 1e-9 > limit_s) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ended_ = true;
        return -1;
      }
      usleep(1000);
    }
  }

  /// The last lines the server wrote.
  std::string tail() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

 private:
  void read_address() {
    const int64_t deadline = now_ns() + 30'000'000'000;
    std::string text;
    static const std::string kOpen = "tarnix web: open http://127.0.0.1:";
    while (now_ns() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      const std::size_t at = text.find(kOpen);
      if (at == std::string::npos) continue;
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) continue;
      const std::string address = text.substr(at + kOpen.size(), end - at - kOpen.size());
      port_ = static_cast<uint16_t>(std::strtoul(address.c_str(), nullptr, 10));
      const std::size_t token_at = address.find("token=");
      if (token_at != std::string::npos) token_ = address.substr(token_at + 6);
      output_ = text;
      return;
    }
    fail("tarnix web gave no address", (command_ + ": " + text).c_str());
  }

  void drain() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const std::lock_guard<std::mutex> lock(mutex_);
      output_.append(chunk, static_cast<std::size_t>(n));
      if (output_.size() > 8192) output_.erase(0, output_.size() - 4096);
    }
  }

  std::string command_;
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string token_;
  bool ended_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

/// A connected socket to 127.0.0.1:port within `limit_ms`, TCP_NODELAY on; -1 when it was not
/// accepted in time. `receive_buffer` > 0 sets SO_RCVBUF before the connect.
inline int connect_local(uint16_t port, int limit_ms, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, limit_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

/// Writes what the socket takes now without waiting: the bytes written, -1 when it is closed.
inline ssize_t write_some(int fd, const char *data, std::size_t size) {
  const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

/// Writes all of it before the deadline; false when the socket closed or time ran out.
inline bool write_until(int fd, const std::string &text, int64_t deadline_ns) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write_some(fd, text.data() + done, text.size() - done);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
    if (done == text.size()) break;
    const int64_t left = deadline_ns - now_ns();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left / 1'000'000) + 1);
  }
  return true;
}

/// An answer: its status (0 when the connection closed first, -1 when none came in time).
struct Answer {
  int status = -1;
  std::string body;
};

/// One HTTP/1.1 connection to the server, a request at a time; reconnects after a close.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : port_(port) {}
  ~HttpClient() { drop(); }
  HttpClient(const HttpClient &) = delete;
  HttpClient &operator=(const HttpClient &) = delete;

  /// GET path; waits at most `limit_ms` in all (the connect too).
  Answer get(const std::string &path, int limit_ms) {
    const int64_t deadline = now_ns() + static_cast<int64_t>(limit_ms) * 1'000'000;
    if (fd_ < 0) fd_ = connect_local(port_, limit_ms);
    if (fd_ < 0) return {};
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nAccept: application/json\r\n\r\n";
    if (!write_until(fd_, request, deadline)) {
      drop();
      return {0, {}};
    }
    Answer answer = read_answer(deadline);
    if (answer.status <= 0 || close_after_) drop();
    return answer;
  }

  /// Only the status line of the answer to `request` (sent whole), on a new connection that
  /// is closed after: for a stream, whose body does not end.
  static int status_of(uint16_t port, const std::string &request, int limit_ms) {
    const int64_t deadline = now_ns() + static_cast<int64_t>(limit_ms) * 1'000'000;
    const int fd = connect_local(port, limit_ms);
    if (fd < 0) return -1;
    int status = -1;
    std::string text;
    if (write_until(fd, request, deadline)) {
      while (text.find("\r\n") == std::string::npos) {
        const int64_t left = deadline - now_ns();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) break;
        char chunk[512];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          status = 0;
          break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
      }
      if (text.rfind("HTTP/1.", 0) == 0 && text.size() > 12) status = std::atoi(text.c_str() + 9);
    } else {
      status = 0;
    }
    close(fd);
    return status;
  }

 private:
  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  /// More bytes into the buffer before the deadline; false on a close or at the deadline.
  bool fill(int64_t deadline) {
    const int64_t left = deadline - now_ns();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) return false;
    char chunk[16384];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  /// A line ending in CRLF from the buffer, without it.
  bool line(std::string &out, int64_t deadline) {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos)
      if (!fill(deadline)) return false;
    out = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
  }

  bool take(std::size_t size, std::string &out, int64_t deadline) {
    while (buffer_.size() < size)
      if (!fill(deadline)) return false;
    out.append(buffer_, 0, size);
    buffer_.erase(0, size);
    return true;
  }

  Answer read_answer(int64_t deadline) {
    Answer answer;
    closed_ = false;
    close_after_ = false;
    std::string text;
    if (!line(text, deadline)) return {closed_ ? 0 : -1, {}};
    if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12) return {0, text};
    const int status = std::atoi(text.c_str() + 9);
    long length = -1;
    bool chunked = false;
    for (;;) {
      if (!line(text, deadline)) return {closed_ ? 0 : -1, {}};
      if (text.empty()) break;
      std::string name = text.substr(0, text.find(':'));
      for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string value = text.substr(text.find(':') + 1);
      if (name == "content-length") length = std::strtol(value.c_str(), nullptr, 10);
      if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
      if (name == "connection" && value.find("close") != std::string::npos) close_after_ = true;
    }
    if (chunked) {
      for (;;) {
        if (!line(text, deadline)) return {closed_ ? 0 : -1, {}};
        const std::size_t size = std::strtoul(text.c_str(), nullptr, 16);
        if (size == 0) {
          line(text, deadline);
          break;
        }
        if (!take(size, answer.body, deadline) || !line(text, deadline))
          return {closed_ ? 0 : -1, {}};
      }
    } else if (length >= 0) {
      if (!take(static_cast<std::size_t>(length), answer.body, deadline))
        return {closed_ ? 0 : -1, {}};
    } else {
      while (fill(deadline)) {
      }
      answer.body = buffer_;
      buffer_.clear();
      close_after_ = true;
    }
    answer.status = status;
    return answer;
  }

  uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
  bool close_after_ = false;
};

}  // namespace tarnix::bench
