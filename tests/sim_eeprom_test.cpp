// What may have the simulated module's EEPROM file's name. A regular file is loaded and replaced
// whole, a missing one is made; anything else (a device, a symlink, a FIFO, a directory) is
// refused and left as it was, never opened, followed or replaced: by the Eeprom class, by the
// module (EW and ER answered with its EEPROM error line) and by tarnix-modsim at start (status
// 2, at once). Each row runs through all three.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core.h"
#include "eeprom.h"
#include "sim.h"
#include "support/program_run.h"

namespace {

using namespace std::chrono_literals;
using tarnix::sim::Core;
using tarnix::sim::Eeprom;
using tarnix::sim::Nanos;
using tarnix::sim::Options;
using tarnix::sim::PollingLists;
using tarnix::test::ProgramRun;
using Lines = std::vector<std::string>;

/// Longer than any call or start-up here takes: past it the test calls it blocked.
constexpr auto kBound = 10s;

/// The documented image, which a regular file (or the file a symlink points at) holds before.
constexpr char kOldImage[] =
    "tarnix-modsim eeprom 1\nsdo 05 6000 01 0064 1\npdo 185 03E8 0\ncrc EB983287\n";
const PollingLists kOldLists{{{5, 0x6000, 1, 100, 1}}, {{0x185, 1000, 0}}};
/// What the Eeprom class is given to save, and the image that must then hold the name.
const PollingLists kNewLists{{{2, 0x6401, 1, 50, 0}}, {{0x281, 200, 1}}};
constexpr char kNewImage[] =
    "tarnix-modsim eeprom 1\nsdo 02 6401 01 0032 0\npdo 281 00C8 1\ncrc 8FDEC88F\n";

/// The module's commands: an SDO polling entry for node 2 is added to what it loaded, then the
/// lists are saved and loaded back.
const Lines kSaveAndLoad = {"C05", "A02", "Es0264010100320", "EW", "ER"};

enum class Kind { kRegular, kMissing, kDevice, kSymlink, kDanglingSymlink, kFifo, kDirectory };

struct NameRow {
  const char *name;
  Kind kind;
  /// The reason after the path when the name is refused; empty when it is usable.
  const char *refused;
  /// What the module's EW leaves at a usable name.
  const char *module_image;
};

void PrintTo(const NameRow &row, std::ostream *out) {
  *out << row.name;
}

std::string read_all(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(cannot be read)";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// What has the name, as one line: its kind and mode, a device's number, a symlink's target,
/// what a file (or the file a symlink points at) holds, and the names beside it that start
/// with its own (a file written aside and left behind would show there).
std::string snapshot(const std::filesystem::path &path) {
  std::ostringstream out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out << "nothing";
  } else {
    const mode_t type = st.st_mode & S_IFMT;
    out << (type == S_IFREG   ? "regular file"
            : type == S_IFLNK ? "symlink"
            : type == S_IFDIR ? "directory"
            : type == S_IFCHR ? "character device"
            : type == S_IFIFO ? "FIFO"
                              : "other")
        << " " << std::oct << (st.st_mode & 07777) << std::dec;
    if (type == S_IFCHR) out << " " << major(st.st_rdev) << ":" << minor(st.st_rdev);
    if (type == S_IFLNK) out << " -> " << std::filesystem::read_symlink(path).string();
    if (type == S_IFREG || type == S_IFLNK) out << " holding \"" << read_all(path) << "\"";
  }
  std::vector<std::string> beside;
  for (const auto &entry : std::filesystem::directory_iterator(path.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(path.filename().string())) beside.push_back(name);
  }
  std::sort(beside.begin(), beside.end());
  out << "; beside it:";
  for (const std::string &name : beside)
    out << " " << name;
  return out.str();
}

std::string regular_file(const std::string &image) {
  return "regular file 644 holding \"" + image + "\"; beside it: eeprom";
}

/// Runs the call on a thread of its own. Should it still wait after kBound (in an open of a
/// FIFO that has no writer), the test fails and a writer comes and goes to release it.
template <typename Call>
auto bounded(const std::string &path, Call call) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << path;
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return done.get();
}

/// The lines a core answers the commands with, without their CR.
Lines answers(Core &core, const Lines &commands) {
  Lines lines;
  for (const std::string &command : commands) {
    core.receive(command + "\r", Nanos{0});
    core.advance(Nanos{0});
    for (std::string &l : core.take_lines(Nanos{0})) {
      l.pop_back();
      lines.push_back(std::move(l));
    }
  }
  return lines;
}

