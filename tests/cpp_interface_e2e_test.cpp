// The C++ interface against the simulated module in process, on a pseudo-terminal at line rate,
// through the real serial port, receive thread and waits: the calls of the contract program,
// events raised through the module's control channel, I/O and the polling lists. The receive
// thread is shared by every test here; each test's link is shut down when it goes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "sim.h"
#include "tarnix.hpp"

namespace tarnix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each test gets its own simulated module and a link configured to it, with node 5 already added.
// When the module does not start, ASSERT_TRUE leaves SetUp with link_ still empty; gtest then
// skips the test body but still calls TearDown.
class CppInterfaceE2e : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.start(&error)) << error;
    // Must come before link_.emplace, because making the link is what opens the port.
    setenv("TARNIX_COM0", module_.device_path().c_str(), 1);
    link_.emplace(5);
    node_.add();
  }

  void TearDown() override {
    // The link goes first, so that its shutdown command still finds a running module to answer it.
    link_.reset();
    module_.stop();
  }

  /// The next event of type E, looked for every millisecond up to `wait`; others are skipped.
  template <typename E>
  std::optional<E> next(std::chrono::milliseconds wait = 3000ms) {
    // Events of other types are taken off the queue and dropped, so a later call for one of them
    // will not find it. The pause is made only when nothing waits, so a backlog is drained without
    // delay.
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      if (const std::optional<Event> event = link_->next_event()) {
        if (const E *wanted = std::get_if<E>(&*event)) return *wanted;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return std::nullopt;
  }

  sim::Module module_{sim::Options{}};
  std::optional<Link> link_;
  Node node_{5};
};

TEST_F(CppInterfaceE2e, TheContractProgramsCalls) {
  node_.set_state(NmtCommand::start);
  EXPECT_EQ(node_.state(), NmtState::operational);
  EXPECT_EQ(node_.read<uint32_t>(0x1018, 1), 0x0054524Eu);
  node_.write<uint16_t>(0x1017, 0, 1000);
  EXPECT_EQ(node_.read<uint16_t>(0x1017, 0), 1000);
  EXPECT_EQ(node_.read_string(0x1008, 0), "Tarnix simulated I/O node");
  EXPECT_EQ(node_.read_bytes(0x1018, 1), (std::vector<uint8_t>{0x4E, 0x52, 0x54, 0x00}));
  try {
    node_.read<uint8_t>(0x2FFF, 0);
    ADD_FAILURE() << "no SdoAbort thrown";
  } catch (const SdoAbort &e) {
    EXPECT_EQ(e.abort_code(), 0x06020000u);
    EXPECT_STREQ(e.what(),
                 "node 5: read 0x2FFF:00 as 1 byte: SDO abort 0x06020000 object does not exist in "
                 "the object dictionary: RES_SDO_ABORT: the node answered with an SDO abort frame");
  }
  std::error_code ec;
  EXPECT_EQ(node_.read<uint8_t>(0x2FFF, 0, ec), 0);
  EXPECT_EQ(ec, errc::sdo_abort);
  // The same object that read as four bytes above is asked for as a uint16_t: the transfer
  // succeeds, yet the size check turns it into wrong_size with the value 0.
  EXPECT_EQ(node_.read<uint16_t>(0x1018, 1, ec), 0);
  EXPECT_EQ(ec, errc::wrong_size);
  node_.write<uint32_t>(0x1000, 0, 1, ec);
  EXPECT_EQ(ec, errc::sdo_abort);
  try {
    node_.write<uint32_t>(0x1000, 0, 1);
    ADD_FAILURE() << "no SdoAbort thrown";
  } catch (const SdoAbort &e) {
    EXPECT_EQ(e.abort_code(), 0x06010002u);
  }
  // Node 9 was never added, so the refusal is the module's own and no abort code from a node is
  // involved.
  EXPECT_EQ(link_->node(9).read<uint32_t>(0x1000, 0, ec), 0u);
  EXPECT_EQ(ec, errc::module_node_not_in_list);
}

