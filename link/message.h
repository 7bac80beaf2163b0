// The module's grammar: the lines it sends and the commands it is sent.
//
// Module to host (positions from the message's first character; hex digits throughout):
//   >                      acknowledgement, alone before the line's end      ">"
//   >M nn ss               node state, to the line's end                      ">M0105"
//   >i nn L d*L            SDO reply, L 4..8, tested, 2L+5 characters         ">i05443001018..."
//   >s nn L d*L            SDO segment, to the line's end                     ">s05800112233..."
//   >P ccc L d*L           remote PDO reply, to the line's end                ">P1812AB01"
//   R xx                   error line: R and exactly two characters           "R21"
//   <P ccc L d*L           PDO event, L 0..8, tested, 2L+6 characters         "<P18120102"
//   <i nn L d*L            SDO event, L 0..8, tested, 2L+5 characters         "<i05..."
//   <R ee _ nn ...         module event, "_" tested, to the line's end        "<R1A_05"
//   <EM nn ccc L d*L       emergency, L 0..8, tested, 2L+9 characters         "<EM050850"
//   ^ T LLLL payload       list message, type 0..3, L raw payload bytes       "^10006" 0 1 2 3 4 5
//
// Host to module: a letter or letter group, then fields as uppercase hex, zero-padded to a
// minimum width, no separators, no terminator ("C05", "S05101801", "s1062000101dFF").
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/queues.h"

namespace tarnix::link {

/// Size of the receive buffer: a line of at most 255 characters and its NUL.
inline constexpr std::size_t kLineBuffer = 256;
/// Only positions below this are looked at as message starts.
inline constexpr std::size_t kScanLimit = 100;

/// Finds the module's messages in one received line and files each into its queue.
/// The buffer holds the line as NUL-terminated text; a list payload may hold zero bytes.
/// With file_answers false (a line that came before the command under way) its answers (replies,
/// error lines, lists) are read over and counted, and only its events are filed. Returns the
/// count of answers read over.
std::size_t scan_line(const uint8_t (&buffer)[kLineBuffer], ReplyQueues &queues,
                      bool file_answers = true) noexcept;

/// Minimum widths of command fields, in hex digits: one digit, a byte, a COB-ID, 16 bits.
inline constexpr int kDigitField = 1;
inline constexpr int kByteField = 2;
inline constexpr int kCobIdField = 3;
inline constexpr int kWordField = 4;

/// Node IDs and states in messages carry a flag in bit 7 that the readers clear.
inline constexpr unsigned kSevenBits = 0x7F;

/// Byte 0 of an SDO frame that marks an abort.
inline constexpr uint8_t kSdoAbortSpecifier = 0x80;

/// Byte 0 of an SDO frame: its top three bits say what kind of frame it is. An upload is
/// answered by an initiate upload response (0x40 to 0x5F: expedited or with a size), a download
/// by its confirmation (0x60 to 0x7F), either by an abort.
inline constexpr uint8_t kSdoSpecifierMask = 0xE0;
inline constexpr uint8_t kSdoUploadResponse = 0x40;
inline constexpr uint8_t kSdoDownloadResponse = 0x60;
constexpr bool is_upload_response(uint8_t first) {
  return (first & kSdoSpecifierMask) == kSdoUploadResponse;
}
constexpr bool is_download_response(uint8_t first) {
  return (first & kSdoSpecifierMask) == kSdoDownloadResponse;
}
/// The toggle bit of an upload segment: clear in the first segment of every upload.
inline constexpr uint8_t kSegmentToggleBit = 0x10;

/// Field positions in the stored messages (record byte numbers).
/// ">M", ">i", ">s", "<i": node ID; ">i", ">s", "<i": then length digit and data.
inline constexpr std::size_t kNodeAt = 2;
inline constexpr std::size_t kLengthAt = 4;
inline constexpr std::size_t kDataAt = 5;
/// ">M": the node state.
inline constexpr std::size_t kStateAt = 4;
/// ">P", "<P": COB-ID, length digit, data.
inline constexpr std::size_t kCobIdAt = 2;
inline constexpr std::size_t kPdoLengthAt = 5;
inline constexpr std::size_t kPdoDataAt = 6;
/// "<EM": node ID, COB-ID, length digit, data.
inline constexpr std::size_t kEmcyNodeAt = 3;
inline constexpr std::size_t kEmcyCobIdAt = 5;
inline constexpr std::size_t kEmcyLengthAt = 8;
inline constexpr std::size_t kEmcyDataAt = 9;
/// "<R": event number and node ID.
inline constexpr std::size_t kEventNumberAt = 2;
inline constexpr std::size_t kEventNodeAt = 5;

/// Builds one command text: letters, then hex fields, in a fixed buffer of N characters.
template <std::size_t N>
class CommandText {
 public:
  explicit CommandText(const char *letters) noexcept { append(letters); }

  CommandText &append(const char *text) noexcept {
    while (*text != '\0')
      put(*text++);
    return *this;
  }

  CommandText &ch(char c) noexcept {
    put(c);
    return *this;
  }

  /// Uppercase hex, zero-padded to min_width digits; a larger value prints more digits.
  CommandText &hex(uint32_t value, int min_width) noexcept {
    char digits[8];
    int count = 0;
    do {
      digits[count++] = "0123456789ABCDEF"[value & 0xFu];
      value >>= 4;
    } while (value != 0);
    for (int k = count; k < min_width; ++k)
      put('0');
    while (count > 0)
      put(digits[--count]);
    return *this;
  }

  /// Keeps only the first n characters.
  void cut(std::size_t n) noexcept {
    if (n < size_) {
      size_ = n;
      text_[size_] = '\0';
    }
  }

  const char *c_str() const noexcept { return text_; }
  std::size_t size() const noexcept { return size_; }

 private:
  void put(char c) noexcept {
    if (size_ + 1 < N) {
      text_[size_++] = c;
      text_[size_] = '\0';
    }
  }

  char text_[N] = {};
  std::size_t size_ = 0;
};

/// Commands of the link and of network management fit in 20 characters.
using ShortCommand = CommandText<20>;

}  // namespace tarnix::link
