// The write/read loop of a gateway client while noise is written into the module's terminal:
// the simulated module (the module tarnix-modsim serves, here in this process, so that it can be
// asked when it has caught up) keeps a symlink to its pseudo-terminal, `tarnix --port LINK
// --bitrate 5 gateway --socket SOCKET` serves one client, and the client writes a random u16 to
// node 5's 0x1017:00 and reads it back, again and again without a pause, for a fixed time. A
// while into the run, random bytes as many as NOISE ms of line carries reach the module's end of
// the line at once, as `noise-in NOISE` does on tarnix-modsim's standard input.
//
// usage: gateway_in_step TARNIX [--seconds N] [--noise-at S] [--noise MS] [--seed N]
//                              [--in-step-within S]
//
// Counted: the requests and their responses (OK, a value, or ERROR), the wrong successes (a
// write's OK or a read's value that is not its own: a read must give the value just written when
// that write said OK, else a value written since the last write that said OK), when the module
// had taken the noise and when it had caught up (every command it took answered, every line it
// owed sent), and from when on every request succeeded with its own answer to the end of the
// run. Exit status 0 when no success was wrong and the loop was back in step within
// --in-step-within seconds (default 1) of the module catching up; 1 otherwise; 2 on a usage or
// start-up fault.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
  std::string tarnix;
  double seconds = 40;
  double noise_at = 3;
  unsigned noise_ms = 2000;
  uint32_t seed = 1;
  double in_step_within = 1;
};

[[noreturn]] void usage(const char *why) {
  std::fprintf(stderr,
               "gateway_in_step: %s\nusage: gateway_in_step TARNIX [--seconds N] [--noise-at S] "
               "[--noise MS] [--seed N] [--in-step-within S]\n",
               why);
  std::exit(2);
}

