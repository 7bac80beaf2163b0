/*
 * Turns the SDO and PDO polling lists into a small text image and back, and keeps that image in a
 * file, or in memory when the path is empty. An image is a header line, one line per polling entry
 * and a closing CRC line over everything before it. Saving encodes, writes a temporary file and
 * renames it into place; loading reads a bounded amount and hands it to the decoder, which returns
 * either complete lists or nothing. Failures come back as false or nullopt, with the text in the
 * caller's optional reason string.
 */
#include "eeprom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol.h"

namespace tarnix::sim {
namespace {

// Compared as a whole line when decoding, so changing any character here makes images already
// saved unreadable.
constexpr std::string_view kHeader = "tarnix-modsim eeprom 1";
/// A larger file is not an image of ours.
constexpr std::size_t kMaxImage = 64 * 1024;

// The common reflected CRC-32, one bit at a time: "123456789" gives CBF43926.
uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    // Without the cast, a negative char would sign-extend and disturb the upper 24 bits.
    crc ^= static_cast<uint8_t>(c);
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Empty parts are kept: "a\n" split at newlines gives "a" and "", and the decoder relies on that
// last empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= text.size(); ++k) {
    if (k == text.size() || text[k] == sep) {
      parts.push_back(text.substr(start, k - start));
      start = k + 1;
    }
  }
  return parts;
}

/// Exactly `width` uppercase hex digits.
bool hex_field(std::string_view field, std::size_t width, uint32_t &value) {
  // The fixed width also bounds the value: at most 8 digits are asked for, so 32 bits cannot
  // overflow.
  if (field.size() != width) return false;
  value = 0;
  for (char c : field) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// "sdo 05 6041 00 03E8 1" becomes node 5, index 0x6041, subindex 0, period 1000 ms, mode 1. The
// digit counts must match encode_eeprom, and they keep the narrowing casts lossless. A doubled
// space makes an extra empty field, so the record is refused.
bool parse_record(std::string_view text, PollingLists &lists) {
  const auto f = split(text, ' ');
  uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
  if (f.size() == 6 && f[0] == "sdo" && hex_field(f[1], 2, a) && hex_field(f[2], 4, b) &&
      hex_field(f[3], 2, c) && hex_field(f[4], 4, d) && hex_field(f[5], 1, e)) {
    lists.sdo.push_back({static_cast<uint8_t>(a), static_cast<uint16_t>(b), static_cast<uint8_t>(c),
                         static_cast<uint16_t>(d), static_cast<uint8_t>(e)});
    // The entry is already in the list when this fails; the decoder then discards the lists.
    return lists.sdo.size() <= kSdoPollCapacity;
  }
  if (f.size() == 4 && f[0] == "pdo" && hex_field(f[1], 3, a) && hex_field(f[2], 4, b) &&
      hex_field(f[3], 1, c)) {
    lists.pdo.push_back(
        {static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<uint8_t>(c)});
    return lists.pdo.size() <= kPdoPollCapacity;
  }
  return false;
}

// Always false, so callers can write `return check || fail(...)`; a null `reason` drops the text.
bool fail(std::string *reason, std::string text) {
  if (reason) *reason = std::move(text);
  return false;
}

// Reads errno, so call it before anything else that may change it.
std::string system_error(const char *what, const std::string &path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

struct FileKind {
  mode_t type;
  const char *name;
};

/// What may have the file's name instead of a regular file.
constexpr FileKind kOtherKinds[] = {
    {S_IFLNK, "a symlink"},      {S_IFDIR, "a directory"}, {S_IFCHR, "a character device"},
    {S_IFBLK, "a block device"}, {S_IFIFO, "a FIFO"},      {S_IFSOCK, "a socket"},
};

std::string not_regular(const std::string &path, mode_t mode) {
  const char *kind = "something else";
  for (const FileKind &k : kOtherKinds)
    if ((mode & S_IFMT) == k.type) kind = k.name;
  return path + " is " + kind + ", not a regular file";
}

/// Opens a regular file for reading; -1 with the reason otherwise. It follows no symlink and
/// does not wait for a FIFO's writer, should one have taken the name after it was looked at;
/// the descriptor blocks again once it is known to be a file's.
int open_regular(const std::string &path, std::string *reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP on a symlink, which leaves no descriptor to stat; the
    // type is therefore passed by hand.
    fail(reason, errno == ENOENT  ? "nothing saved in " + path
                 : errno == ELOOP ? not_regular(path, S_IFLNK)
                                  : system_error("cannot open", path));
    return -1;
  }
  // Checks the opened descriptor rather than the path, so the file examined is the one that will
  // be read.
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0)
    why = system_error("cannot look at", path);
  else if (!S_ISREG(st.st_mode))
    why = not_regular(path, st.st_mode);
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    why = system_error("cannot read", path);
  if (why.empty()) return fd;
  ::close(fd);
  fail(reason, why);
  return -1;
}

