// End to end over a pseudo-terminal with the real serial port, receive thread and pauses: the
// test plays the module on the master side, one export of each family, with real timing. The
// receive thread is shared by every test here, so each one balances its configure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link/lifecycle.h"
#include "link/step.h"
#include "support/pty.h"
#include "tarnix.h"

namespace tarnix {
namespace {

using Clock = std::chrono::steady_clock;
using test::Millis;
using test::PtyMaster;

class NetworkSdoE2e : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(link::link_state().open_count, 0);
    link::reset_step();  // each test starts in step, whatever the one before left
    setenv("TARNIX_COM0", pty_.slave_name().c_str(), 1);
    auto configured = std::async(std::launch::async, [] { return Tarnix_Configure(3); });
    ASSERT_EQ(read_command(), "C03");
    ASSERT_TRUE(write_lines({">"}));
    ASSERT_EQ(configured.get(), RES_OK);
  }

  void TearDown() override {
    const bool barrier = link::out_of_step();
    auto shut = std::async(std::launch::async, [] { return Tarnix_ShutdownMaster(); });
    // A test that ended out of step sees the barrier before the shutdown.
    if (barrier) {
      EXPECT_EQ(read_command(), "Egp");
      EXPECT_TRUE(write_lines({"^20000"}));
    }
    EXPECT_EQ(read_command(), "Q00");
    EXPECT_TRUE(write_lines({">"}));
    EXPECT_EQ(shut.get(), RES_OK);
    EXPECT_EQ(link::link_state().open_count, 0);
  }

  /// The next command text the library sent, without its CR; empty when none came in time.
  std::string read_command(Millis wait = Millis(3000)) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      const auto end = pending_.find('\r');
      if (end != std::string::npos) {
        const std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return text;
      }
      if (Clock::now() >= deadline) return {};
      const std::string got = pty_.read_some(Millis(10));
      // Until the library opens the slave the master reports a hangup at once.
      if (got.empty() && pty_.slave_closed()) std::this_thread::sleep_for(Millis(1));
      pending_ += got;
    }
  }

  /// Lines of the module, each ended by CR, in one write.
  bool write_lines(const std::vector<std::string> &lines) const {
    std::string bytes;
    for (const std::string &line : lines)
      bytes += line + '\r';
    return pty_.write(bytes);
  }

  PtyMaster pty_;
  std::string pending_;
};

TEST_F(NetworkSdoE2e, UnansweredAddNodeGivesUpAfterTwoSeconds) {
  const auto start = Clock::now();
  auto added = std::async(std::launch::async, [] { return Tarnix_AddNode(5); });
  EXPECT_EQ(read_command(), "A05");
  EXPECT_EQ(added.get(), RES_TIMEOUT);
  EXPECT_GE(Clock::now() - start, Millis(2000));
}

TEST_F(NetworkSdoE2e, ResetOfAllNodesReturnsASecondAfterItsAcknowledgement) {
  auto reset = std::async(std::launch::async, [] { return Tarnix_ChangeState(0, 129); });
  ASSERT_EQ(read_command(), "M0081");
  const auto acknowledged = Clock::now();
  ASSERT_TRUE(write_lines({">"}));
  EXPECT_EQ(reset.get(), RES_OK);
  EXPECT_GE(Clock::now() - acknowledged, Millis(1000));
}

TEST_F(NetworkSdoE2e, ReadSdoDeliversTheNodesReply) {
  uint8_t length = 0;
  uint8_t data[255] = {};
  auto read =
      std::async(std::launch::async, [&] { return Tarnix_ReadSDO(5, 0x1018, 1, &length, data); });
  ASSERT_EQ(read_command(), "S05101801");
  ASSERT_TRUE(
      write_lines({">i058"
                   "43181001"
                   "78563412"}));
  EXPECT_EQ(read.get(), RES_OK);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 8),
            (std::vector<uint8_t>{0x43, 0x18, 0x10, 0x01, 0x78, 0x56, 0x34, 0x12}));
}

TEST_F(NetworkSdoE2e, SegmentedUploadOverTheLine) {
  uint8_t length = 0;
  uint8_t data[255] = {};
  auto read =
      std::async(std::launch::async, [&] { return Tarnix_ReadSDO(5, 0x1008, 0, &length, data); });
  ASSERT_EQ(read_command(), "S05100800");
  ASSERT_TRUE(
      write_lines({">s058"
                   "00746172"
                   "6E69782D",
                   ">s058"
                   "13746573"
                   "74000000"}));
  EXPECT_EQ(read.get(), RES_OK);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 16),
            (std::vector<uint8_t>{0x00, 0x74, 0x61, 0x72, 0x6E, 0x69, 0x78, 0x2D, 0x13, 0x74, 0x65,
                                  0x73, 0x74, 0x00, 0x00, 0x00}));
}

TEST_F(NetworkSdoE2e, SyncIdentifierIsWrittenThenReadBack) {
  auto changed = std::async(std::launch::async, [] { return Tarnix_ChaneSYNCID(5, 0x80); });
  ASSERT_EQ(read_command(), "s0510050004d80000000");
  ASSERT_TRUE(
      write_lines({">i058"
                   "60051000"
                   "00000000"}));
  ASSERT_EQ(read_command(), "S05100500");
  ASSERT_TRUE(
      write_lines({">i058"
                   "43051000"
                   "80000000"}));
  EXPECT_EQ(changed.get(), RES_OK);
}

}  // namespace
}  // namespace tarnix