Settings parse(int argc, char **argv) {
  Settings s;
  if (argc < 2) usage("the tarnix program is missing");
  s.tarnix = argv[1];
  for (int k = 2; k < argc; k += 2) {
    const std::string name = argv[k];
    if (k + 1 >= argc) usage(("no value after " + name).c_str());
    const char *value = argv[k + 1];
    if (name == "--seconds") {
      s.seconds = std::strtod(value, nullptr);
    } else if (name == "--noise-at") {
      s.noise_at = std::strtod(value, nullptr);
    } else if (name == "--noise") {
      s.noise_ms = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else if (name == "--seed") {
      s.seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (name == "--in-step-within") {
      s.in_step_within = std::strtod(value, nullptr);
    } else {
      usage(("unknown option " + name).c_str());
    }
  }
  if (s.seconds <= s.noise_at || s.noise_ms == 0) usage("the noise must come within the run");
  return s;
}

double since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

/// One connection to the gateway's socket: a line out, a line back (CR LF removed).
class Client {
 public:
  bool connect_to(const std::string &path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return ::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  /// Sends the request and gives the response line; nothing when the gateway went away.
  std::optional<std::string> ask(const std::string &request) {
    const std::string text = request + "\n";
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      return std::nullopt;
    for (;;) {
      const std::size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[512];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

/// The gateway as a child process; its standard error in a file.
struct Gateway {
  pid_t pid = -1;
  std::filesystem::path err;

  bool start(const Settings &s, const std::string &link, const std::string &socket_path) {
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      std::FILE *e = std::freopen(err.c_str(), "w", stderr);
      std::FILE *i = std::freopen("/dev/null", "r", stdin);
      if (e == nullptr || i == nullptr) _exit(127);
      ::unsetenv("TARNIX_COM0");
      ::execl(s.tarnix.c_str(), s.tarnix.c_str(), "--port", link.c_str(), "--bitrate", "5",
              "gateway", "--socket", socket_path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    // Serving once it says so, within 20 s.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      std::ifstream in(err);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("serving") != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid = -1;
  }
};

struct Exchange {
  Clock::time_point start;
  bool ok;     // the response was its own success
  bool wrong;  // a success with another answer than its own
};

}  // namespace

int main(int argc, char **argv) {
  const Settings s = parse(argc, argv);
  std::string pattern =
      (std::filesystem::temp_directory_path() / "gateway-in-step-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) usage("cannot make a temporary directory");
  const std::filesystem::path dir = pattern;
  const std::string link = (dir / "module").string();
  const std::string socket_path = (dir / "gateway.sock").string();

  tarnix::sim::Options options;
  options.link_path = link;
  options.fault_seed = s.seed;
  tarnix::sim::Module module(options);
  std::string why;
  if (!module.start(&why)) usage(why.c_str());

  Gateway gateway;
  gateway.err = dir / "gateway.err";
  Client client;
  if (!gateway.start(s, link, socket_path) || !client.connect_to(socket_path)) {
    std::ifstream in(gateway.err);
    std::fprintf(stderr, "gateway_in_step: the gateway did not start:\n%s\n",
                 std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    gateway.stop();
    module.stop();
    std::filesystem::remove_all(dir);
    return 2;
  }

  // The nodes that answer go into the module's node list, as a user does against a module.
  const auto scanned = client.ask("[0] scan");
  if (!scanned || *scanned != "[0] OK") {
    std::fprintf(stderr, "gateway_in_step: the scan gave %s\n",
                 scanned ? scanned->c_str() : "nothing");
    gateway.stop();
    module.stop();
    std::filesystem::remove_all(dir);
    return 2;
  }

  std::mt19937 random(s.seed);
  std::uniform_int_distribution<unsigned> value(0, 0xFFFF);
  // The noise, from another thread at its moment, while the loop runs on.
  const auto began = Clock::now();
  const auto noise_at = began + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(s.noise_at));
  const auto end =
      began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  std::atomic<bool> injected{false};
  std::atomic<int64_t> taken_at{0};
  std::atomic<int64_t> caught_up_at{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    std::this_thread::sleep_until(noise_at);
    tarnix::sim::Fault noise;
    noise.kind = tarnix::sim::FaultKind::kNoiseToModule;
    noise.duration = std::chrono::milliseconds(s.noise_ms);
    injected = module.inject(noise);
    // When the module has taken the noise, and then when it owes nothing, looked at every
    // millisecond while the loop goes on.
    while (!done && taken_at == 0) {
      if (!module.fault_active()) taken_at = Clock::now().time_since_epoch().count();
      std::this_thread::sleep_for(1ms);
    }
    while (!done && caught_up_at == 0) {
      if (module.caught_up()) caught_up_at = Clock::now().time_since_epoch().count();
      std::this_thread::sleep_for(1ms);
    }
  });

  uint64_t requests = 0;
  uint64_t writes_ok = 0;
  uint64_t reads_ok = 0;
  uint64_t failed = 0;
  uint64_t wrong = 0;
  uint64_t other_value_after_ok_write = 0;
  uint64_t reads_after_ok_write = 0;
  uint64_t lost = 0;
  std::vector<Exchange> log;
  // The values the entry may hold: the last one a write said OK to, and those written since.
  std::vector<unsigned> possible = {0};
  unsigned sequence = 0;
  bool gone = false;
  while (Clock::now() < end && !gone) {
    const auto pair_start = Clock::now();
    const unsigned v = value(random);
    const unsigned w = ++sequence;
    const std::string write_request =
        "[" + std::to_string(w) + "] 5 w 0x1017 0 u16 " + std::to_string(v);
    const auto wrote = client.ask(write_request);
    const unsigned r = ++sequence;
    const auto read = wrote ? client.ask("[" + std::to_string(r) + "] 5 r 0x1017 0 u16")
                            : std::optional<std::string>{};
    if (!wrote || !read) {
      gone = true;
      break;
    }
    requests += 2;
    const std::string write_prefix = "[" + std::to_string(w) + "] ";
    const std::string read_prefix = "[" + std::to_string(r) + "] ";
    bool pair_ok = true;
    bool pair_wrong = false;
    // The write: OK, or an error. No other response is one of its own.
    const bool write_ok = *wrote == write_prefix + "OK";
    if (write_ok) {
      ++writes_ok;
      possible = {v};
    } else {
      pair_ok = false;
      if (wrote->rfind(write_prefix + "ERROR:", 0) == 0) {
        ++failed;
        possible.push_back(v);
      } else {
        ++wrong;  // a success that is no confirmation of this write
        pair_wrong = true;
        possible.push_back(v);
      }
    }
    // The read: a number, or an error.
    if (read->rfind(read_prefix + "ERROR:", 0) == 0) {
      ++failed;
      pair_ok = false;
    } else {
      const std::string text = read->substr(std::min(read->size(), read_prefix.size()));
      char *stop = nullptr;
      const unsigned long got = std::strtoul(text.c_str(), &stop, 10);
      const bool number =
          read->rfind(read_prefix, 0) == 0 && !text.empty() && *stop == '\0' && got <= 0xFFFF;
      const bool own = number && std::find(possible.begin(), possible.end(), got) != possible.end();
      if (write_ok) {
        ++reads_after_ok_write;
        if (!number || got != v) ++other_value_after_ok_write;
      }
      if (own) {
        ++reads_ok;
        possible = {static_cast<unsigned>(got)};
      } else {
        ++wrong;
        pair_ok = false;
        pair_wrong = true;
      }
    }
    log.push_back({pair_start, pair_ok, pair_wrong});
  }
  done = true;
  watcher.join();
  gateway.stop();
  const tarnix::sim::FaultCounts counts = module.fault_counts();
  module.stop();
  std::filesystem::remove_all(dir);
  if (gone) ++lost;

  const auto at = [](int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); };
  // Back in step: the start of the first pair after which every pair to the end was right.
  std::optional<Clock::time_point> in_step;
  for (auto it = log.rbegin(); it != log.rend() && it->ok; ++it)
    in_step = it->start;
  uint64_t wrong_after_taken = 0;
  if (taken_at != 0)
    for (const Exchange &e : log)
      if (e.wrong && e.start >= at(taken_at)) ++wrong_after_taken;

  std::printf(
      "gateway write/read loop, %.0f s, noise-in %u at %.1f s (%llu bytes reached the "
      "module)\n",
      s.seconds, s.noise_ms, s.noise_at,
      static_cast<unsigned long long>(counts.noise_bytes_to_module));
  std::printf(
      "  requests %llu: writes OK %llu, reads OK with their own value %llu, failed %llu, "
      "wrong successes %llu (%llu of them once the module had taken the noise)\n",
      static_cast<unsigned long long>(requests), static_cast<unsigned long long>(writes_ok),
      static_cast<unsigned long long>(reads_ok), static_cast<unsigned long long>(failed),
      static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(wrong_after_taken));
  std::printf("  reads after a write said OK: %llu, with another value than the one written %llu\n",
              static_cast<unsigned long long>(reads_after_ok_write),
              static_cast<unsigned long long>(other_value_after_ok_write));
  const bool was_injected = injected;
  if (!was_injected) std::printf("  the module refused the noise\n");
  if (taken_at != 0)
    std::printf("  noise taken by the module %.3f s after it came\n",
                since(noise_at, at(taken_at)));
  std::optional<double> in_step_after;
  if (caught_up_at != 0) {
    std::printf("  module caught up %.3f s after it came\n", since(noise_at, at(caught_up_at)));
    if (in_step) {
      in_step_after = std::max(0.0, since(at(caught_up_at), *in_step));
      std::printf("  back in step %.3f s after the module caught up, %.1f s before the end\n",
                  *in_step_after, since(*in_step, end));
    } else {
      std::printf("  not back in step by the end of the run, %.1f s after the module caught up\n",
                  since(at(caught_up_at), end));
    }
  } else {
    // With the loop never pausing, a module that answers every command one exchange late owes
    // a line at every look.
    std::printf(
        "  the module had not caught up by the end of the run: it owed a command or a "
        "line at every look\n");
  }
  const auto last_bad =
      std::find_if(log.rbegin(), log.rend(), [](const Exchange &e) { return !e.ok; });
  if (last_bad != log.rend())
    std::printf("  last pair with a failure or a wrong success began %.3f s after the noise came\n",
                since(noise_at, last_bad->start));
  if (lost != 0) std::printf("  the gateway went away\n");
  const bool good = was_injected && lost == 0 && wrong == 0 && in_step_after &&
                    *in_step_after <= s.in_step_within;
  std::printf("  %s\n", good ? "in step" : "OUT OF STEP");
  return good ? 0 : 1;
}