// A write may take only part of the bytes, so the rest is offered again. Zero counts as failure,
// which keeps the loop from spinning.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string encode_eeprom(const PollingLists &lists) {
  std::string image(kHeader);
  image += '\n';
  for (const auto &e : lists.sdo) {
    image += "sdo ";
    line::put_hex(image, e.node, 2);
    image += ' ';
    line::put_hex(image, e.index, 4);
    image += ' ';
    line::put_hex(image, e.subindex, 2);
    image += ' ';
    line::put_hex(image, e.period_ms, 4);
    image += ' ';
    line::put_hex(image, e.mode, 1);
    image += '\n';
  }
  for (const auto &e : lists.pdo) {
    image += "pdo ";
    line::put_hex(image, e.cob_id, 3);
    image += ' ';
    line::put_hex(image, e.period_ms, 4);
    image += ' ';
    line::put_hex(image, e.mode, 1);
    image += '\n';
  }
  // Taken before "crc " is appended: the sum covers the header and records, including the last
  // newline.
  const uint32_t crc = crc32(image);
  image += "crc ";
  line::put_hex(image, crc, 8);
  image += '\n';
  return image;
}

std::optional<PollingLists> decode_eeprom(std::string_view image, std::string *reason) {
  const std::size_t crc_at = image.rfind("crc ");
  if (crc_at == std::string_view::npos || (crc_at > 0 && image[crc_at - 1] != '\n')) {
    fail(reason, "no checksum (truncated?)");
    return std::nullopt;
  }
  uint32_t crc = 0;
  const std::string_view crc_line = image.substr(crc_at + 4);
  // Exactly eight digits and a newline, so a cut line or bytes after it are refused.
  if (!(crc_line.size() == 9 && crc_line[8] == '\n' && hex_field(crc_line.substr(0, 8), 8, crc))) {
    fail(reason, "malformed checksum line");
    return std::nullopt;
  }
  const std::string_view body = image.substr(0, crc_at);
  if (crc32(body) != crc) {
    fail(reason, "checksum mismatch");
    return std::nullopt;
  }
  auto records = split(body, '\n');
  // The body ends in a newline, so its last part is empty. Empty lists give the minimum of two
  // parts, the header and that empty one.
  if (records.size() < 2 || records.front() != kHeader || !records.back().empty()) {
    fail(reason, "not an EEPROM image of this module");
    return std::nullopt;
  }
  PollingLists lists;
  for (std::size_t k = 1; k + 1 < records.size(); ++k) {
    if (!parse_record(records[k], lists)) {
      fail(reason, "bad record on line " + std::to_string(k + 1));
      return std::nullopt;
    }
  }
  return lists;
}

// A missing file is usable, since save creates it. lstat looks at a symlink itself, not at its
// target.
bool Eeprom::usable(std::string *reason) const {
  if (path_.empty()) return true;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0)
    return S_ISREG(st.st_mode) || fail(reason, not_regular(path_, st.st_mode));
  return errno == ENOENT || fail(reason, system_error("cannot look at", path_));
}

// The image goes to a new file of a unique name beside the old one (made exclusively, so
// nothing already there is opened), is synced, and is renamed over the old one.
bool Eeprom::save(const PollingLists &lists, std::string *reason) {
  const std::string image = encode_eeprom(lists);
  if (path_.empty()) {
    memory_ = image;
    return true;
  }
  if (!usable(reason)) return false;
  // The same directory keeps the rename within one filesystem, where it replaces the old file in
  // one step. mkostemp writes the real name over the X's.
  std::string aside = path_ + ".tmp.XXXXXX";
  const int fd = ::mkostemp(aside.data(), O_CLOEXEC);
  if (fd < 0) return fail(reason, system_error("cannot create a file beside", path_));
  std::string why;
  // mkostemp creates the file with mode 0600, hence the fchmod. The sync must precede the rename,
  // or a crash could leave the name on incomplete data.
  if (::fchmod(fd, 0644) != 0 || !write_all(fd, image) || ::fsync(fd) != 0)
    why = system_error("cannot write", aside);
  if (::close(fd) != 0 && why.empty()) why = system_error("cannot write", aside);
  // Looked at again: what took the name while the image was written is not replaced either.
  if (why.empty() && usable(&why)) {
    if (::rename(aside.c_str(), path_.c_str()) == 0) return true;
    why = system_error("cannot rename onto", path_);
  }
  ::unlink(aside.c_str());
  // `why` was filled before the unlink, so the cleanup cannot alter the reported error.
  return fail(reason, why);
}

std::optional<PollingLists> Eeprom::load(std::string *reason) const {
  if (path_.empty()) {
    if (!memory_) {
      fail(reason, "nothing saved");
      return std::nullopt;
    }
    return decode_eeprom(*memory_, reason);
  }
  if (!usable(reason)) return std::nullopt;
  const int fd = open_regular(path_, reason);
  if (fd < 0) return std::nullopt;
  std::string image;
  char chunk[4096];
  ssize_t n = 0;
  // Reading stops once the image exceeds the limit, so a huge file is never held whole; exactly 64
  // KiB still passes.
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && image.size() <= kMaxImage)
    image.append(chunk, static_cast<std::size_t>(n));
  const bool read_error = n < 0;
  ::close(fd);
  if (read_error || image.size() > kMaxImage) {
    fail(reason, read_error ? system_error("cannot read", path_) : path_ + " is too large");
    return std::nullopt;
  }
  auto lists = decode_eeprom(image, reason);
  // Decoder messages carry no path, unlike the earlier failures, so it is added here.
  if (!lists && reason) *reason = path_ + ": " + *reason;
  return lists;
}

// Tells only that something is there; load may still refuse it.
bool Eeprom::holds_image() const {
  if (path_.empty()) return memory_.has_value();
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0;
}

}  // namespace tarnix::sim
