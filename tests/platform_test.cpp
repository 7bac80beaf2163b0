// The system's pauses: the pause of a segmented upload's gap lasts at least its length unless
// what it waits for is there, and ends early once the receive thread has filed it.
#include "link/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarnix::link {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<bool> g_ready{false};
std::atomic<int> g_looks{0};

bool ready() {
  ++g_looks;
  return g_ready.load();
}

TEST(SleepUntilReady, LastsAtLeastItsLengthWhileNothingIsReady) {
  g_ready = false;
  for (const uint32_t ms : {1u, 5u}) {
    SCOPED_TRACE(ms);
    const auto start = Clock::now();
    kSystemPlatform.sleep_until_ready(ms, ready);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ms));
  }
}

TEST(SleepUntilReady, LinesThatLeaveItUnreadyDoNotShortenIt) {
  g_ready = false;
  std::atomic<bool> done{false};
  std::thread lines([&] {
    while (!done) {
      line_scanned();
      std::this_thread::yield();
    }
  });
  const auto start = Clock::now();
  kSystemPlatform.sleep_until_ready(20, ready);
  const auto took = Clock::now() - start;
  done = true;
  lines.join();
  EXPECT_GE(took, 20ms);
}

TEST(SleepUntilReady, EndsAtOnceWhenReadyAndWhenALineMakesItReady) {
  g_ready = true;
  g_looks = 0;
  auto start = Clock::now();
  kSystemPlatform.sleep_until_ready(5000, ready);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(g_looks.load(), 1);

  g_ready = false;
  std::thread filer([] {
    std::this_thread::sleep_for(10ms);
    g_ready = true;
    line_scanned();
  });
  start = Clock::now();
  kSystemPlatform.sleep_until_ready(5000, ready);
  EXPECT_LT(Clock::now() - start, 2s) << "the pause slept on after the line was filed";
  filer.join();
}

}  // namespace
}  // namespace tarnix::link
