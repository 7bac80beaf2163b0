// The CANopen ASCII gateway protocol of `tarnix gateway`: request lines parsed and checked
// completely, the library call they make, and the response line, as pure code over a Link that
// the server backs with the library's C++ interface and the tests with a fake.
//
//   request:  [<sequence>] [[<net>] <node>] <command> ...   # comment
//   response: [<sequence>] OK | [<sequence>] <value> | [<sequence>] ERROR:<code> #<text>
//   example:  "[1] 5 r 0x1018 1 u32" -> "[1] 5526094"; "# a comment" -> ""
//
// Every line gets exactly one response line; forwarded messages go only to a client that
// asked for them ("set events on").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnix.hpp"
#include "tarnix_od.hpp"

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
/// The one net: the module.
inline constexpr uint32_t kNet = 1;

/// The library's operations a request can make, as tarnix.hpp offers them. Each throws
/// tarnix::Error, tarnix::SdoAbort when a node aborted a download with its code; nodes are
/// checked before a call (0 to 127).
class Link {
 public:
  virtual ~Link() = default;
  /// What the node's upload delivered, decoded; an abort is a kind of upload here.
  virtual tarnix::Upload upload(uint8_t node, uint16_t index, uint8_t subindex) = 0;
  virtual void download(uint8_t node, uint16_t index, uint8_t subindex,
                        std::span<const uint8_t> bytes) = 0;
  virtual void set_state(uint8_t node, tarnix::NmtCommand command) = 0;
  virtual tarnix::NmtState state(uint8_t node) = 0;
  virtual void guard(uint8_t node, uint16_t guard_time, uint8_t life_time_factor) = 0;
  /// One SYNC, or one every `period` (0 stops them).
  virtual void sync(uint16_t cob_id, std::optional<uint16_t> period) = 0;
  virtual void scan() = 0;
  virtual uint8_t read_di(uint8_t node, uint8_t channel) = 0;
  virtual void write_do(uint8_t node, uint8_t channel, uint8_t value) = 0;
  virtual int16_t read_ai(uint8_t node, uint8_t channel) = 0;
  virtual void write_ao(uint8_t node, uint8_t channel, int16_t value) = 0;
  /// The oldest message the module forwarded unasked, if any; never waits for the module.
  virtual std::optional<tarnix::Event> next_event() = 0;
  virtual float version() = 0;
};

/// Answers the requests of one client; keeps the client's default net and node and whether it
/// asked for forwarded messages.
/// The object dictionary of a node read from its device file (tarnix --eds), or nullptr: a
/// read or write of an entry in it may leave out its datatype, which is then the entry's.
using DictionaryOf = std::function<const tarnix::od::Dictionary *(uint8_t node)>;

class Responder {
 public:
  explicit Responder(Link &link, bool events = false, DictionaryOf dictionary_of = {})
      : link_(link), events_(events), dictionary_of_(std::move(dictionary_of)) {}

  /// The response to one request line (LF and an optional CR removed), without its CR LF;
  /// empty for a line that holds no request (blank, or only a comment), which is answered
  /// with an empty line. A control byte of the request is never echoed raw: it shows as \xNN.
  std::string answer(std::string_view line);
  /// The response to a line longer than kMaxLine, of which `prefix` was kept: 101, with the
  /// sequence echoed when the prefix starts with one.
  std::string answer_overlong(std::string_view prefix) const;
  /// The client takes forwarded messages: it asked with "set events on", or was made so.
  bool events() const { return events_; }
  /// "set events on" is refused with this reason: another face of the process takes the
  /// module's forwarded messages, and a client here would take them away from it.
  void refuse_events(std::string reason) { events_refusal_ = std::move(reason); }

 private:
  Link &link_;
  std::optional<uint8_t> default_node_;
  bool events_;
  DictionaryOf dictionary_of_;
  std::string events_refusal_;
};

/// A line for an error outside any request, with sequence 0 so that a client looking for
/// "] ERROR:" sees it: "[0] ERROR:102 #request not processed due to internal state: <detail>".
std::string unsolicited_error(Error error, std::string_view detail);

/// The line the clients that take forwarded messages get once the module reset and the link
/// was configured again (what was set up in the module is set up again before the next request).
inline constexpr std::string_view kModuleResetLine =
    "0 MODULE_RESET #module reset: link configured again";

/// One line for a message the module forwarded unasked, without a sequence number:
/// "5 EMCY 0x8130 0x11 00 00 00 00 00", "5 BOOT_UP", "pdo 0x185 40".
std::string event_line(const tarnix::Event &event);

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
