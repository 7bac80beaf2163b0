// The simulated module's real transport (a pseudo-terminal at line rate) against the real
// library: serial port, receive thread and waits. The receive thread is shared by every test
// here, so each one balances its configure with a shutdown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim.h"
#include "tarnix.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Event {
  int result;
  uint8_t node;
  uint16_t cob_id;
  uint8_t length;
};

class SimE2e : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.start(&error)) << error;
    setenv("TARNIX_COM0", module_.device_path().c_str(), 1);
    ASSERT_EQ(Tarnix_Configure(5), RES_OK);
    configured_ = true;
    ASSERT_EQ(Tarnix_AddNode(5), RES_OK);
  }

  void TearDown() override {
    if (configured_) {
      EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
    }
    module_.stop();
  }

  /// The next event the module forwards, looked for every millisecond up to `wait`.
  Event next_event(std::chrono::milliseconds wait = 3000ms) {
    const auto deadline = Clock::now() + wait;
    Event e{RES_NO_MESSAGE, 0, 0, 0};
    uint8_t data[8] = {};
    while (Clock::now() < deadline) {
      e.result = Tarnix_MsgResponse(&e.node, &e.cob_id, &e.length, data);
      if (e.result != RES_NO_MESSAGE) return e;
      std::this_thread::sleep_for(1ms);
    }
    return e;
  }

  tarnix::sim::Module module_{tarnix::sim::Options{}};
  bool configured_ = false;
};

TEST_F(SimE2e, DeviceNameArrivesAsSegmentsAtLineRate) {
  uint8_t length = 0;
  uint8_t data[255] = {};
  const auto start = Clock::now();
  ASSERT_EQ(Tarnix_ReadSDO(5, 0x1008, 0, &length, data), RES_OK);
  // Ten characters out, four lines of 22 characters back, 86.8 us each.
  EXPECT_GE(Clock::now() - start, 8ms);
  const std::vector<uint8_t> segments(data, data + length);
  EXPECT_EQ(segments, (std::vector<uint8_t>{0x00, 'T', 'a', 'r', 'n', 'i', 'x', ' ',  //
                                            0x10, 's', 'i', 'm', 'u', 'l', 'a', 't',  //
                                            0x00, 'e', 'd', ' ', 'I', '/', 'O', ' ',  //
                                            0x17, 'n', 'o', 'd', 'e', 0,   0,   0}));
}

TEST_F(SimE2e, UnpluggedGuardedNodeIsReportedAndAnswersNothing) {
  ASSERT_EQ(Tarnix_Guarding(5, 20, 2), RES_OK);
  ASSERT_TRUE(module_.unplug(5));
  const Event lost = next_event();
  EXPECT_EQ(lost.result, 0x01);
  EXPECT_EQ(lost.node, 5);
  EXPECT_EQ(lost.cob_id, 0xFFF);
  uint8_t length = 0;
  uint8_t data[255] = {};
  EXPECT_EQ(Tarnix_ReadSDO(5, 0x1000, 0, &length, data), 5);  // node does not answer
  ASSERT_TRUE(module_.plug(5));
  EXPECT_EQ(next_event().result, 0x02);  // boot-up
  EXPECT_EQ(next_event().result, 0x03);  // guarding answered again
}

TEST_F(SimE2e, InputsOutputsPdosAndAPollingListWithTheDigitD) {
  ASSERT_TRUE(module_.set_digital_inputs(5, 0xA5));
  uint8_t in = 0;
  EXPECT_EQ(Tarnix_ReadDI(5, 0, &in), RES_OK);
  EXPECT_EQ(in, 0xA5);
  ASSERT_EQ(Tarnix_ChangeState(5, 1), RES_OK);
  uint8_t state = 0;
  EXPECT_EQ(Tarnix_GetState(5, &state), RES_OK);
  EXPECT_EQ(state, 5);

  uint8_t length = 0;
  uint8_t data[16] = {};
  EXPECT_EQ(Tarnix_RemotePDO(0x185, &length, data), RES_OK);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(data[0], 0xA5);
  const uint8_t out[1] = {0x3C};
  EXPECT_EQ(Tarnix_WritePDO(0x205, 0, 1, out), RES_OK);
  uint8_t frame[255] = {};
  EXPECT_EQ(Tarnix_ReadSDO(5, 0x6200, 1, &length, frame), RES_OK);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + length),
            (std::vector<uint8_t>{0x4F, 0x00, 0x62, 0x01, 0x3C, 0, 0, 0}));

  // 0x100D lists as the digits 1, 0, 0, 13: a payload byte equal to CR.
  EXPECT_EQ(Tarnix_SetSDOPolling(5, 0x100D, 0, 5000, 0), RES_OK);
  EXPECT_EQ(Tarnix_SetSDOPolling(5, 0x6000, 1, 5000, 1), RES_OK);
  uint16_t indexes[16] = {};
  uint8_t subindexes[16] = {};
  EXPECT_EQ(Tarnix_GetSDOPollingList(5, indexes, subindexes), RES_OK);
  EXPECT_EQ(indexes[0], 0x100D);
  EXPECT_EQ(subindexes[0], 0);
  EXPECT_EQ(indexes[1], 0x6000);
  EXPECT_EQ(subindexes[1], 1);
}

