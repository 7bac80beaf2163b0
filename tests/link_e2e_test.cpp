// End to end through the system's platform and the real receive thread: the test plays the
// module on a pseudo-terminal that the library opens through TARNIX_COM0. The receive thread
// is started once per process and shared by every test here, so each test leaves the open
// count at 0.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/lifecycle.h"
#include "link/queues.h"
#include "link/step.h"
#include "support/pty.h"
#include "tarnix.h"

namespace tarnix::link {
namespace {

using test::DeviceLink;
using test::Millis;
using test::PtyMaster;
using test::wait_until;

/// Plays the module in a thread of its own: takes each command up to its CR, keeps everything
/// that came over the wire, and answers a command with the next reply given for its text.
class Module {
 public:
  explicit Module(const PtyMaster &pty) : pty_(pty), thread_([this] { run(); }) {}
  ~Module() {
    stop_ = true;
    thread_.join();
  }
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  void answer(const std::string &command, std::string reply) {
    const std::lock_guard<std::mutex> hold(mutex_);
    replies_.emplace(command, std::move(reply));
  }

  std::string wire() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return wire_;
  }

 private:
  void run() {
    std::string pending;
    while (!stop_) {
      const std::string got = pty_.read_some(Millis(10));
      if (got.empty()) {
        // A closed slave makes the master report a hangup at once.
        if (pty_.slave_closed()) std::this_thread::sleep_for(Millis(1));
        continue;
      }
      pending += got;
      const std::lock_guard<std::mutex> hold(mutex_);
      wire_ += got;
      for (std::size_t end; (end = pending.find('\r')) != std::string::npos;) {
        reply_to(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }

  void reply_to(const std::string &command) {
    const auto reply = replies_.find(command);
    if (reply == replies_.end()) return;
    EXPECT_TRUE(pty_.write(reply->second));
    replies_.erase(reply);
  }

  const PtyMaster &pty_;
  mutable std::mutex mutex_;
  std::multimap<std::string, std::string> replies_;
  std::string wire_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(link_state().open_count, 0);
    reset_step();  // each test starts in step, whatever the one before left
    link_.point_at(pty_->slave_name());
    setenv("TARNIX_COM0", link_.path().c_str(), 1);
  }
  void TearDown() override {
    module_.reset();
    EXPECT_EQ(link_state().open_count, 0) << "configures and shutdowns left unbalanced";
  }

  /// The far end goes away; its name is pointed elsewhere first, as the terminal's number is
  /// free for any new terminal once its master closes.
  void lose_module() {
    module_.reset();
    link_.point_at(link_.absent());
    pty_->close();
  }

  /// A new terminal comes back under the same name, with a module on it.
  void bring_back_module() {
    pty_ = std::make_unique<PtyMaster>();
    module_ = std::make_unique<Module>(*pty_);
    link_.point_at(pty_->slave_name());
  }

  DeviceLink link_;
  std::unique_ptr<PtyMaster> pty_ = std::make_unique<PtyMaster>();
  std::unique_ptr<Module> module_ = std::make_unique<Module>(*pty_);
};

TEST_F(LinkE2E, ConfigureOpensAndCountsAndTheLastShutdownCloses) {
  module_->answer("C05", ">\r");
  module_->answer("C03", ">\r\n");
  module_->answer("Q00", ">\r");
  module_->answer("Q00", ">\r");
  EXPECT_EQ(Tarnix_Configure(5), RES_OK);
  EXPECT_EQ(link_state().open_count, 1);
  EXPECT_EQ(Tarnix_Configure(3), RES_OK);
  EXPECT_EQ(link_state().open_count, 2);
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(link_state().open_count, 1);
  EXPECT_FALSE(pty_->slave_closed());
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(link_state().open_count, 0);
  const std::string wire = module_->wire();
  module_.reset();
  EXPECT_EQ(wire, "C05\rC03\rQ00\rQ00\r");
  // The library closed the slave: the master reports a hangup and reads fail with EIO.
  EXPECT_TRUE(pty_->slave_closed());
  EXPECT_EQ(pty_->read_error(), EIO);
}

TEST_F(LinkE2E, ConfigureOfADeviceThatDoesNotExistFailsToOpen) {
  setenv("TARNIX_COM0", link_.absent().c_str(), 1);
  EXPECT_EQ(Tarnix_Configure(5), RES_OPEN_FAILED);
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_EQ(module_->wire(), "");
  EXPECT_TRUE(pty_->slave_closed());
}

TEST_F(LinkE2E, ErrorLineAnsweringConfigureGivesItsNumberAndKeepsTheCount) {
  module_->answer("C05", "R07\r");
  module_->answer("Egp", "^20000\r");
  module_->answer("Q00", ">\r");
  EXPECT_EQ(Tarnix_Configure(5), 7);
  EXPECT_EQ(link_state().open_count, 1);
  EXPECT_FALSE(pty_->slave_closed());
  // The error line put the link out of step: the barrier goes first.
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_EQ(module_->wire(), "C05\rEgp\rQ00\r");
  EXPECT_FALSE(out_of_step());
}

TEST_F(LinkE2E, ListMessageReachesItsQueueWithItsRawPayload) {
  module_->answer("C05", ">\r\n");
  module_->answer("Egp", "^20000\r\n");
  module_->answer("Q00", ">\r\n");
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  // CR and NUL in the payload are payload, not a line end or the text's end.
  const unsigned char payload[] = {0x00, 0x01, 0x02, 0x0D, 0x04, 0x05};
  EXPECT_TRUE(pty_->write("^10006" + std::string(std::begin(payload), std::end(payload)) + "\r"));
  EXPECT_TRUE(wait_until([] { return queues().list[kSdoPollList].has_records(); }, Millis(2000)));
  ListQueue::Record record{};
  ASSERT_TRUE(queues().list[kSdoPollList].take_oldest(record));
  EXPECT_EQ(list_length(record), 6u);
  for (std::size_t k = 0; k < std::size(payload); ++k)
    EXPECT_EQ(list_payload(record, k), payload[k]) << "payload byte " << k;
  EXPECT_FALSE(queues().list[kSdoPollList].has_records());
  // A list that no command asked for put the link out of step: the barrier goes first.
  EXPECT_TRUE(out_of_step());
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(module_->wire(), "C05\rEgp\rQ00\r");
}

TEST_F(LinkE2E, ModuleThatComesBackIsReachedWithoutANewConfigure) {
  module_->answer("C05", ">\r");
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  lose_module();
  bring_back_module();
  module_->answer("C04", ">\r");
  module_->answer("Q00", ">\r");
  module_->answer("Q00", ">\r");
  // Nothing is sent meanwhile: the receive thread sees the hangup and opens the device again.
  EXPECT_TRUE(wait_until([&] { return !pty_->slave_closed(); }, Millis(3000)));
  EXPECT_EQ(Tarnix_Configure(4), RES_OK);
  EXPECT_EQ(link_state().open_count, 2);
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_EQ(module_->wire(), "C04\rQ00\rQ00\r");
  EXPECT_TRUE(pty_->slave_closed());
}

TEST_F(LinkE2E, CommandWhileTheModuleIsGoneFailsAndKeepsTheCount) {
  module_->answer("C05", ">\r");
  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  lose_module();
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_TIMEOUT);
  EXPECT_EQ(link_state().open_count, 1);

  // Nothing went out: the link is still in step.
  EXPECT_FALSE(out_of_step());

  bring_back_module();
  module_->answer("Q00", ">\r");
  EXPECT_TRUE(wait_until([&] { return !pty_->slave_closed(); }, Millis(3000)));
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  EXPECT_EQ(link_state().open_count, 0);
  EXPECT_EQ(module_->wire(), "Q00\r");
}

}  // namespace
}  // namespace tarnix::link
