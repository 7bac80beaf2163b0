// The CANopen ASCII gateway protocol of `tarnix gateway`: request lines parsed and checked
// completely, the library call they make, and the response line, as pure code over a Link that
// the server backs with the library's exports and the tests with a fake.
//
//   request:  [<sequence>] [[<net>] <node>] <command> ...   # comment
//   response: [<sequence>] OK | [<sequence>] <value> | [<sequence>] ERROR:<code> #<text>
//   example:  "[1] 5 r 0x1018 1 u32" -> "[1] 5526094"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"

namespace tarnix::tool::gateway {

/// The gateway's own error numbers; an SDO abort of a node is answered with its abort code.
enum class Error : int {
  not_supported = 100,
  syntax = 101,
  internal_state = 102,
  timeout = 103,
  no_default_node = 105,
  unsupported_net = 106,
  unsupported_node = 107,
};

/// "syntax error" for Error::syntax: the standard text of each number.
std::string_view error_text(Error error);

/// The longest request line taken, LF not counted; a longer one is answered 101.
inline constexpr std::size_t kMaxLine = 1024;
/// The most data bytes one SDO download carries (the module takes one command).
inline constexpr std::size_t kMaxDownload = 43;
/// The one net: the module.
inline constexpr uint32_t kNet = 1;

/// The library calls a request can make, one for each export the gateway uses.
class Link {
 public:
  virtual ~Link() = default;
  virtual int read_sdo(uint8_t node, uint16_t index, uint8_t subindex, uint8_t *length,
                       uint8_t *data) = 0;
  virtual int write_sdo(uint8_t node, uint16_t index, uint8_t subindex, uint8_t data_length,
                        const uint8_t *data, uint8_t *reply_length, uint8_t *reply) = 0;
  virtual int change_state(uint8_t node, uint8_t nmt_command) = 0;
  virtual int get_state(uint8_t node, uint8_t *state) = 0;
  virtual int guarding(uint8_t node, uint16_t guard_time, uint8_t life_time_factor) = 0;
  virtual int send_sync(uint16_t cob_id, uint8_t period_flag, uint16_t period) = 0;
  virtual int scan() = 0;
  virtual int read_di(uint8_t node, uint8_t channel, uint8_t *value) = 0;
  virtual int write_do(uint8_t node, uint8_t channel, uint8_t value) = 0;
  virtual int read_ai(uint8_t node, uint8_t channel, int16_t *value) = 0;
  virtual int write_ao(uint8_t node, uint8_t channel, int16_t value) = 0;
  virtual float version() = 0;
};

/// Answers the requests of one client; keeps the client's default net and node.
class Responder {
 public:
  explicit Responder(Link &link) : link_(link) {}

  /// The response to one request line (LF and an optional CR removed), without its CR LF;
  /// empty for a line that holds no request (blank, or only a comment).
  std::string answer(std::string_view line);
  /// The response to a line longer than kMaxLine, of which `prefix` was kept: 101, with the
  /// sequence echoed when the prefix starts with one.
  std::string answer_overlong(std::string_view prefix) const;

 private:
  Link &link_;
  std::optional<uint8_t> default_node_;
};

/// One line for a message the module forwarded unasked, without a sequence number:
/// "5 EMCY 0x8130 0x11 00 00 00 00 00", "5 BOOT_UP", "pdo 0x185 40"; empty when none was taken.
std::string event_line(const EventRecord &event);

/// Cuts a byte stream into request lines of at most kMaxLine characters; bytes of a line that
/// is not complete yet are kept for the next feed.
class LineReader {
 public:
  struct Line {
    std::string text;       ///< the line (its first kMaxLine characters), CR LF removed
    bool overlong = false;  ///< the line was longer; the rest was dropped up to its LF
  };

  /// The lines that the bytes complete, in order.
  std::vector<Line> feed(std::span<const char> bytes);
  /// Part of a line came without its LF yet.
  bool partial() const { return !held_.empty() || overlong_; }

 private:
  std::string held_;
  bool overlong_ = false;
};

/// RFC 2045 base64 on one line, with padding; decode gives nothing for text that is not.
std::string base64_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace tarnix::tool::gateway
