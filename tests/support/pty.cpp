/*
 * Gives tests a real pseudo-terminal whose master end plays the module, and a symbolic link that
 * can stand for a device path and be moved from one target to another. The master is non-blocking:
 * reads and writes try first, then poll until a deadline, so a silent peer cannot hang a test. The
 * slave is set to raw mode before its name is used, so bytes pass unchanged and without echo.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tarnix::test {
namespace {

// Takes the reason from errno, so a cleanup call before it has to save and restore the value.
[[noreturn]] void fail(const char *what) {
  throw std::system_error(errno, std::generic_category(), what);
}

/// Milliseconds left until the deadline, for poll().
int ms_left(std::chrono::steady_clock::time_point deadline) {
  // Rounded up: a fraction of a millisecond rounded down would make poll return at once and the
  // caller spin.
  const auto left = std::chrono::ceil<Millis>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void make_raw(const std::string &slave) {
  const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail("open slave");
  termios tio{};
  bool ok = tcgetattr(fd, &tio) == 0;
  if (ok) {
    cfmakeraw(&tio);
    ok = tcsetattr(fd, TCSANOW, &tio) == 0;
  }
  ::close(fd);
  if (!ok) fail("raw slave");
}

}  // namespace

PtyMaster::PtyMaster() {
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) fail("posix_openpt");
  char name[128];
  if (grantpt(fd_) != 0 || unlockpt(fd_) != 0 || ptsname_r(fd_, name, sizeof name) != 0) {
    // The close that follows may overwrite errno, which fail reads.
    const int error = errno;
    ::close(fd_);
    errno = error;
    fail("pty slave");
  }
  slave_name_ = name;
  make_raw(slave_name_);
}

PtyMaster::~PtyMaster() {
  close();
}

void PtyMaster::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PtyMaster::write(std::string_view bytes, Millis wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A full buffer or a signal is worth another try until the deadline; other errors end the
    // write at once. Part of the bytes may have gone out when this returns false.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd out{fd_, POLLOUT, 0};
    poll(&out, 1, ms_left(deadline));
  }
  return true;
}

std::string PtyMaster::read_count(std::size_t count, Millis wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string got;
  while (got.size() < count) {
    char chunk[512];
    const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, count - got.size()));
    if (n > 0) {
      got.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // A closed slave ends the read early, and the bytes read so far are still returned.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    pollfd in{fd_, POLLIN, 0};
    poll(&in, 1, ms_left(deadline));
  }
  return got;
}

std::string PtyMaster::read_for(Millis wait) const {
  // A count that is never reached, so reading goes on until the deadline or an error.
  return read_count(SIZE_MAX, wait);
}

std::string PtyMaster::read_some(Millis wait) const {
  pollfd in{fd_, POLLIN, 0};
  if (poll(&in, 1, static_cast<int>(wait.count())) <= 0 || (in.revents & POLLIN) == 0) return {};
  char chunk[512];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : std::string();
}

// A successful read consumes the byte, which a later read will not see.
int PtyMaster::read_error() const {
  char byte;
  return ::read(fd_, &byte, 1) >= 0 ? 0 : errno;
}

bool PtyMaster::slave_closed() const {
  pollfd in{fd_, POLLIN, 0};
  return poll(&in, 1, 0) > 0 && (in.revents & POLLHUP) != 0;
}

DeviceLink::DeviceLink() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnix-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  dir_ = pattern;
}

DeviceLink::~DeviceLink() {
  std::error_code ignored;
  // The overload with an error code does not throw file system errors out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::string DeviceLink::regular_file() const {
  const std::filesystem::path file = dir_ / "plain-file";
  std::ofstream(file) << "not a terminal\n";
  return file.string();
}

void DeviceLink::point_at(const std::string &target) const {
  // A new link renamed over the old one: the name never goes missing in between.
  const std::filesystem::path fresh = dir_ / "module.new";
  // Creating the link fails if the name exists, so a leftover has to go first.
  std::filesystem::remove(fresh);
  std::filesystem::create_symlink(target, fresh);
  std::filesystem::rename(fresh, path());
}

}  // namespace tarnix::test
