// End to end over a pseudo-terminal with the real serial port, receive thread and pauses: a
// burst of events outrunning the event queue, and list payloads holding line-end bytes.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pty.h"
#include "tarnix.h"

namespace tarnix {
namespace {

using test::Millis;
using test::PtyMaster;

/// One step of the module's side: the command it expects and the bytes it answers with.
struct Step {
  std::string command;
  std::string answer;
};

/// Plays the module on the master in a thread of its own: reads each command and its CR, then
/// writes the step's answer. What it read is kept for the test to compare.
class ModuleScript {
 public:
  ModuleScript(const PtyMaster &pty, std::vector<Step> steps)
      : thread_([&pty, this, steps = std::move(steps)] {
          for (const Step &step : steps) {
            const std::size_t size = step.command.size() + 1;
            std::string text;
            // Reads fail at once until the library has the slave open; keep trying.
            test::wait_until(
                [&] {
                  text += pty.read_count(size - text.size(), Millis(50));
                  return text.size() >= size;
                },
                Millis(5000));
            received_.push_back(text);
            if (text != step.command + '\r' || !pty.write(step.answer)) return;
          }
        }) {}
  ~ModuleScript() { finish(); }
  ModuleScript(const ModuleScript &) = delete;
  ModuleScript &operator=(const ModuleScript &) = delete;

  /// Waits for the script's end; every command as it came, CR included.
  const std::vector<std::string> &finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::vector<std::string> received_;
  std::thread thread_;
};

/// One receive thread per process: every test configures and shuts down on its own terminal.
class EventsListsE2e : public testing::Test {
 protected:
  void SetUp() override { setenv("TARNIX_COM0", pty_.slave_name().c_str(), 1); }

  PtyMaster pty_;
};

/// A PDO event line of COB-ID 0x181 carrying the burst number as two bytes.
std::string numbered_event(unsigned k) {
  char line[16];
  std::snprintf(line, sizeof line, "<P1812%04X\r", k);
  return line;
}

TEST_F(EventsListsE2e, BurstOf150EventsLeavesTheNewest99InOrder) {
  std::string burst;
  for (unsigned k = 0; k < 150; ++k)
    burst += numbered_event(k);
  // The acknowledgement comes after the burst, so its wait ends once every event line is filed.
  ModuleScript module(pty_, {{"C05", ">\r"}, {"EW", burst + ">\r"}, {"Q00", ">\r"}});
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  ASSERT_EQ(Tarnix_SavePollingListToEEP(), RES_OK);
  for (unsigned k = 51; k < 150; ++k) {
    SCOPED_TRACE(k);
    uint8_t node = 0;
    uint16_t cob_id = 0;
    uint8_t length = 0;
    std::array<uint8_t, 8> data{};
    ASSERT_EQ(Tarnix_MsgResponse(&node, &cob_id, &length, data.data()), RES_OK);
    EXPECT_EQ(node, 255);
    EXPECT_EQ(cob_id, 0x181);
    ASSERT_EQ(length, 2);
    EXPECT_EQ(data[0], k >> 8);
    EXPECT_EQ(data[1], k & 0xFF);
  }
  uint8_t node = 0xEE;
  uint16_t cob_id = 0xBEEF;
  uint8_t length = 0xEE;
  uint8_t data[8] = {};
  EXPECT_EQ(Tarnix_MsgResponse(&node, &cob_id, &length, data), RES_NO_MESSAGE);
  EXPECT_EQ(node, 0xEE);
  EXPECT_EQ(cob_id, 0xBEEF);
  EXPECT_EQ(length, 0xEE);
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(module.finish(), (std::vector<std::string>{"C05\r", "EW\r", "Q00\r"}));
}

TEST_F(EventsListsE2e, ListPayloadsWithZeroAndLineEndBytesDecode) {
  using namespace std::string_literals;
  // SDO entries 0x1018/0x01, 0x6000/0x0D and 0x6401/0x0A; COB-ID entries 0x0D/0x181, 0/0x20D.
  const std::string sdo_list = "^10012"s + "\x01\x00\x01\x08\x00\x01"s +
                               "\x06\x00\x00\x00\x00\x0D"s + "\x06\x04\x00\x01\x00\x0A"s + "\r";
  const std::string cob_id_list = "^30008"s + "\x0D\x01\x08\x01\x00\x02\x00\x0D"s + "\r";
  ModuleScript module(
      pty_, {{"C05", ">\r"}, {"Egs05", sdo_list}, {"Egc00", cob_id_list}, {"Q00", ">\r"}});
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  std::array<uint16_t, 16> indexes{};
  std::array<uint8_t, 16> subindexes{};
  ASSERT_EQ(Tarnix_GetSDOPollingList(5, indexes.data(), subindexes.data()), RES_OK);
  EXPECT_EQ(indexes[0], 0x1018);
  EXPECT_EQ(subindexes[0], 0x01);
  EXPECT_EQ(indexes[1], 0x6000);
  EXPECT_EQ(subindexes[1], 0x0D);
  EXPECT_EQ(indexes[2], 0x6401);
  EXPECT_EQ(subindexes[2], 0x0A);
  EXPECT_EQ(indexes[3], 0);
  std::array<uint8_t, 25> first_bytes{};
  std::array<uint16_t, 25> cob_ids{};
  ASSERT_EQ(Tarnix_GetTotalCobIdList(0, first_bytes.data(), cob_ids.data()), RES_OK);
  EXPECT_EQ(first_bytes[0], 0x0D);
  EXPECT_EQ(cob_ids[0], 0x181);
  EXPECT_EQ(first_bytes[1], 0x00);
  EXPECT_EQ(cob_ids[1], 0x20D);
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(module.finish(), (std::vector<std::string>{"C05\r", "Egs05\r", "Egc00\r", "Q00\r"}));
}

}  // namespace
}  // namespace tarnix
