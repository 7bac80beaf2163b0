// The simulated module's EEPROM: its polling lists as a small text image with a checksum,
// kept in a file that is replaced whole (written aside, then renamed) or in memory.
//
// The file is a regular file or not there yet: a symlink, directory, device, FIFO or socket at
// its name is refused, never opened, followed or replaced.
//
// The image, one record a line:
//   tarnix-modsim eeprom 1
//   sdo 05 6000 01 0064 1      node, index, subindex, period in ms, mode
//   pdo 185 03E8 0             COB-ID, period in ms, mode
//   crc EB983287               CRC-32 of every byte before this line
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::sim {

struct SdoPollEntry {
  uint8_t node;
  uint16_t index;
  uint8_t subindex;
  uint16_t period_ms;
  uint8_t mode;  // 0: forward every answer; otherwise only answers that changed
  bool operator==(const SdoPollEntry &) const = default;
};

struct PdoPollEntry {
  uint16_t cob_id;
  uint16_t period_ms;
  uint8_t mode;
  bool operator==(const PdoPollEntry &) const = default;
};

struct PollingLists {
  std::vector<SdoPollEntry> sdo;
  std::vector<PdoPollEntry> pdo;
  bool operator==(const PollingLists &) const = default;
};

/// The lists' capacities; an image holding more is damaged.
inline constexpr std::size_t kSdoPollCapacity = 16;
inline constexpr std::size_t kPdoPollCapacity = 16;

std::string encode_eeprom(const PollingLists &lists);
/// The lists of a whole, undamaged image; nullopt with the reason otherwise.
std::optional<PollingLists> decode_eeprom(std::string_view image, std::string *reason);

class Eeprom {
 public:
  /// Kept in the file at `path`, or in memory when the path is empty.
  explicit Eeprom(std::string path) : path_(std::move(path)) {}

  /// False with the reason when something other than a regular file has the file's name, or
  /// the name cannot be looked at; true for a regular file, a missing one, and memory.
  bool usable(std::string *reason) const;
  /// Stores the lists; false with the reason when the file cannot be written or is refused.
  bool save(const PollingLists &lists, std::string *reason);
  /// The stored lists; nullopt with the reason when nothing was stored, the file is refused or
  /// the image is damaged.
  std::optional<PollingLists> load(std::string *reason) const;
  /// True when something is stored (anything has the file's name, or memory was written).
  bool holds_image() const;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> memory_;
};

}  // namespace tarnix::sim