TEST_F(CppInterfaceE2e, EmergenciesAndModuleEventsFromTheControlChannel) {
  ASSERT_TRUE(module_.fault(5, 0x8130));
  const std::optional<Emergency> raised = next<Emergency>();
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(*raised, (Emergency{5, 0x085, 0x8130, 0x11, {0, 0, 0, 0, 0}}));
  ASSERT_TRUE(module_.fault(5, 0));
  const std::optional<Emergency> cleared = next<Emergency>();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->code, 0x0000);

  node_.set_state(NmtCommand::reset_node);
  const std::optional<ModuleEvent> booted = next<ModuleEvent>();
  ASSERT_TRUE(booted.has_value());
  EXPECT_EQ(*booted, (ModuleEvent{2, 5}));
  EXPECT_EQ(module_event_name(booted->number), "node boot-up");
}

TEST_F(CppInterfaceE2e, InputsOutputsAndPdos) {
  ASSERT_TRUE(module_.set_digital_inputs(5, 0xA5));
  EXPECT_EQ(node_.read_di(0), 0xA5);
  node_.write_do(0, 0x3C);
  // Channels count from 0 and sub-indexes from 1: output block 0 is 0x6200:01, and analogue output
  // 1 below is 0x6411:02.
  EXPECT_EQ(node_.read<uint8_t>(0x6200, 1), 0x3C);
  node_.write_ao(1, -1000);
  EXPECT_EQ(node_.read<int16_t>(0x6411, 2), -1000);
  const int16_t level = node_.read_ai(0);
  EXPECT_GE(level, -12000);
  EXPECT_LE(level, 12000);

  node_.set_state(NmtCommand::start);
  // The answer carries the digital inputs set to 0xA5 at the start of the test. The node is
  // started first because PDOs are exchanged only in the operational state.
  EXPECT_EQ(link_->remote_pdo(0x185), (FixedBytes<kRemotePdoRoom>{0xA5}));
  const std::array<uint8_t, 1> out = {0x5A};
  link_->write_pdo(0x205, 0, out);
  EXPECT_EQ(node_.read_bytes(0x6200, 1), (std::vector<uint8_t>{0x5A}));
  std::error_code ec;
  link_->remote_pdo(0x199, ec);
  EXPECT_EQ(ec, errc::module_node_not_answering);
}

TEST_F(CppInterfaceE2e, PollingListsEepromAndCobIds) {
  node_.add_sdo_polling(0x6000, 1, 5000, 1);
  node_.add_sdo_polling(0x100D, 0, 5000, 0);
  link_->add_pdo_polling(0x185, 5000, 0);
  const std::vector<SdoPollingEntry> sdo = {{0x6000, 1}, {0x100D, 0}};
  EXPECT_EQ(node_.sdo_polling_list(), sdo);
  EXPECT_EQ(link_->pdo_polling_list(), std::vector<uint16_t>{0x185});

  link_->save_polling_lists();
  // The entries are removed after the save, so the lists that come back further down can only have
  // come from the EEPROM.
  node_.remove_sdo_polling(0x6000, 1);
  link_->remove_pdo_polling(0x185);
  EXPECT_EQ(node_.sdo_polling_list(), (std::vector<SdoPollingEntry>{{0x100D, 0}}));
  EXPECT_TRUE(link_->pdo_polling_list().empty());
  std::error_code ec;
  link_->remove_pdo_polling(0x185, ec);
  EXPECT_EQ(ec, errc::module_entry_not_found);
  link_->load_polling_lists();
  EXPECT_EQ(node_.sdo_polling_list(), sdo);
  EXPECT_EQ(link_->pdo_polling_list(), std::vector<uint16_t>{0x185});

  EXPECT_EQ(link_->cob_id_list(0),
            (std::vector<CobIdEntry>{{CobIdKind::sync, 0x080}, {CobIdKind::emergency, 0x085}}));
  node_.set_emcy_cob_id(0x0A5);
  link_->produce_sync(0x081, 0);
  // Asked for node 5, the list leaves out the SYNC entry, which belongs to no node; asked for 0,
  // it holds both with their new identifiers.
  EXPECT_EQ(link_->cob_id_list(5), (std::vector<CobIdEntry>{{CobIdKind::emergency, 0x0A5}}));
  EXPECT_EQ(link_->cob_id_list(0),
            (std::vector<CobIdEntry>{{CobIdKind::sync, 0x081}, {CobIdKind::emergency, 0x0A5}}));
  link_->scan();
  EXPECT_EQ(link_->cob_id_list(0).size(), 3u);  // node 2 joined the node list
}

}  // namespace
}  // namespace tarnix
