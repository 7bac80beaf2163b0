// The termios serial port against a real pseudo-terminal: the test plays the module on the
// master, and the port opens the slave through TARNIX_COM0.
#include "link/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/framing_rows.h"
#include "support/pty.h"

namespace tarnix::link {
namespace {

using test::DeviceLink;
using test::framing_rows;
using test::FramingChunk;
using test::FramingRow;
using test::Millis;
using test::PtyMaster;
using test::wait_until;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBuffer = 256;

int open_port() {
  return Open_Com(115200, 8, 0, 1);
}

/// What Receive_Cmd must leave in the buffer for a line: its bytes, then zeros to the end.
std::string padded(std::string line) {
  line.resize(kBuffer, '\0');
  return line;
}

struct Received {
  int result;
  std::string buffer;  // all 256 bytes
};

/// One Receive_Cmd into a buffer filled with 0xEE first, so bytes it leaves alone show.
Received receive(uint32_t timeout_ms) {
  char buffer[kBuffer];
  std::memset(buffer, 0xEE, sizeof buffer);
  const int result = Receive_Cmd(buffer, timeout_ms);
  return {result, std::string(buffer, kBuffer)};
}

/// Receives until a line comes or the wait runs out: a long list payload spans several calls.
Received receive_within(Millis wait) {
  Received got{1, {}};
  wait_until(
      [&] {
        got = receive(100);
        return got.result == 0;
      },
      wait);
  return got;
}

/// Milliseconds a call took.
template <typename Call>
int64_t ms_taken(Call &&call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration_cast<Millis>(Clock::now() - start).count();
}

/// A terminal for the module, named to the port through a link in TARNIX_COM0. The port is
/// closed after each test.
class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    link_.point_at(module_->slave_name());
    setenv("TARNIX_COM0", link_.path().c_str(), 1);
  }
  void TearDown() override {
    EXPECT_EQ(Close_Com(), 0);
    unsetenv("TARNIX_COM0");
  }

  /// The far end goes away. The name is pointed elsewhere first: the terminal's number is free
  /// for any new terminal on the system once its master closes.
  void lose_module() {
    link_.point_at(link_.absent());
    module_->close();
  }

  /// A new terminal comes back under the same name.
  void bring_back_module() {
    module_ = std::make_unique<PtyMaster>();
    link_.point_at(module_->slave_name());
  }

  DeviceLink link_;
  std::unique_ptr<PtyMaster> module_ = std::make_unique<PtyMaster>();
};

/// The same, with the port opened at the module's settings.
class OpenPort : public PtyPort {
 protected:
  void SetUp() override {
    PtyPort::SetUp();
    ASSERT_EQ(open_port(), 0);
  }
};

// Framing: the module writes each step's bytes; exactly the step's lines come out, in order,
// and no more.

class Framing : public OpenPort, public ::testing::WithParamInterface<FramingRow> {};

