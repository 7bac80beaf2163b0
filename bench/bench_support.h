// What the end-to-end benchmark drivers share: the clock, the CPU meter, the line's character
// time, the module's and a raw client's terminal ends and the banner every figure is printed
// under.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarnix::bench {

/// One character of 8N1 at 115200 bit/s: ten bits.
inline constexpr double kCharacterSeconds = 10.0 / 115200.0;
inline constexpr int64_t kCharacterNs = 86'806;

inline int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

/// Sleeps until the CLOCK_MONOTONIC time `at_ns`.
inline void sleep_until(int64_t at_ns) {
  const timespec at{static_cast<time_t>(at_ns / 1'000'000'000), at_ns % 1'000'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

/// User plus system time of the whole process, in ns.
inline int64_t process_cpu_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval &t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_usec) * 1000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

/// Wall and CPU time across a stretch of work: CPU over wall is the share of one core.
class CpuMeter {
 public:
  CpuMeter() : wall_(now_ns()), cpu_(process_cpu_ns()) {}
  double wall_seconds() const { return static_cast<double>(now_ns() - wall_) * 1e-9; }
  double cpu_seconds() const { return static_cast<double>(process_cpu_ns() - cpu_) * 1e-9; }

 private:
  int64_t wall_;
  int64_t cpu_;
};

/// Ends the driver with a message naming it, what failed and on what.
[[noreturn]] inline void fail(const char *what, const char *detail) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, detail);
  std::exit(1);
}

/// Seconds for each timed loop: the first argument, else BENCH_SECONDS, else the default.
inline double loop_seconds(int argc, char **argv, double fallback) {
  const char *text = argc > 1 ? argv[1] : std::getenv("BENCH_SECONDS");
  if (text == nullptr) return fallback;
  const double seconds = std::strtod(text, nullptr);
  return seconds > 0 ? seconds : fallback;
}

/// The heading every driver prints: the machine's cores, its load and the command.
inline void print_banner(const char *what, int argc, char **argv) {
  std::string command;
  const char *seconds = std::getenv("BENCH_SECONDS");
  if (seconds != nullptr && *seconds != '\0')
    command = "BENCH_SECONDS=" + std::string(seconds) + " ";
  for (int k = 0; k < argc; ++k)
    command += (k > 0 ? " " : "") + std::string(argv[k]);
  double load[3] = {};
  const int have_load = getloadavg(load, 3);
  std::printf("== %s\n   cores: %u   load average: %.2f %.2f %.2f   command: %s\n", what,
              std::max(1u, std::thread::hardware_concurrency()), have_load > 0 ? load[0] : 0.0,
              have_load > 1 ? load[1] : 0.0, have_load > 2 ? load[2] : 0.0, command.c_str());
  std::fflush(stdout);
}

/// A bound met or missed, as the figures' last column shows it.
inline const char *verdict(bool met) {
  return met ? "met" : "MISSED";
}

/// Puts a terminal descriptor in raw mode: no echo, no translation, reads of whole bytes.
inline bool make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

/// Writes every byte of text to a blocking descriptor.
inline bool write_all(int fd, const char *text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

/// Reads one line from a blocking descriptor up to its CR or LF (not kept), skipping empty
/// lines; keeps what follows the line end for the next call. False when the line ends.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  bool read_line(std::string &line) {
    line.clear();
    for (;;) {
      while (pos_ < len_) {
        const char c = buffer_[pos_++];
        if (c != '\r' && c != '\n') {
          line.push_back(c);
        } else if (!line.empty()) {
          return true;
        }
      }
      const ssize_t n = read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  char buffer_[512] = {};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

/// The module's end as a raw client sees it: the slave opened raw, lines read by hand, no
/// library in between.
class RawLine {
 public:
  explicit RawLine(const std::string &path)
      : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)), reader_(fd_) {
    if (fd_ < 0 || !make_raw(fd_)) fail("cannot open the terminal raw", path.c_str());
  }
  ~RawLine() { close(fd_); }
  RawLine(const RawLine &) = delete;
  RawLine &operator=(const RawLine &) = delete;

  /// Writes the command and its CR, then reads up to the reply (">" or, when asked for, an
  /// error line); lines the module sends unasked ("<...") are passed over.
  const std::string &exchange(const char *command, bool error_line = false) {
    return answered(command, error_line ? 'R' : '>');
  }

  /// Writes a list read and its CR, then reads up to its list line (an empty list is one line).
  const std::string &list(const char *command) { return answered(command, '^'); }

  /// The bus scan: its list line, then the error line 00 that ends it.
  void scan() {
    if (!write_all(fd_, "Ea\r", 3)) fail("raw write failed", "Ea");
    do {
      if (!reader_.read_line(reply_)) fail("raw read failed", "Ea");
    } while (reply_[0] != 'R');
    if (reply_ != "R00") fail("unexpected end of the scan", reply_.c_str());
  }

 private:
  /// Writes the command and its CR and reads up to the first line that is not forwarded, which
  /// must start with `first`.
  const std::string &answered(const char *command, char first) {
    text_ = command;
    text_ += '\r';
    if (!write_all(fd_, text_.data(), text_.size())) fail("raw write failed", command);
    do {
      if (!reader_.read_line(reply_)) fail("raw read failed", command);
    } while (reply_[0] == '<');
    if (reply_[0] != first)
      fail("unexpected answer", (std::string(command) + ": " + reply_).c_str());
    return reply_;
  }

  int fd_;
  LineReader reader_;
  std::string text_;
  std::string reply_;
};

/// A pseudo-terminal for a module of the driver's own: the library opens the slave by its path,
/// the driver reads and writes the master. The slave is kept open here as well, so the master
/// never shows a hangup between the library's opens.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      std::perror("pseudo-terminal");
      std::exit(1);
    }
    path_ = name;
    keeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keeper_ < 0 || !make_raw(keeper_) || !make_raw(master_)) {
      std::perror(name);
      std::exit(1);
    }
    setenv("TARNIX_COM0", name, 1);
  }
  ~Pty() {
    close(keeper_);
    close(master_);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  int master() const { return master_; }
  const std::string &path() const { return path_; }

 private:
  int master_ = -1;
  int keeper_ = -1;
  std::string path_;
};

}  // namespace tarnix::bench
