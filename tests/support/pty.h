// A pseudo-terminal that plays the module's end of the serial line. The library opens the slave
// by a name in a temporary directory (a symlink, re-pointed at a new terminal to play a device
// that comes back under the same name); the test writes and reads the master.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace tarnix::test {

using Millis = std::chrono::milliseconds;

/// Looks at the condition every millisecond until it holds; false when the wait ran out.
template <typename Condition>
bool wait_until(Condition &&condition, Millis wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(1));
  }
  return true;
}

class PtyMaster {
 public:
  /// Opens a master and primes its slave: opened once, set raw and closed again, so bytes
  /// written before the library opens it are neither echoed nor translated, and the master
  /// shows a hangup until the library has the slave open. Throws std::runtime_error.
  PtyMaster();
  ~PtyMaster();
  PtyMaster(const PtyMaster &) = delete;
  PtyMaster &operator=(const PtyMaster &) = delete;

  /// The slave's device name.
  const std::string &slave_name() const { return slave_name_; }
  int fd() const { return fd_; }

  /// Writes every byte, waiting for room as the far end reads; false when the master refused
  /// or the wait ran out.
  bool write(std::string_view bytes, Millis wait = Millis(5000)) const;
  /// Reads until `count` bytes came, the far end closed or the wait ran out; returns what came.
  std::string read_count(std::size_t count, Millis wait) const;
  /// Everything that arrives within the wait.
  std::string read_for(Millis wait) const;
  /// Waits up to `wait` for input and returns what is there at once; empty when none came.
  std::string read_some(Millis wait) const;
  /// What a read gives now: 0 with bytes, else the errno (EIO once the slave was closed).
  int read_error() const;

  /// True while no one has the slave open: the master reports a hangup.
  bool slave_closed() const;

  /// Closes the master: the far end of the line is gone and the slave's name with it.
  void close();

 private:
  int fd_ = -1;
  std::string slave_name_;
};

/// A temporary directory with the device name given to the library; removed with it.
class DeviceLink {
 public:
  DeviceLink();
  ~DeviceLink();
  DeviceLink(const DeviceLink &) = delete;
  DeviceLink &operator=(const DeviceLink &) = delete;

  /// The name to put in TARNIX_COM<N>: a symlink once pointed at a terminal.
  std::string path() const { return (dir_ / "module").string(); }
  /// A name in the directory that never exists.
  std::string absent() const { return (dir_ / "absent").string(); }
  /// A regular file in the directory, not a terminal.
  std::string regular_file() const;
  const std::filesystem::path &dir() const { return dir_; }

  /// Points the name at a device, replacing what it named before.
  void point_at(const std::string &target) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tarnix::test