TEST_P(Framing, DeliversExactlyTheLinesOfEachStep) {
  for (const FramingChunk &step : GetParam().chunks) {
    // The module writes from its own thread: a large payload fills the terminal's queue.
    std::thread writer([&] { EXPECT_TRUE(module_->write(step.bytes)); });
    for (const std::string &line : step.lines) {
      const Received got = receive_within(Millis(5000));
      EXPECT_EQ(got.result, 0);
      EXPECT_EQ(got.buffer, padded(line));
    }
    writer.join();
    EXPECT_NE(receive(50).result, 0) << "a line more than expected";
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, Framing, ::testing::ValuesIn(framing_rows()),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(OpenPort, SendPutsTheTextAndOneCrOnTheWire) {
  struct Row {
    std::string text;
    std::string wire;
  };
  const Row rows[] = {
      {"C05", "C05\r"},
      {"", "\r"},
      {"s1062000101dFF", "s1062000101dFF\r"},
      {std::string(3000, 'x'), std::string(3000, 'x') + "\r"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text.substr(0, 20));
    EXPECT_EQ(Send_Cmd(row.text.c_str()), 0);
    EXPECT_EQ(module_->read_count(row.wire.size(), Millis(2000)), row.wire);
    EXPECT_EQ(module_->read_for(Millis(20)), "");
  }
}

TEST_F(OpenPort, SendWaitsForRoomWhileTheModuleReads) {
  // Far more than the terminal queues: the write goes in parts as the module takes them.
  const std::string text(200'000, 'w');
  std::string wire;
  std::thread reader([&] { wire = module_->read_count(text.size() + 1, Millis(10'000)); });
  EXPECT_EQ(Send_Cmd(text.c_str()), 0);
  reader.join();
  EXPECT_EQ(wire, text + "\r");
}

TEST_F(OpenPort, CommandsFromTwoThreadsNeverInterleave) {
  // Commands longer than the terminal takes at once go in parts; no part of another command
  // may come between them.
  constexpr int kCommands = 20;
  constexpr std::size_t kLength = 5000;
  auto sender = [](char letter) {
    const std::string text(kLength, letter);
    for (int k = 0; k < kCommands; ++k)
      EXPECT_EQ(Send_Cmd(text.c_str()), 0);
  };
  std::string wire;
  std::thread reader(
      [&] { wire = module_->read_count(2 * kCommands * (kLength + 1), Millis(20'000)); });
  std::thread a(sender, 'A');
  std::thread b(sender, 'B');
  a.join();
  b.join();
  reader.join();
  ASSERT_EQ(wire.size(), 2 * kCommands * (kLength + 1));
  int commands[2] = {0, 0};
  for (std::size_t at = 0; at < wire.size(); at += kLength + 1) {
    const char letter = wire[at];
    ASSERT_TRUE(letter == 'A' || letter == 'B') << "at byte " << at;
    ASSERT_EQ(wire.substr(at, kLength + 1), std::string(kLength, letter) + "\r")
        << "at byte " << at;
    ++commands[letter - 'A'];
  }
  EXPECT_EQ(commands[0], kCommands);
  EXPECT_EQ(commands[1], kCommands);
}

TEST_F(OpenPort, SendAndReceiveRunAtOnceOnTheSamePort) {
  // The module answers each command with a line naming it, while another thread receives.
  constexpr int kCommands = 100;
  std::vector<std::string> lines;
  std::thread receiver([&] {
    while (lines.size() < kCommands) {
      const Received got = receive_within(Millis(5000));
      if (got.result != 0) return;
      lines.emplace_back(got.buffer.c_str());
    }
  });
  std::thread module([&] {
    for (int k = 0; k < kCommands; ++k) {
      const std::string command = module_->read_count(5, Millis(5000));
      if (!module_->write(">M" + command.substr(1, 3) + "\r\n")) return;
    }
  });
  for (int k = 0; k < kCommands; ++k) {
    EXPECT_EQ(Send_Cmd(("S" + std::to_string(100 + k)).c_str()), 0);
  }
  module.join();
  receiver.join();
  ASSERT_EQ(lines.size(), std::size_t{kCommands});
  for (int k = 0; k < kCommands; ++k)
    EXPECT_EQ(lines[static_cast<std::size_t>(k)], ">M" + std::to_string(100 + k));
}

/// Milliseconds of processor time this thread spent in a call.
template <typename Call>
int64_t cpu_ms_taken(Call &&call) {
  auto cpu_ns = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const int64_t start = cpu_ns();
  call();
  return (cpu_ns() - start) / 1'000'000;
}

TEST_F(PtyPort, ReceiveWithNothingToTakeSleepsOutItsTimeoutAndFails) {
  struct Row {
    const char *name;
    bool open;
  };
  for (const Row row : {Row{"open port, silent module", true}, Row{"closed port", false}}) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.open ? open_port() : Close_Com(), 0);
    Received got{0, {}};
    int64_t cpu_ms = 0;
    const int64_t ms = ms_taken([&] { cpu_ms = cpu_ms_taken([&] { got = receive(300); }); });
    EXPECT_NE(got.result, 0);
    EXPECT_GE(ms, 250) << "it waited rather than returning at once";
    EXPECT_LT(ms, 3000);
    EXPECT_LT(cpu_ms, 100) << "it slept rather than turning";
  }
}

TEST_F(PtyPort, ReceiveWaitingOnAClosedPortWakesWhenThePortOpens) {
  // Without the wake-up the receive would sleep on to its 5 s timeout and fail.
  Received got{1, {}};
  std::thread receiver([&] { got = receive(5000); });
  EXPECT_EQ(open_port(), 0);
  EXPECT_TRUE(module_->write("R07\r"));
  receiver.join();
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.buffer, padded("R07"));
}

TEST_F(OpenPort, CloseDoesNotWaitForAReceiveInProgress) {
  Received got{1, {}};
  std::atomic<bool> first_line{false};
  std::thread receiver([&] {
    first_line = receive_within(Millis(5000)).result == 0;
    got = receive(4000);
  });
  EXPECT_TRUE(module_->write(">\r"));
  EXPECT_TRUE(wait_until([&] { return first_line.load(); }, Millis(5000)));
  // The receive waits for input holding the port; the close wakes it rather than waiting 4 s.
  EXPECT_LT(ms_taken([] { EXPECT_EQ(Close_Com(), 0); }), 2000);
  EXPECT_TRUE(module_->slave_closed());
  // Reopened at once, the same receive takes the next line.
  EXPECT_EQ(open_port(), 0);
  EXPECT_TRUE(module_->write("R21\r"));
  receiver.join();
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.buffer, padded("R21"));
}

TEST_F(PtyPort, OpenFailsForADeviceThatIsMissingOrNoTerminal) {
  struct Row {
    const char *name;
    std::string path;
  };
  const Row rows[] = {
      {"missing", link_.absent()},
      {"regular file", link_.regular_file()},
      {"directory", link_.dir().string()},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    setenv("TARNIX_COM0", row.path.c_str(), 1);
    EXPECT_NE(open_port(), 0);
    EXPECT_NE(Send_Cmd("C05"), 0);
    EXPECT_NE(receive(10).result, 0);
  }
}

TEST_F(PtyPort, OpenRefusesSettingsAndPortsItDoesNotSupport) {
  struct Row {
    const char *name;
    uint32_t bit_rate;
    uint8_t data_bits;
    uint8_t parity;
    uint8_t stop_bits;
  };
  const Row rows[] = {
      {"bit rate 12345", 12345, 8, 0, 1}, {"bit rate 0", 0, 8, 0, 1},
      {"9 data bits", 115200, 9, 0, 1},   {"4 data bits", 115200, 4, 0, 1},
      {"parity 3", 115200, 8, 3, 1},      {"0 stop bits", 115200, 8, 0, 0},
      {"3 stop bits", 115200, 8, 0, 3},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(Open_Com(row.bit_rate, row.data_bits, row.parity, row.stop_bits), 0);
    EXPECT_TRUE(module_->slave_closed()) << "the device was left open";
  }
}

TEST_F(PtyPort, OpenSetsRawModeTheBitRateAndStopBitsWithoutFlowControl) {
  // A pseudo-terminal keeps 8 data bits and no parity whatever it is asked, so those two are
  // not looked at here.
  struct Row {
    uint32_t bit_rate;
    uint8_t stop_bits;
    speed_t speed;
    tcflag_t stop;
  };
  const Row rows[] = {{115200, 1, B115200, 0}, {9600, 2, B9600, CSTOPB}, {921600, 1, B921600, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.bit_rate);
    // Cooked, with flow control, as a device may be left by its last user.
    termios cooked{};
    ASSERT_EQ(tcgetattr(module_->fd(), &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_iflag |= ICRNL | IXON | IXOFF;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_cflag |= CRTSCTS | CSTOPB;
    cooked.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    ASSERT_EQ(tcsetattr(module_->fd(), TCSANOW, &cooked), 0);

    ASSERT_EQ(Open_Com(row.bit_rate, 8, 0, row.stop_bits), 0);
    // The master reads the settings of its slave.
    termios set{};
    ASSERT_EQ(tcgetattr(module_->fd(), &set), 0);
    EXPECT_EQ(cfgetispeed(&set), row.speed);
    EXPECT_EQ(cfgetospeed(&set), row.speed);
    EXPECT_EQ(set.c_cflag & CSTOPB, row.stop);
    EXPECT_EQ(set.c_cflag & (CREAD | CLOCAL | CRTSCTS), tcflag_t{CREAD | CLOCAL});
    EXPECT_EQ(set.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(set.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(set.c_oflag & OPOST, 0u);
    EXPECT_EQ(set.c_cc[VMIN], 1);
    EXPECT_EQ(Close_Com(), 0);
  }
}

/// Open_Com on the device in a child process, which first closes every descriptor it inherited
/// (as a process of its own has none of ours) and then opens the name for itself; as root the
/// child drops to an unprivileged user, since exclusive use does not hold against root.
int child_open(const std::string &device, bool through_port) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    if (!through_port) _exit(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0 ? 0 : 2);
    for (int fd = 3; fd < 1024; ++fd)
      close(fd);
    setenv("TARNIX_COM0", device.c_str(), 1);
    _exit(Open_Com(115200, 8, 0, 1) == 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(PtyPort, AnotherOpenerIsRefusedWhileThePortHoldsTheDevice) {
  const std::string &device = module_->slave_name();
  ASSERT_EQ(chmod(device.c_str(), 0666), 0);
  ASSERT_EQ(child_open(device, false), 0) << "the child may use the device";
  ASSERT_EQ(open_port(), 0);
  EXPECT_EQ(child_open(device, true), 1);
  // Closing hands exclusive use back, though the terminal itself lives on.
  EXPECT_EQ(Close_Com(), 0);
  EXPECT_EQ(child_open(device, true), 0);
}

TEST_F(PtyPort, PortNotOpenFailsSendAndReceiveAndClosesQuietly) {
  EXPECT_EQ(Close_Com(), 0);
  EXPECT_NE(Send_Cmd("C05"), 0);
  EXPECT_NE(receive(10).result, 0);
  EXPECT_EQ(Close_Com(), 0);
  ASSERT_EQ(open_port(), 0);
  EXPECT_EQ(Close_Com(), 0);
  EXPECT_NE(Send_Cmd("C05"), 0);
  EXPECT_EQ(Close_Com(), 0);
  EXPECT_EQ(module_->read_for(Millis(20)), "");
  EXPECT_EQ(module_->read_error(), EIO) << "the slave is closed";
}

TEST_F(OpenPort, CloseClosesTheDevice) {
  EXPECT_FALSE(module_->slave_closed());
  EXPECT_EQ(Close_Com(), 0);
  EXPECT_TRUE(module_->slave_closed());
  EXPECT_EQ(module_->read_error(), EIO);
}

// Reconnect: the far end goes away, and a new terminal comes back under the same name.

TEST_F(OpenPort, DeviceThatWentAwayFailsBothCallsAndIsReopenedBySend) {
  // What came of an unfinished line goes with the device.
  ASSERT_TRUE(module_->write("R0"));
  EXPECT_NE(receive(50).result, 0);
  lose_module();
  EXPECT_NE(receive(500).result, 0);
  EXPECT_NE(Send_Cmd("C05"), 0);

  bring_back_module();
  EXPECT_TRUE(wait_until([] { return Send_Cmd("C05") == 0; }, Millis(3000)));
  EXPECT_EQ(module_->read_count(4, Millis(2000)), "C05\r");
  ASSERT_TRUE(module_->write("R08\r"));
  const Received got = receive_within(Millis(2000));
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.buffer, padded("R08"));
}

TEST_F(OpenPort, DeviceThatWentAwayIsReopenedByReceiveAlone) {
  // Only receives run until the line is in: they must see the hangup and reopen by themselves.
  lose_module();
  EXPECT_NE(receive(50).result, 0);

  bring_back_module();
  ASSERT_TRUE(module_->write(">\r"));  // waits in the terminal until the port opens it
  const Received got = receive_within(Millis(3000));
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.buffer, padded(">"));
  EXPECT_EQ(Send_Cmd("Q00"), 0);
  EXPECT_EQ(module_->read_count(4, Millis(2000)), "Q00\r");
}

TEST_F(OpenPort, CloseEndsReopeningForGood) {
  lose_module();
  EXPECT_NE(receive(50).result, 0);
  EXPECT_EQ(Close_Com(), 0);
  bring_back_module();
  // Well past the reopen interval, neither call opens the device that came back.
  EXPECT_NE(receive(300).result, 0);
  EXPECT_NE(Send_Cmd("C05"), 0);
  EXPECT_TRUE(module_->slave_closed());
  // The next Open_Com reaches it again.
  ASSERT_EQ(open_port(), 0);
  EXPECT_FALSE(module_->slave_closed());
}

// Where the received bytes stand: what waits unread in the driver counts as received; a line
// delivered ends where its line end stood; a line of a descriptor opened later stands past all
// of an earlier one, though bytes were left unread when it went.
TEST_F(OpenPort, ReceivedBytesAreCountedWhereTheyStand) {
  const uint64_t start = received_so_far();
  ASSERT_TRUE(module_->write(">M0505\r>\r"));
  EXPECT_TRUE(wait_until([&] { return received_so_far() == start + 9; }, Millis(2000)));
  Received got = receive_within(Millis(2000));
  ASSERT_EQ(got.buffer, padded(">M0505"));
  EXPECT_EQ(line_end_offset(), start + 7);
  EXPECT_EQ(received_so_far(), start + 9);
  got = receive_within(Millis(2000));
  ASSERT_EQ(got.buffer, padded(">"));
  EXPECT_EQ(line_end_offset(), start + 9);

  // Bytes that wait unread when the device goes are never read: the count stays ahead of the
  // new descriptor's lines only if places on it start past it.
  ASSERT_TRUE(module_->write(">M0505\r>M0505\r"));
  EXPECT_TRUE(wait_until([&] { return received_so_far() == start + 23; }, Millis(2000)));
  const uint64_t before_loss = received_so_far();
  lose_module();
  EXPECT_NE(receive(50).result, 0);
  bring_back_module();
  ASSERT_TRUE(module_->write(">\r"));
  got = receive_within(Millis(3000));
  ASSERT_EQ(got.buffer, padded(">"));
  EXPECT_GT(line_end_offset(), before_loss);
  EXPECT_GE(received_so_far(), line_end_offset());
}

}  // namespace
}  // namespace tarnix::link
