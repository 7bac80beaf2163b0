// tarnix web under hostile local clients: each case against a fresh `tarnix web` on the simulated
// module, on a free port of 127.0.0.1. Prints the server's resident memory under header-line and
// chunked-body floods, a normal client's answer time while 200 slow or idle connections are
// open, the time SIGTERM takes with them open, and whether the page's stream is answered while
// 16 streams that never read are open. A goal missed is printed, never a failure of the run.
//
//   web_hostile [program [cases]]   program: the tarnix program, else the one built here;
//                                   cases: some of the letters abcde, else all
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/web_support.h"

namespace {

using namespace tarnix::bench;

constexpr double kMemoryGoalMiB = 64;
constexpr double kAnswerGoalS = 1.0;
constexpr double kTermGoalS = 1.0;
constexpr int kFloodConnections = 8;
constexpr double kFloodSeconds = 20;
constexpr int kCrowd = 200;
constexpr int kAnswerLimitMs = 5000;
constexpr double kTermLimitS = 45;
constexpr int kStreams = 16;
constexpr double kStreamSeconds = 15;

std::string program;

std::string host_line(const WebProcess &server) {
  return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
}

/// A flood: each connection sends its opening once, then its block again and again.
struct Flood {
  const char *label;
  const char *name;
  bool chunked;  ///< a chunked request body; else header lines
  std::size_t bytes_each;
};

/// The statuses the server answered with, "431 x8, closed 0" as a text.
std::string tally(const std::map<int, int> &statuses) {
  std::string text;
  for (const auto &[status, count] : statuses) {
    text += (text.empty() ? "" : ", ") +
            (status > 0 ? std::to_string(status) : std::string("closed unanswered")) + " x" +
            std::to_string(count);
  }
  return text.empty() ? "none" : text;
}

void run_flood(const Flood &flood) {
  WebProcess server(program, {});
  std::string opening;
  std::string block;
  if (flood.chunked) {
    // A body that a parser would not refuse early: JSON's white space, in 64 KiB chunks.
    opening = "POST /api/sync HTTP/1.1\r\n" + host_line(server) + "Authorization: Bearer " +
              server.token() +
              "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    block = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  } else {
    opening = "GET /api/nodes HTTP/1.1\r\n" + host_line(server);
    // Short lines: what each costs the server beside its bytes counts most.
    for (int k = 0; k < 2048; ++k)
      block += "X-Flood: " + std::string(21, 'a') + "\r\n";
  }
  struct Conn {
    int fd = -1;
    std::size_t sent = 0;
    std::size_t at = 0;  ///< in the opening, then in the block
    bool opened = false;
    bool done = false;
    int status = -1;
    std::string head;
  };
  std::vector<Conn> conns(kFloodConnections);
  for (Conn &conn : conns) {
    conn.fd = connect_local(server.port(), 5000);
    if (conn.fd < 0) fail("connect", "the server took no connection");
  }
  const int64_t start = now_ns();
  const int64_t end = start + static_cast<int64_t>(kFloodSeconds * 1e9);
  long sampled_kib = 0;
  int64_t next_sample = 0;
  for (;;) {
    std::vector<pollfd> polls;
    for (Conn &conn : conns) {
      if (conn.done) continue;
      short events = POLLIN;
      if (conn.sent < flood.bytes_each) events |= POLLOUT;
      polls.push_back({conn.fd, events, 0});
    }
    const bool all_sent = std::all_of(conns.begin(), conns.end(), [&](const Conn &c) {
      return c.done || c.sent >= flood.bytes_each;
    });
    if (polls.empty() || all_sent || now_ns() > end) break;
    poll(polls.data(), polls.size(), 50);
    std::size_t k = 0;
    for (Conn &conn : conns) {
      if (conn.done) continue;
      const pollfd &p = polls[k++];
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char chunk[4096];
        const ssize_t n = recv(conn.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0 && conn.head.size() < 64) conn.head.append(chunk, static_cast<std::size_t>(n));
        if (conn.status < 0 && conn.head.rfind("HTTP/1.", 0) == 0 && conn.head.size() > 12)
          conn.status = std::atoi(conn.head.c_str() + 9);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) conn.done = true;
      }
      if (!conn.done && (p.revents & POLLOUT) != 0) {
        // As much as the socket takes now, from the opening and then the block.
        for (int round = 0; round < 16 && conn.sent < flood.bytes_each; ++round) {
          const std::string &text = conn.opened ? block : opening;
          const ssize_t n = write_some(conn.fd, text.data() + conn.at, text.size() - conn.at);
          if (n < 0) {
            conn.done = true;
            break;
          }
          if (n == 0) break;
          conn.sent += static_cast<std::size_t>(n);
          conn.at += static_cast<std::size_t>(n);
          if (conn.at == text.size()) {
            conn.at = 0;
            conn.opened = true;
          }
        }
      }
    }
    if (now_ns() >= next_sample) {
      sampled_kib = std::max(sampled_kib, server.rss_kib());
      next_sample = now_ns() + 50'000'000;
    }
  }
  const double took = static_cast<double>(now_ns() - start) * 1e-9;
  // What the server holds while they stay open, once it has taken in what was sent (or 5 s).
  const int64_t taken_by = now_ns() + 5'000'000'000;
  while (now_ns() < taken_by && std::any_of(conns.begin(), conns.end(), [](const Conn &c) {
           int queued = 0;
           return !c.done && ioctl(c.fd, SIOCOUTQ, &queued) == 0 && queued > 0;
         })) {
    sampled_kib = std::max(sampled_kib, server.rss_kib());
    usleep(50'000);
  }
  usleep(200'000);
  const long open_kib = server.rss_kib();
  std::size_t sent = 0;
  int closed = 0;
  std::map<int, int> statuses;
  for (Conn &conn : conns) {
    sent += conn.sent;
    if (conn.done) ++closed;
    if (conn.status > 0 || conn.done) ++statuses[conn.status > 0 ? conn.status : 0];
    close(conn.fd);
  }
  sleep(1);
  const long after_kib = server.rss_kib();
  const long peak_kib = std::max(server.peak_kib(), sampled_kib);
  const double peak = mib(peak_kib);
  std::printf("(%s) %s\n", flood.label, flood.name);
  std::printf("    sent %.1f MiB of %.1f MiB in %.1f s; the server closed %d of %d; answers: %s\n",
              static_cast<double>(sent) / 1048576.0,
              static_cast<double>(flood.bytes_each) * kFloodConnections / 1048576.0, took, closed,
              kFloodConnections, tally(statuses).c_str());
  std::printf(
      "    resident memory: peak %.1f MiB, %.1f MiB while they stayed open, %.1f MiB 1 s after "
      "they closed   goal: below %.0f MiB  %s\n",
      peak, mib(open_kib), mib(after_kib), kMemoryGoalMiB,
      verdict(peak < kMemoryGoalMiB && mib(after_kib) < kMemoryGoalMiB));
  std::fflush(stdout);
  server.terminate(kTermLimitS);
}

/// 200 connections that send a request line and then a header line every 2 s (slow), or
/// nothing at all (idle); a normal client's GET /api/nodes three times while they are open;
/// then SIGTERM.
void run_crowd(const char *answer_label, const char *term_label, bool slow) {
  WebProcess server(program, {});
  // The first answer, before the crowd: the server is up and has its nodes.
  {
    HttpClient warm(server.port());
    const int64_t ready_by = now_ns() + 20'000'000'000;
    while (warm.get("/api/nodes", kAnswerLimitMs).status != 200)
      if (now_ns() > ready_by) fail("no 200 for GET /api/nodes", server.tail().c_str());
  }
  std::vector<int> fds;
  int refused = 0;
  for (int k = 0; k < kCrowd; ++k) {
    const int fd = connect_local(server.port(), 1000);
    if (fd < 0) {
      ++refused;
      continue;
    }
    if (slow) write_some(fd, "GET /api/nodes HTTP/1.1\r\n", 25);
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> closed_by_server{0};
  std::thread trickle([&] {
    // Each connection's header lines so far: one more goes out each 2 s.
    std::vector<bool> gone(fds.size(), false);
    std::vector<int> lines(fds.size(), 0);
    int line = 0;
    int64_t next = now_ns() + 2'000'000'000;
    while (!stop) {
      if (now_ns() >= next) {
        ++line;
        next += 2'000'000'000;
      }
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (gone[k]) continue;
        char chunk[512];
        const ssize_t n = recv(fds[k], chunk, sizeof chunk, MSG_DONTWAIT);
        bool lost = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (!lost && slow && lines[k] < line) {
          const std::string header = "X-Slow-" + std::to_string(line) + ": 1\r\n";
          lost = write_some(fds[k], header.data(), header.size()) < 0;
          lines[k] = line;
        }
        if (lost) {
          gone[k] = true;
          ++closed_by_server;
        }
      }
      usleep(20'000);
    }
  });
  const char *kind = slow ? "slow (a request line, then a header line every 2 s)"
                          : "idle (connected, nothing sent)";
  std::printf("(%s) GET /api/nodes while %d %s connections are open (%d not accepted)\n",
              answer_label, kCrowd, kind, refused);
  double worst = 0;
  bool all_answered = true;
  const int64_t crowd_start = now_ns();
  for (int k = 0; k < 3; ++k) {
    usleep(k == 0 ? 1'000'000 : 500'000);
    HttpClient client(server.port());
    const int64_t start = now_ns();
    const Answer answer = client.get("/api/nodes", kAnswerLimitMs);
    const double took = static_cast<double>(now_ns() - start) * 1e-9;
    const bool answered = answer.status == 200;
    all_answered = all_answered && answered;
    worst = std::max(worst, took);
    std::printf("    at %.1f s: %s in %.3f s\n", static_cast<double>(start - crowd_start) * 1e-9,
                answer.status > 0    ? ("status " + std::to_string(answer.status)).c_str()
                : answer.status == 0 ? "closed unanswered"
                                     : "no answer",
                took);
  }
  std::printf("    worst: %.3f s%s   goal: a 200 below %.1f s  %s\n", worst,
              all_answered ? "" : " (not every one a 200)", kAnswerGoalS,
              verdict(all_answered && worst < kAnswerGoalS));
  const int held = static_cast<int>(fds.size()) - closed_by_server.load();
  std::printf("(%s) SIGTERM with %d of the %s connections still open", term_label, held,
              slow ? "slow" : "idle");
  std::fflush(stdout);
  const double term = server.terminate(kTermLimitS);
  stop = true;
  trickle.join();
  for (int fd : fds)
    close(fd);
  if (term < 0)
    std::printf(": not ended within %.0f s (killed)   goal: below %.1f s  %s\n", kTermLimitS,
                kTermGoalS, verdict(false));
  else
    std::printf(": ended in %.3f s   goal: below %.1f s  %s\n", term, kTermGoalS,
                verdict(term < kTermGoalS));
  std::fflush(stdout);
}

/// 16 streams that never read (a small receive buffer, everything kept asked for), then the
/// page's stream tried each second.
void run_streams(const char *label) {
  WebProcess server(program, {"--sample-ms", "20"});
  const std::string stream = "GET /api/events?since=0 HTTP/1.1\r\n" + host_line(server) +
                             "Accept: text/event-stream\r\n\r\n";
  const std::string page =
      "GET /api/events HTTP/1.1\r\n" + host_line(server) + "Accept: text/event-stream\r\n\r\n";
  sleep(2);  // events to replay: the inputs of two nodes every 20 ms
  std::vector<int> fds;
  for (int k = 0; k < kStreams; ++k) {
    const int fd = connect_local(server.port(), 1000, 1024);
    if (fd < 0 || !write_until(fd, stream, now_ns() + 1'000'000'000)) fail("stream", "not sent");
    fds.push_back(fd);
  }
  const int64_t start = now_ns();
  std::printf("(%s) the page's stream while %d streams that never read are open\n", label,
              kStreams);
  std::string seen;
  int last = -2;
  double got_at = -1;
  while (static_cast<double>(now_ns() - start) * 1e-9 < kStreamSeconds) {
    const int64_t tried = now_ns();
    const int status = HttpClient::status_of(server.port(), page, 2000);
    const double at = static_cast<double>(tried - start) * 1e-9;
    if (status != last) {
      char when[32];
      std::snprintf(when, sizeof when, " at %.1f s", at);
      seen += (seen.empty() ? "" : ", then ") +
              (status > 0    ? std::to_string(status)
               : status == 0 ? std::string("closed unanswered")
                             : std::string("no answer")) +
              when;
      last = status;
    }
    if (status == 200) {
      got_at = at;
      break;
    }
    const int64_t next = tried + 1'000'000'000;
    if (next > now_ns()) sleep_until(next);
  }
  // Whether the server dropped the streams that never read: its end of each is closed.
  int dropped = 0;
  for (int fd : fds) {
    const int64_t until = now_ns() + 200'000'000;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 && now_ns() > until) break;
      char chunk[65536];
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ++dropped;
        break;
      }
      if (now_ns() > until) break;
    }
    close(fd);
  }
  std::printf(
      "    the page's stream: %s; the server had dropped %d of the %d%s   goal: a 200  %s\n",
      seen.c_str(), dropped, kStreams,
      got_at < 0
          ? (" (tried each second for " + std::to_string(static_cast<int>(kStreamSeconds)) + " s)")
                .c_str()
          : "",
      verdict(got_at >= 0));
  std::fflush(stdout);
  server.terminate(kTermLimitS);
}

}  // namespace

int main(int argc, char **argv) {
  program = argc > 1 ? argv[1] : TARNIX_PROGRAM;
  print_banner("tarnix web under hostile local clients (a fresh server for each case)", argc, argv);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1024 && files.rlim_max >= 1024) {
    files.rlim_cur = 1024;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::printf("   the server: %s web --listen 127.0.0.1:0 (simulated module)\n", program.c_str());
  std::fflush(stdout);

  const Flood floods[] = {
      {"a", "8 connections sending endless header lines of 32 bytes, up to 12.5 MiB each", false,
       12'800 * 1024},
      {"b", "8 connections sending a chunked body to POST /api/sync, up to 37.5 MiB each", true,
       38'400 * 1024},
  };
  const std::string cases = argc > 2 ? argv[2] : "abcde";
  const auto wanted = [&](char letter) { return cases.find(letter) != std::string::npos; };
  for (const Flood &flood : floods)
    if (wanted(flood.label[0])) run_flood(flood);
  if (wanted('c') || wanted('d')) {
    run_crowd("c1", "d1", true);
    run_crowd("c2", "d2", false);
  }
  if (wanted('e')) run_streams("e");
  return 0;
}
