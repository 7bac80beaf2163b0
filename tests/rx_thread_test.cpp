// One turn of the receive thread: a line received is scanned, a failed receive sleeps 1 ms.
#include "link/rx_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/platform.h"
#include "link/queues.h"

namespace tarnix::link {
namespace {

struct Receive {
  int result;
  std::string line;
};

std::vector<Receive> g_receives;
std::vector<uint32_t> g_sleeps;
std::vector<uint32_t> g_timeouts;

int scripted_receive(char *buffer, uint32_t timeout_ms) {
  g_timeouts.push_back(timeout_ms);
  const Receive next = g_receives.front();
  g_receives.erase(g_receives.begin());
  std::memset(buffer, 0, kLineBuffer);
  std::memcpy(buffer, next.line.data(), next.line.size());
  return next.result;
}

void counted_sleep(uint32_t ms) {
  g_sleeps.push_back(ms);
}

class ReceiveTurn : public testing::Test {
 protected:
  void SetUp() override {
    platform_ = kSystemPlatform;
    platform_.receive_cmd = scripted_receive;
    platform_.sleep_ms = counted_sleep;
    previous_ = install_platform(&platform_);
    queues().clear_all();
    g_receives.clear();
    g_sleeps.clear();
    g_timeouts.clear();
  }
  void TearDown() override {
    install_platform(previous_);
    queues().clear_all();
  }

  Platform platform_{};
  const Platform *previous_ = nullptr;
  uint8_t buffer_[kLineBuffer] = {};
};

TEST_F(ReceiveTurn, FailedReceiveSleeps1MsAndLeavesEveryQueue) {
  // The buffer is not read after a failure, even when it holds a message.
  g_receives = {{1, ">"}, {-1, "R21"}, {0x7FFF0001, "<P1810"}};
  for (int k = 0; k < 3; ++k)
    receive_once(buffer_);
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_EQ(g_timeouts, (std::vector<uint32_t>{500, 500, 500}));
  EXPECT_FALSE(queues().ack.has_records());
  EXPECT_FALSE(queues().error.has_records());
  EXPECT_FALSE(queues().event.has_records());
}

TEST_F(ReceiveTurn, ReceivedLineIsScannedAtOnce) {
  // Only the low 16 bits of the result count: 0x10000 means a line was received.
  g_receives = {{0, ">"}, {0x10000, "R07"}};
  receive_once(buffer_);
  receive_once(buffer_);
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_TRUE(queues().ack.take_oldest());
  ErrorQueue::Record error;
  ASSERT_TRUE(queues().error.take_oldest(error));
  EXPECT_EQ(std::string(error.bytes.begin(), error.bytes.begin() + 3), "R07");
}

}  // namespace
}  // namespace tarnix::link
