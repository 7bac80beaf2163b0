// The programs' session: a named device checked before the library opens it, with the path and
// the system's reason when it cannot be the port, and what the simulated module received.
#include "session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/pty.h"

namespace tarnix::tool {
namespace {

TEST(DeviceProblem, NamesThePathAndWhyItCannotBeThePort) {
  // The process ID in the name keeps test runs going on at the same time out of each other's
  // files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarnix-session-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "file").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is examined.
  std::ofstream(file) << "not a terminal";
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const test::PtyMaster pty;
  struct Row {
    std::string path;
    // Whether the check is made after the device was opened. /dev/null shows the difference:
    // beforehand a device passes, afterwards it also has to be a terminal.
    bool opened;
    std::optional<std::string> problem;
  };
  const Row rows[] = {
      {dir.string() + "/none", false, dir.string() + "/none: No such file or directory"},
      {dir.string(), false, dir.string() + ": Is a directory"},
      {file, false, file + ": a regular file, not a terminal"},
      {fifo, false, fifo + ": a FIFO, not a terminal"},
      {"/dev/null", false, std::nullopt},
      {"/dev/null", true, "/dev/null: a device, but not a terminal"},
      {pty.slave_name(), true, std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(device_problem(row.path, row.opened), row.problem);
  }
  std::filesystem::remove_all(dir);
}

// Follows one session from opening to finish and checks the command strings that reached the
// simulated module, in order.
TEST(Session, RecordsWhatTheSimulatedModuleReceivedForEachCommand) {
  SessionOptions options;
  options.line_rate = false;
  Session session(options);
  std::string error;
  ASSERT_TRUE(session.prepare(&error)) << error;
  // The options name no device, so the session has to supply a simulated module.
  ASSERT_NE(session.simulated(), nullptr);
  ASSERT_FALSE(session.open());
  // Making the link configured it and added the simulated nodes.
  EXPECT_EQ(session.take_received(), (std::vector<std::string>{"C00", "A02", "A05"}));
  // Taking the record also empties it, so each later check sees only what was sent since the
  // previous one.
  EXPECT_EQ(session.take_received(), std::vector<std::string>{});
  Node(5).set_state(NmtCommand::start);
  EXPECT_EQ(Node(5).state(), NmtState::operational);
  // Setting the state and reading it back are separate commands: M0501 carries node 05 and command
  // 01, M05 the node alone.
  EXPECT_EQ(session.take_received(), (std::vector<std::string>{"M0501", "M05"}));
  ASSERT_FALSE(session.configure(3));
  ASSERT_FALSE(session.shut_down());
  // A second shutdown must succeed as well, and it is still sent, which is why Q00 appears twice
  // below.
  ASSERT_FALSE(session.shut_down());
  EXPECT_FALSE(session.is_open());
  EXPECT_EQ(session.take_received(), (std::vector<std::string>{"C03", "Q00", "Q00"}));
  EXPECT_FALSE(session.finish());
}

}  // namespace
}  // namespace tarnix::tool
