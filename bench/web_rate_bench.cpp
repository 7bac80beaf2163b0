// SDO reads through tarnix web's API against the library's own on the same kind of line: the
// simulated module with its line-rate pacing on (115200 8N1), 0x1017:00 of node 5 read back to
// back, by Tarnix_ReadSDO in this process and by GET /api/nodes/5/sdo/0x1017/0?type=u16 over one
// keep-alive connection to `tarnix web` on its own simulated module: with its defaults, then with
// its inputs sampled at its slowest.
//
//   web_rate_bench [seconds [program]]   seconds per loop, else BENCH_SECONDS, else 10;
//                                        program: the tarnix program, else the one built here
#include <sys/prctl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/web_support.h"
#include "sim.h"
#include "tarnix.h"

namespace {

using namespace tarnix::bench;

constexpr uint8_t kNode = 5;
constexpr uint8_t kBitRateIndex = 5;
constexpr double kTarget = 0.9;
constexpr int kRequestLimitMs = 5000;
const char *const kPath = "/api/nodes/5/sdo/0x1017/0?type=u16";

struct Rate {
  uint64_t count = 0;
  uint64_t failed = 0;
  double seconds = 0;
  double per_second() const { return seconds > 0 ? static_cast<double>(count) / seconds : 0; }
};

/// The library on the simulated module, paced, its thread with a timer slack of 1 us.
Rate library_rate(double seconds) {
  tarnix::sim::Options options;
  options.line_rate = true;
  tarnix::sim::Module module(options);
  std::string error;
  const int slack = prctl(PR_GET_TIMERSLACK);
  prctl(PR_SET_TIMERSLACK, 1000UL);
  const bool started = module.start(&error);
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack));
  if (!started) fail("the simulated module did not start", error.c_str());
  setenv("TARNIX_COM0", module.device_path().c_str(), 1);
  if (Tarnix_Configure(kBitRateIndex) != RES_OK) fail("Tarnix_Configure", "");
  if (Tarnix_AddNode(kNode) != RES_OK) fail("Tarnix_AddNode", "5");
  Rate rate;
  const int64_t start = now_ns();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  while (now_ns() < end) {
    uint8_t length = 0;
    uint8_t data[TARNIX_UPLOAD_ROOM];
    if (Tarnix_ReadSDO(kNode, 0x1017, 0x00, &length, data) == RES_OK)
      ++rate.count;
    else
      ++rate.failed;
  }
  rate.seconds = static_cast<double>(now_ns() - start) * 1e-9;
  Tarnix_ShutdownMaster();
  unsetenv("TARNIX_COM0");
  return rate;
}

/// The same read through the API, one request at a time on one connection.
Rate web_rate(WebProcess &server, double seconds) {
  HttpClient client(server.port());
  // The first answer comes once the server has found its nodes.
  const int64_t ready_by = now_ns() + 20'000'000'000;
  while (client.get(kPath, kRequestLimitMs).status != 200)
    if (now_ns() > ready_by) fail("no 200 for the read", server.tail().c_str());
  Rate rate;
  const int64_t start = now_ns();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  while (now_ns() < end) {
    const Answer answer = client.get(kPath, kRequestLimitMs);
    if (answer.status == 200 && answer.body.find("\"value\"") != std::string::npos)
      ++rate.count;
    else
      ++rate.failed;
  }
  rate.seconds = static_cast<double>(now_ns() - start) * 1e-9;
  return rate;
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = loop_seconds(argc, argv, 10.0);
  const std::string program = argc > 2 ? argv[2] : TARNIX_PROGRAM;
  print_banner("web API read rate: SDO reads through tarnix web against the library's, paced line",
               argc, argv);
  const Rate library = library_rate(seconds);
  // As started by a user; then with its sampling of the inputs at its slowest, which shows how
  // much of the line the samples take beside the API's reads.
  const std::vector<std::string> settings[] = {{}, {"--sample-ms", "60000"}};
  Rate web[2];
  std::string commands[2];
  for (int k = 0; k < 2; ++k) {
    WebProcess server(program, settings[k], true);
    commands[k] = server.command();
    web[k] = web_rate(server, seconds);
    server.terminate(10);
  }
  std::printf("   %.1f s a loop; node 5 0x1017:00 on the simulated module, pacing on\n", seconds);
  std::printf("   %-56s %10s %8s %9s %13s\n", "reader", "reads/s", "failed", "us a read",
              "web/library");
  std::printf("   %-56s %10.1f %8llu %9.0f\n", "library: Tarnix_ReadSDO", library.per_second(),
              static_cast<unsigned long long>(library.failed), 1e6 / library.per_second());
  const char *names[] = {"web: GET /api/nodes/5/sdo/0x1017/0?type=u16",
                         "  same, inputs sampled every 60 s (--sample-ms 60000)"};
  double ratios[2];
  for (int k = 0; k < 2; ++k) {
    ratios[k] = library.per_second() > 0 ? web[k].per_second() / library.per_second() : 0;
    std::printf("   %-56s %10.1f %8llu %9.0f %13.3f\n", names[k], web[k].per_second(),
                static_cast<unsigned long long>(web[k].failed),
                web[k].per_second() > 0 ? 1e6 / web[k].per_second() : 0.0, ratios[k]);
  }
  std::printf("   the server: %s\n", commands[0].c_str());
  std::printf("   web API / library, as started by a user: %.3f   goal >= %.1f  %s\n", ratios[0],
              kTarget, verdict(ratios[0] >= kTarget));
  return 0;
}