/// Runs tarnix-modsim with the arguments and this on its standard input, up to kBound.
ProgramRun run_modsim(const std::vector<std::string> &arguments, const std::string &input) {
  return tarnix::test::run_program(TARNIX_MODSIM_PROGRAM, arguments, input,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
}

class EepromName : public ::testing::TestWithParam<NameRow> {
 protected:
  void SetUp() override {
    char name[] = "/tmp/sim_eeprom_name_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    path_ = (dir_ / "eeprom").string();
    const NameRow &row = GetParam();
    if (row.refused[0] != '\0') refused_ = path_ + row.refused;
    switch (row.kind) {
      case Kind::kRegular:
        std::ofstream(path_, std::ios::binary) << kOldImage;
        ::chmod(path_.c_str(), 0644);
        break;
      case Kind::kMissing:
        break;
      case Kind::kDevice:
        make_device();
        break;
      case Kind::kSymlink:
        std::ofstream(dir_ / "held", std::ios::binary) << kOldImage;
        std::filesystem::create_symlink("held", path_);
        break;
      case Kind::kDanglingSymlink:
        std::filesystem::create_symlink("held", path_);
        break;
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
        break;
      case Kind::kDirectory:
        std::filesystem::create_directory(path_);
        break;
    }
    before_ = snapshot(path_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  /// /dev/null's number in the test's folder; without the right to make one, /dev/null itself
  /// where nothing could be written beside it had the name been taken for a file.
  void make_device() {
    if (::mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return;
    if (::access("/dev", W_OK) == 0) GTEST_SKIP() << "cannot make a device node, /dev writable";
    path_ = "/dev/null";
    refused_ = path_ + GetParam().refused;
  }

  bool usable() const { return refused_.empty(); }

  std::filesystem::path dir_;
  std::string path_;
  std::string refused_;
  std::string before_;
};

TEST_P(EepromName, ClassLoadsAndReplacesAFileWholeAndRefusesAnythingElse) {
  Eeprom eeprom(path_);
  std::string reason;
  EXPECT_EQ(eeprom.usable(&reason), usable());
  EXPECT_EQ(reason, refused_);
  reason.clear();
  const auto loaded = bounded(path_, [&] { return eeprom.load(&reason); });
  const Kind kind = GetParam().kind;
  EXPECT_EQ(loaded, kind == Kind::kRegular ? std::optional(kOldLists) : std::nullopt);
  EXPECT_EQ(reason, kind == Kind::kRegular   ? ""
                    : kind == Kind::kMissing ? "nothing saved in " + path_
                                             : refused_);
  reason.clear();
  EXPECT_EQ(bounded(path_, [&] { return eeprom.save(kNewLists, &reason); }), usable());
  EXPECT_EQ(reason, refused_);
  EXPECT_EQ(snapshot(path_), usable() ? regular_file(kNewImage) : before_);
  EXPECT_EQ(eeprom.load(&reason), usable() ? std::optional(kNewLists) : std::nullopt);
}

TEST_P(EepromName, ModuleSavesOrAnswersWithItsEepromErrorLine) {
  Options o;
  o.line_rate = false;
  o.eeprom_path = path_;
  auto core = bounded(path_, [&] { return std::make_unique<Core>(o); });
  EXPECT_EQ(core->notice(), usable() ? "" : "EEPROM refused: " + refused_);
  EXPECT_EQ(answers(*core, kSaveAndLoad),
            usable() ? (Lines{">", ">", ">", ">", ">"}) : (Lines{">", ">", ">", "R08", "R08"}));
  EXPECT_EQ(core->notice(), usable() ? "" : refused_);
  EXPECT_EQ(snapshot(path_), usable() ? regular_file(GetParam().module_image) : before_);
}

TEST_P(EepromName, ProgramStartsOrRefusesAtOnceWithStatus2) {
  const ProgramRun run = run_modsim({"--no-line-rate", "--eeprom", path_}, "quit\n");
  ASSERT_TRUE(run.exited) << "still running after " << kBound.count() << " s: " << run.err;
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), usable() ? 0 : 2);
  if (usable()) {
    EXPECT_TRUE(run.out.starts_with("/dev/pts/") && run.out.ends_with("\n")) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tarnix-modsim: --eeprom: " + refused_ + "; name a regular file or a new one\n");
  }
  EXPECT_EQ(snapshot(path_), before_);
}

constexpr char kSymlinkRefused[] = " is a symlink, not a regular file";

INSTANTIATE_TEST_SUITE_P(
    SimEeprom, EepromName,
    ::testing::Values(
        NameRow{"RegularFileIsLoadedAndReplacedWhole", Kind::kRegular, "",
                "tarnix-modsim eeprom 1\nsdo 05 6000 01 0064 1\nsdo 02 6401 01 0032 0\n"
                "pdo 185 03E8 0\ncrc 832780E0\n"},
        NameRow{"MissingFileIsMade", Kind::kMissing, "",
                "tarnix-modsim eeprom 1\nsdo 02 6401 01 0032 0\ncrc 3A7AC779\n"},
        NameRow{"DeviceIsRefused", Kind::kDevice, " is a character device, not a regular file", ""},
        NameRow{"SymlinkIsRefusedAndLeftAsItWas", Kind::kSymlink, kSymlinkRefused, ""},
        NameRow{"DanglingSymlinkIsRefusedAndNothingMadeWhereItPoints", Kind::kDanglingSymlink,
                kSymlinkRefused, ""},
        NameRow{"FifoIsRefusedWithoutWaitingForAWriter", Kind::kFifo,
                " is a FIFO, not a regular file", ""},
        NameRow{"DirectoryIsRefused", Kind::kDirectory, " is a directory, not a regular file", ""}),
    [](const ::testing::TestParamInfo<NameRow> &row) { return std::string(row.param.name); });

}  // namespace