// A node built from the test device's EDS, read and written through the library at line rate:
// its identity and name are the file's, and a write outside the file's limits is refused.
TEST(SimE2eNodeFile, TestDeviceReadAndWrittenThroughTheLibrary) {
  tarnix::sim::Options options;
  options.nodes = {5};
  tarnix::sim::NodeFile file;
  std::string error;
  const auto eds = std::filesystem::path(__FILE__).parent_path() / "od" / "io_device.eds";
  ASSERT_TRUE(tarnix::sim::read_node_file("5=" + eds.string(), file, &error, nullptr)) << error;
  options.node_files.push_back(file);
  tarnix::sim::Module module(options);
  ASSERT_TRUE(module.start(&error)) << error;
  setenv("TARNIX_COM0", module.device_path().c_str(), 1);
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  EXPECT_EQ(Tarnix_AddNode(5), RES_OK);

  using Bytes = std::vector<uint8_t>;
  uint8_t length = 0;
  uint8_t data[255] = {};
  const auto read = [&](uint16_t index, uint8_t subindex) {
    length = 0;
    EXPECT_EQ(Tarnix_ReadSDO(5, index, subindex, &length, data), RES_OK);
    return Bytes(data, data + length);
  };
  EXPECT_EQ(read(0x1018, 1), (Bytes{0x43, 0x18, 0x10, 0x01, 0x4E, 0x52, 0x54, 0x00}));
  EXPECT_EQ(read(0x1018, 2), (Bytes{0x43, 0x18, 0x10, 0x02, 0x91, 0x01, 0x00, 0x00}));
  EXPECT_EQ(read(0x1018, 3), (Bytes{0x43, 0x18, 0x10, 0x03, 0x01, 0x00, 0x01, 0x00}));
  EXPECT_EQ(read(0x1018, 4), (Bytes{0x43, 0x18, 0x10, 0x04, 0x00, 0x00, 0x00, 0x00}));
  // "TX-401 I/O node; 8 DI, 8 DO": 27 characters in four segments.
  EXPECT_EQ(read(0x1008, 0), (Bytes{0x00, 'T', 'X', '-', '4', '0', '1', ' ',  //
                                    0x10, 'I', '/', 'O', ' ', 'n', 'o', 'd',  //
                                    0x00, 'e', ';', ' ', '8', ' ', 'D', 'I',  //
                                    0x13, ',', ' ', '8', ' ', 'D', 'O', 0}));

  // Blink period: 50 to 5000 ms. 10 is below; 500 is taken.
  uint8_t reply_length = 0;
  uint8_t reply[16] = {};
  const uint8_t too_short_ms[2] = {0x0A, 0x00};
  EXPECT_EQ(Tarnix_WriteSDO(5, 0x2000, 0, 2, too_short_ms, &reply_length, reply), RES_SDO_ABORT);
  EXPECT_EQ(Bytes(reply, reply + reply_length),
            (Bytes{0x80, 0x00, 0x20, 0x00, 0x32, 0x00, 0x09, 0x06}));
  const uint8_t blink_ms[2] = {0xF4, 0x01};
  EXPECT_EQ(Tarnix_WriteSDO(5, 0x2000, 0, 2, blink_ms, &reply_length, reply), RES_OK);
  EXPECT_EQ(Bytes(reply, reply + reply_length),
            (Bytes{0x60, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(read(0x2000, 0), (Bytes{0x4B, 0x00, 0x20, 0x00, 0xF4, 0x01, 0x00, 0x00}));
  const uint8_t name[1] = {'X'};
  EXPECT_EQ(Tarnix_WriteSDO(5, 0x1008, 0, 1, name, &reply_length, reply), RES_SDO_ABORT);
  EXPECT_EQ(Bytes(reply, reply + reply_length),
            (Bytes{0x80, 0x08, 0x10, 0x00, 0x02, 0x00, 0x01, 0x06}));
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  module.stop();
}

// What the module's hook records is what the library wrote: each command as sent and in order,
// answered or refused, seen on the module's serving thread.
TEST(SimE2eHook, EveryCommandTheLibrarySendsReachesTheHookAsSent) {
  std::mutex mutex;
  std::vector<std::string> seen;
  bool on_the_callers_thread = false;
  const std::thread::id caller = std::this_thread::get_id();
  tarnix::sim::Options options;
  options.line_rate = false;
  options.on_command = [&](std::string_view command) {
    std::lock_guard lock(mutex);
    seen.emplace_back(command);
    on_the_callers_thread = on_the_callers_thread || std::this_thread::get_id() == caller;
  };
  tarnix::sim::Module module(options);
  std::string error;
  ASSERT_TRUE(module.start(&error)) << error;
  setenv("TARNIX_COM0", module.device_path().c_str(), 1);
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  EXPECT_EQ(Tarnix_AddNode(5), RES_OK);
  uint8_t length = 0;
  uint8_t data[255] = {};
  EXPECT_EQ(Tarnix_ReadSDO(5, 0x1008, 0, &length, data), RES_OK);
  EXPECT_EQ(length, 32);  // four segment frames
  const uint8_t heartbeat_ms[2] = {0xE8, 0x03};
  uint8_t reply_length = 0;
  uint8_t reply[16] = {};
  EXPECT_EQ(Tarnix_WriteSDO(5, 0x1017, 0, 2, heartbeat_ms, &reply_length, reply), RES_OK);
  const uint8_t out[1] = {0x3C};
  EXPECT_EQ(Tarnix_WritePDO(0x205, 0, 1, out), RES_OK);
  EXPECT_EQ(Tarnix_SetSDOPolling(5, 0x100D, 0, 5000, 0), RES_OK);
  EXPECT_EQ(Tarnix_ReadSDO(2, 0x1000, 0, &length, data), 4);  // node 2 is not in the list
  // The error line puts the link out of step: the barrier goes before the next command.
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  module.stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"C05", "A05", "S05100800", "s0510170002dE803", "p205013C",
                                      "Es05100D0013880", "S02100000", "Egp", "Q00"}));
  EXPECT_FALSE(on_the_callers_thread);
}

}  // namespace
