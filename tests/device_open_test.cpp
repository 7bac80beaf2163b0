// Where the port's device comes from and how it is opened: only the name in TARNIX_COM<N>,
// taken verbatim, and never as the controlling terminal of the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "link/serial.h"
#include "support/pty.h"

namespace tarnix::link {
namespace {

using test::DeviceLink;
using test::PtyMaster;

constexpr const char *kVariable = "TARNIX_COM0";

int open_port() {
  return Open_Com(115200, 8, 0, 1);
}

class DeviceOpen : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(Close_Com(), 0);
    unsetenv(kVariable);
  }

  DeviceLink link_;
  PtyMaster module_;
};

TEST_F(DeviceOpen, NameInTheVariableIsOpenedVerbatimFormatCharactersAndAll) {
  const std::string name = (link_.dir() / "%s%n%x 100%% $(true)").string();
  std::filesystem::create_symlink(module_.slave_name(), name);
  setenv(kVariable, name.c_str(), 1);
  ASSERT_TRUE(module_.slave_closed());
  EXPECT_EQ(open_port(), 0);
  EXPECT_FALSE(module_.slave_closed()) << "the terminal behind the name is open";
}

TEST_F(DeviceOpen, WithoutTheVariableTheTerminalIsNotOpened) {
  unsetenv(kVariable);
  const int result = open_port();
  EXPECT_TRUE(module_.slave_closed());
  // The fallback name is /dev/ttyS0; where there is none, nothing can be opened.
  if (!std::filesystem::exists("/dev/ttyS0")) {
    EXPECT_NE(result, 0);
  }
}

/// In a child that leads a new session without a controlling terminal: opens the device, then
/// tells whether the process gained one. Exit 0: none gained; 1: gained; 2: could not open.
int controlling_terminal_after(const std::string &device, bool through_port) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setsid() < 0) _exit(3);
    if (through_port) {
      setenv(kVariable, device.c_str(), 1);
      if (open_port() != 0) _exit(2);
    } else if (open(device.c_str(), O_RDWR | O_NONBLOCK) < 0) {
      _exit(2);
    }
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    _exit(tty >= 0 ? 1 : (errno == ENXIO ? 0 : 4));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(DeviceOpen, OpeningNeverMakesTheDeviceTheControllingTerminal) {
  // A plain open of a terminal by a session leader without one makes it the controlling
  // terminal: this shows that the check below would see it.
  PtyMaster other;
  ASSERT_EQ(controlling_terminal_after(other.slave_name(), false), 1);
  EXPECT_EQ(controlling_terminal_after(module_.slave_name(), true), 0);
}

}  // namespace
}  // namespace tarnix::link
