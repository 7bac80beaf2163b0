#include "gateway.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <variant>

#include "canopen.h"
#include "numbers.h"
#include "values.h"

namespace tarnix::tool::gateway {
namespace {

constexpr uint32_t kMaxChannel = 254;
constexpr uint32_t kMaxCobId = 0x7FF;

/// A request the gateway answers with one of its own error numbers.
struct Refusal {
  Error error;
  std::string detail;
};

[[noreturn]] void refuse(Error error, std::string detail = {}) {
  throw Refusal{error, std::move(detail)};
}

std::string error_body(Error error, std::string_view detail) {
  std::string body = "ERROR:" + std::to_string(static_cast<int>(error)) + " #";
  body += error_text(error);
  if (!detail.empty()) body += ": " + std::string(detail);
  return body;
}

std::string abort_body(uint32_t code) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", code);
  return "ERROR:" + std::string(number) + " #" + std::string(tarnix::abort_code_meaning(code));
}

/// The response to an error of the library's interface, by what it means for the request: the
/// module's error lines, refused profile transfers and what was not delivered are 102 with
/// the interface's text for them.
/// A call that met a module reset says so: "module error 03: link not configured: the module
/// was reset: link configured again".
std::string failure(const std::error_code &code,
                    tarnix::ModuleReset reset = tarnix::ModuleReset::none) {
  if (code == tarnix::errc::timeout) return error_body(Error::timeout, "");
  if (code == tarnix::errc::node_id) return error_body(Error::unsupported_node, code.message());
  if (code == tarnix::errc::parameter) return error_body(Error::syntax, code.message());
  if (reset != tarnix::ModuleReset::none)
    return error_body(Error::internal_state,
                      code.message() + ": " + std::string(tarnix::module_reset_text(reset)));
  return error_body(Error::internal_state, code.message());
}

/// The first control byte of a text (below 0x20, or DEL), which cannot travel on a line.
std::optional<uint8_t> control_byte(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F) return byte;
  }
  return std::nullopt;
}

/// The response as it may travel: a control byte that an echo of the request carries shows
/// as \xNN, so that no NUL or lone CR ever reaches the client.
std::string printable(std::string_view text) {
  std::string shown;
  for (char c : text) {
    if (control_byte(std::string_view(&c, 1))) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X",
                    static_cast<unsigned>(static_cast<uint8_t>(c)));
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

struct Token {
  std::string text;
  bool quoted = false;
};

/// The words of a line up to its comment; `bad` when a quoted word is not closed properly.
struct Tokens {
  std::vector<Token> list;
  bool bad = false;
};

/// Reads "..." from line[k] (the opening quote), "" standing for one quote; k ends past it.
bool quoted_word(std::string_view line, std::size_t &k, std::string &text) {
  for (++k; k < line.size(); ++k) {
    if (line[k] != '"') {
      text += line[k];
    } else if (k + 1 < line.size() && line[k + 1] == '"') {
      text += '"';
      ++k;
    } else {
      ++k;
      return k == line.size() || blank(line[k]) || line[k] == '#';
    }
  }
  return false;
}

Tokens tokenize(std::string_view line) {
  Tokens tokens;
  std::size_t k = 0;
  while (true) {
    while (k < line.size() && blank(line[k]))
      ++k;
    if (k == line.size() || line[k] == '#') return tokens;
    Token token;
    if (line[k] == '"') {
      token.quoted = true;
      if (!quoted_word(line, k, token.text)) {
        tokens.bad = true;
        return tokens;
      }
    } else {
      for (; k < line.size() && !blank(line[k]) && line[k] != '#'; ++k)
        token.text += line[k];
    }
    tokens.list.push_back(std::move(token));
  }
}

/// "[7]" gives "7"; nothing when the word is no sequence number.
std::optional<std::string> sequence(const Token &token) {
  const std::string &text = token.text;
  if (token.quoted || text.size() < 3 || text.front() != '[' || text.back() != ']')
    return std::nullopt;
  const std::string inner = text.substr(1, text.size() - 2);
  try {
    parse_unsigned(inner, std::numeric_limits<uint32_t>::max(), "sequence");
  } catch (const UsageError &) {
    return std::nullopt;
  }
  return inner;
}

/// The words of a request after its sequence number, taken in order.
class Words {
 public:
  explicit Words(std::span<const Token> tokens) : tokens_(tokens) {}

  bool more() const { return at_ < tokens_.size(); }
  /// The next word starts with a digit: a net or node before the command.
  bool number_next() const {
    return more() && !tokens_[at_].quoted && !tokens_[at_].text.empty() &&
           tokens_[at_].text[0] >= '0' && tokens_[at_].text[0] <= '9';
  }
  /// The next word, unquoted; 101 when there is none.
  const std::string &word(std::string_view what) {
    if (!more()) refuse(Error::syntax, std::string(what) + " missing");
    if (tokens_[at_].quoted) refuse(Error::syntax, std::string(what) + " in quotes");
    return tokens_[at_++].text;
  }
  /// The next word as it stands, without taking it; only while more().
  std::string_view peek() const {
    return tokens_[at_].quoted ? std::string_view() : tokens_[at_].text;
  }
  /// The next word, quoted or not.
  const Token &value(std::string_view what) {
    if (!more()) refuse(Error::syntax, std::string(what) + " missing");
    return tokens_[at_++];
  }
  /// The next word as a number of 0 to max. A word that holds a control byte is none, and is
  /// read escaped: the number readers tell why in a C string, which a NUL would cut short.
  uint32_t number(std::string_view what, uint32_t max) {
    const std::string text = printable(word(what));
    try {
      return parse_unsigned(text, max, what);
    } catch (const UsageError &error) {
      refuse(Error::syntax, error.what());
    }
  }
  /// The remaining words, unquoted; at least one.
  std::vector<std::string> rest(std::string_view what) {
    std::vector<std::string> words{word(what)};
    while (more())
      words.push_back(word(what));
    return words;
  }
  void done() const {
    if (more()) refuse(Error::syntax, "unexpected '" + tokens_[at_].text + "'");
  }

 private:
  std::span<const Token> tokens_;
  std::size_t at_ = 0;
};

// Datatypes: their names, how a value of each is written and shown.
enum class Kind { boolean, integer, hex_integer, real, visible, octets, unicode, bytes };

struct Datatype {
  std::string_view name;
  Kind kind;
  std::size_t size;  ///< bytes of a fixed-size type; 0 for the strings
  bool is_signed;
};

constexpr auto kDatatypes = std::to_array<Datatype>({
    {"b", Kind::boolean, 1, false},       {"i8", Kind::integer, 1, true},
    {"i16", Kind::integer, 2, true},      {"i32", Kind::integer, 4, true},
    {"i64", Kind::integer, 8, true},      {"u8", Kind::integer, 1, false},
    {"u16", Kind::integer, 2, false},     {"u32", Kind::integer, 4, false},
    {"u64", Kind::integer, 8, false},     {"x8", Kind::hex_integer, 1, false},
    {"x16", Kind::hex_integer, 2, false}, {"x32", Kind::hex_integer, 4, false},
    {"x64", Kind::hex_integer, 8, false}, {"r32", Kind::real, 4, false},
    {"r64", Kind::real, 8, false},        {"vs", Kind::visible, 0, false},
    {"os", Kind::octets, 0, false},       {"us", Kind::unicode, 0, false},
    {"d", Kind::octets, 0, false},        {"hex", Kind::bytes, 0, false},
});
constexpr const Datatype &kHex = kDatatypes.back();

const Datatype &datatype(std::string_view name) {
  const std::string lower = lowercase(name);
  for (const Datatype &type : kDatatypes)
    if (type.name == lower) return type;
  refuse(Error::syntax, "'" + std::string(name) + "' is no datatype (help datatype lists them)");
}

bool is_datatype_name(std::string_view name) {
  const std::string lower = lowercase(name);
  return std::any_of(kDatatypes.begin(), kDatatypes.end(),
                     [&](const Datatype &type) { return type.name == lower; });
}

std::string datatype_names() {
  std::string names;
  for (const Datatype &type : kDatatypes)
    names += (names.empty() ? "" : " ") + std::string(type.name);
  return names;
}

/// The tool's value type for an integer type of up to 32 bits.
ValueType value_type(const Datatype &type) {
  constexpr std::array<ValueType, 3> kUnsigned{ValueType::u8, ValueType::u16, ValueType::u32};
  constexpr std::array<ValueType, 3> kSigned{ValueType::i8, ValueType::i16, ValueType::i32};
  const std::size_t k = type.size == 1 ? 0 : type.size == 2 ? 1 : 2;
  return type.is_signed ? kSigned[k] : kUnsigned[k];
}

std::vector<uint8_t> little_endian(uint64_t raw, std::size_t size) {
  std::vector<uint8_t> bytes;
  for (std::size_t k = 0; k < size; ++k)
    bytes.push_back(static_cast<uint8_t>(raw >> (8 * k)));
  return bytes;
}

uint64_t from_little_endian(std::span<const uint8_t> bytes) {
  uint64_t raw = 0;
  for (std::size_t k = 0; k < bytes.size(); ++k)
    raw |= static_cast<uint64_t>(bytes[k]) << (8 * k);
  return raw;
}

/// A 64-bit number, decimal or 0x hex, with a minus sign for a signed type; the tool's number
/// readers stop at 32 bits.
std::vector<uint8_t> encode_integer64(const Datatype &type, std::string_view text) {
  const bool negative = type.is_signed && !text.empty() && text[0] == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  const uint64_t limit = !type.is_signed ? std::numeric_limits<uint64_t>::max()
                         : negative      ? uint64_t{1} << 63
                                         : (uint64_t{1} << 63) - 1;
  if (digits.empty() || digits[0] == '+' || digits[0] == '-' || ec != std::errc() ||
      end != digits.data() + digits.size() || magnitude > limit)
    refuse(Error::syntax, std::string(type.name) + " value: '" + std::string(text) +
                              "' is no number in range (decimal or 0x hex)");
  return little_endian(negative ? ~magnitude + 1 : magnitude, 8);
}

template <class Real>
std::vector<uint8_t> encode_real(const Datatype &type, std::string_view text) {
  Real value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    refuse(Error::syntax,
           std::string(type.name) + " value: '" + std::string(text) + "' is no number that fits");
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::vector<uint8_t> encode_fixed(const Datatype &type, std::string_view given) {
  const std::string text = printable(given);  // as Words::number reads it
  try {
    if (type.kind == Kind::boolean)
      return {static_cast<uint8_t>(parse_unsigned(text, 1, "b value"))};
    if (type.kind == Kind::real)
      return type.size == 4 ? encode_real<float>(type, text) : encode_real<double>(type, text);
    if (type.size == 8) return encode_integer64(type, text);
    return encode_value(value_type(type), text, type.size);
  } catch (const UsageError &error) {
    refuse(Error::syntax, error.what());
  }
}

/// A byte of one or two hex digits, either case.
std::optional<uint8_t> hex_byte(std::string_view digits) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || digits.size() > 2 || ec != std::errc() ||
      end != digits.data() + digits.size())
    return std::nullopt;
  return static_cast<uint8_t>(value);
}

/// The bytes of a hex value, first byte first: one or two digits a byte with blanks between
/// ("01 2 30 ff"), or pairs without blanks ("010230FF").
std::vector<uint8_t> encode_hex(Words &words) {
  const std::vector<std::string> given = words.rest("value");
  std::vector<std::string_view> digits;
  const std::string &first = given.front();
  if (given.size() == 1 && first.size() > 2 && first.size() % 2 == 0) {
    for (std::size_t k = 0; k < first.size(); k += 2)
      digits.push_back(std::string_view(first).substr(k, 2));
  } else {
    digits.assign(given.begin(), given.end());
  }
  std::vector<uint8_t> bytes;
  for (std::string_view pair : digits) {
    const auto byte = hex_byte(pair);
    if (!byte) {
      std::string text = first;
      for (std::size_t k = 1; k < given.size(); ++k)
        text += " " + given[k];
      refuse(Error::syntax, "hex value: '" + text +
                                "' is not hex bytes (one or two digits a byte between blanks, "
                                "01 2 30 ff, or pairs without blanks, 010230FF)");
    }
    bytes.push_back(*byte);
  }
  return bytes;
}

/// The bytes a write carries: the value word(s) read and checked against the type.
std::vector<uint8_t> encode(const Datatype &type, Words &words) {
  if (type.kind == Kind::bytes) return encode_hex(words);
  const Token &value = words.value("value");
  words.done();
  if (type.kind == Kind::visible) {
    // Bytes of UTF-8 text pass as they are; a control byte cannot travel on a line.
    if (const auto byte = control_byte(value.text))
      refuse(Error::syntax, "vs value: the control character " + hex(*byte, 2) +
                                " cannot be written in a line; write the value as os or hex");
    return {value.text.begin(), value.text.end()};
  }
  if (value.quoted) refuse(Error::syntax, "only a vs value is written in quotes");
  if (type.kind == Kind::octets || type.kind == Kind::unicode) {
    auto bytes = base64_decode(value.text);
    if (!bytes) refuse(Error::syntax, std::string(type.name) + " value: not base64");
    if (type.kind == Kind::unicode && bytes->size() % 2 != 0)
      refuse(Error::syntax, "us value: an odd number of bytes");
    return *bytes;
  }
  return encode_fixed(type, value.text);
}

/// A vs value as it is read: always in double quotes, a quote in it doubled.
std::string quoted(std::string_view text) {
  std::string shown = "\"";
  for (char c : text)
    shown += c == '"' ? std::string("\"\"") : std::string(1, c);
  return shown + "\"";
}

template <class Real>
std::string decode_real(std::span<const uint8_t> bytes) {
  Real value{};
  std::memcpy(&value, bytes.data(), sizeof value);
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string decode_fixed(const Datatype &type, std::span<const uint8_t> bytes) {
  if (bytes.size() != type.size)
    refuse(Error::internal_state, std::to_string(bytes.size()) + " bytes came, " +
                                      std::string(type.name) + " takes " +
                                      std::to_string(type.size));
  if (type.kind == Kind::real)
    return type.size == 4 ? decode_real<float>(bytes) : decode_real<double>(bytes);
  const uint64_t raw = from_little_endian(bytes);
  if (type.kind == Kind::hex_integer) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", static_cast<int>(2 * type.size),
                  static_cast<unsigned long long>(raw));
    return text;
  }
  if (!type.is_signed) return std::to_string(raw);
  const std::size_t bits = 8 * type.size;
  const bool negative = (raw >> (bits - 1) & 1) != 0;
  const uint64_t extended = negative && bits < 64 ? raw | ~uint64_t{0} << bits : raw;
  return std::to_string(static_cast<int64_t>(extended));
}

/// The value of an upload, shown as the type says.
std::string decode(const Datatype &type, std::span<const uint8_t> bytes) {
  switch (type.kind) {
    case Kind::bytes:
      return hex_bytes(bytes);
    case Kind::octets:
    case Kind::unicode:
      return base64_encode(bytes);
    case Kind::visible: {
      std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
      while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);  // a string entry may be padded with NULs
      if (const auto byte = control_byte(text))
        refuse(Error::internal_state, "the value holds the control character " + hex(*byte, 2) +
                                          ", which cannot travel on a line; read it as os or hex");
      return quoted(text);
    }
    default:
      return decode_fixed(type, bytes);
  }
}

// Commands: each with the address it takes and the one call it makes.

/// Which address a command takes before its name.
enum class Scope {
  node,      ///< [[net] node], node 1 to 127, the default node when none is given
  any_node,  ///< the same, node 0 (all nodes) allowed
  network,   ///< [net]
  gateway,   ///< nothing
};

struct Command;

struct Call {
  const Command &command;
  Words &words;
  Link &link;
  std::optional<uint8_t> &default_node;
  bool &events;
  /// Not empty: "set events on" is refused so.
  const std::string &events_refusal;
  uint8_t node = 0;
  /// The node's object dictionary, when a device file gives one.
  const tarnix::od::Dictionary *dictionary = nullptr;
};

/// The datatype of an entry of the node's device file; nothing when the file lacks the entry
/// (or there is no file).
const Datatype *file_datatype(const Call &c, uint16_t index, uint8_t subindex) {
  if (c.dictionary == nullptr) return nullptr;
  const tarnix::od::Entry *entry = c.dictionary->find(index, subindex);
  if (entry == nullptr) return nullptr;
  const std::string_view name = tarnix::od::gateway_name(entry->type);
  for (const Datatype &type : kDatatypes)
    if (!name.empty() && type.name == name) return &type;
  // A type the gateway has no datatype for (a DOMAIN, an INTEGER24, ...) travels as bytes.
  return &kHex;
}

/// A datatype name given, else the device file's, else a datatype missing.
const Datatype &given_or_file_datatype(Call &c, uint16_t index, uint8_t subindex) {
  const Datatype *from_file = file_datatype(c, index, subindex);
  if (from_file == nullptr || (c.words.more() && is_datatype_name(c.words.peek())))
    return datatype(c.words.word("datatype"));
  return *from_file;
}

struct Command {
  std::string_view first;
  std::string_view second;  ///< the word that must follow `first`, or empty
  Scope scope;
  std::string (*run)(Call &call);
  tarnix::NmtCommand nmt = tarnix::NmtCommand::start;  ///< what an NMT command sends
};

std::string read(Call &c) {
  const auto index = static_cast<uint16_t>(c.words.number("index", 0xFFFF));
  const auto subindex = static_cast<uint8_t>(c.words.number("subindex", 0xFF));
  const Datatype *from_file = file_datatype(c, index, subindex);
  const Datatype &type = c.words.more() ? datatype(c.words.word("datatype"))
                         : from_file    ? *from_file
                                        : kHex;
  c.words.done();
  tarnix::Upload upload;
  try {
    upload = c.link.upload(c.node, index, subindex);
  } catch (const tarnix::Error &error) {
    // The library delivers the first 255 bytes and says so (or that segments came faster than
    // they were taken and some were lost); the C++ interface tells the module's error 03,
    // which has the same number, apart.
    if (error.code() == tarnix::errc::data_length)
      refuse(Error::not_supported, "the upload is longer than " +
                                       std::to_string(tarnix::kUploadRoom) +
                                       " bytes, or segments of it were lost");
    throw;
  }
  switch (upload.kind) {
    case tarnix::Upload::Kind::abort:
      return abort_body(upload.abort_code);
    case tarnix::Upload::Kind::segmented:
      if (!upload.last_segment)
        refuse(Error::timeout, "the segmented upload stopped before its last segment");
      if (!upload.toggle_ok) refuse(Error::internal_state, "the segments came out of order");
      [[fallthrough]];
    case tarnix::Upload::Kind::expedited:
      return decode(type, upload.value);
    case tarnix::Upload::Kind::initiated:
      refuse(Error::internal_state, "only the start of a segmented upload came");
    default:
      refuse(Error::internal_state, "the node's answer is no upload");
  }
}

std::string write(Call &c) {
  const auto index = static_cast<uint16_t>(c.words.number("index", 0xFFFF));
  const auto subindex = static_cast<uint8_t>(c.words.number("subindex", 0xFF));
  const Datatype &type = given_or_file_datatype(c, index, subindex);
  const std::vector<uint8_t> bytes = encode(type, c.words);
  if (bytes.size() > tarnix::kDownloadLimit)
    refuse(Error::not_supported, std::to_string(bytes.size()) + " bytes, at most " +
                                     std::to_string(tarnix::kDownloadLimit) +
                                     " go in one download");
  c.link.download(c.node, index, subindex, bytes);
  return "OK";
}

std::string nmt(Call &c) {
  c.words.done();
  c.link.set_state(c.node, c.command.nmt);
  return "OK";
}

std::string set_network(Call &c) {
  const uint32_t net = c.words.number("net", std::numeric_limits<uint32_t>::max());
  c.words.done();
  if (net != kNet) refuse(Error::unsupported_net, "the one net is 1");
  return "OK";
}

std::string set_node(Call &c) {
  const uint32_t node = c.words.number("node", std::numeric_limits<uint32_t>::max());
  c.words.done();
  if (node < 1 || node > tarnix::kMaxNodeId) refuse(Error::unsupported_node, "nodes are 1 to 127");
  c.default_node = static_cast<uint8_t>(node);
  return "OK";
}

std::string set_sdo_timeout(Call &c) {
  c.words.number("time-out", std::numeric_limits<uint32_t>::max());
  c.words.done();
  refuse(Error::not_supported, "the module's wait for an SDO answer is fixed");
}

/// Without block transfer is what the module does; with it, it cannot.
std::string set_sdo_block(Call &c) {
  const uint32_t block = c.words.number("block flag", 1);
  c.words.done();
  if (block != 0) refuse(Error::not_supported, "the module has no block transfer");
  return "OK";
}

std::string set_events(Call &c) {
  const std::string value = lowercase(c.words.word("on|off"));
  c.words.done();
  if (value != "on" && value != "off")
    refuse(Error::syntax, "events: '" + value + "' is neither on nor off");
  if (value == "on" && !c.events_refusal.empty()) refuse(Error::not_supported, c.events_refusal);
  c.events = value == "on";
  return "OK";
}

std::string guarding(Call &c, bool enable) {
  const auto guard_time = static_cast<uint16_t>(enable ? c.words.number("guard time", 0xFFFF) : 0);
  const auto factor = static_cast<uint8_t>(enable ? c.words.number("life time factor", 0xFF) : 0);
  c.words.done();
  c.link.guard(c.node, guard_time, factor);
  return "OK";
}

std::string enable_guarding(Call &c) {
  return guarding(c, true);
}

std::string disable_guarding(Call &c) {
  return guarding(c, false);
}

std::string sync(Call &c) {
  const auto cob_id = static_cast<uint16_t>(c.words.number("COB-ID", kMaxCobId));
  if (cob_id == 0) refuse(Error::syntax, "COB-ID: 0 is no SYNC COB-ID (1 to 0x7FF)");
  std::optional<uint16_t> period;
  if (c.words.more()) period = static_cast<uint16_t>(c.words.number("period", 0xFFFF));
  c.words.done();
  c.link.sync(cob_id, period);
  return "OK";
}

std::string scan(Call &c) {
  c.words.done();
  c.link.scan();
  return "OK";
}

std::string state(Call &c) {
  c.words.done();
  const auto value = static_cast<uint8_t>(c.link.state(c.node));
  const std::string_view name = nmt_state_name(value);
  return name == "unknown state" ? hex(value, 2) : std::string(name);
}

uint8_t channel(Call &c) {
  return static_cast<uint8_t>(c.words.number("channel", kMaxChannel));
}

std::string digital_input(Call &c) {
  const uint8_t ch = channel(c);
  c.words.done();
  return hex(c.link.read_di(c.node, ch), 2);
}

std::string digital_output(Call &c) {
  const uint8_t ch = channel(c);
  const auto value = static_cast<uint8_t>(c.words.number("value", 0xFF));
  c.words.done();
  c.link.write_do(c.node, ch, value);
  return "OK";
}

std::string analogue_input(Call &c) {
  const uint8_t ch = channel(c);
  c.words.done();
  return std::to_string(c.link.read_ai(c.node, ch));
}

std::string analogue_output(Call &c) {
  const uint8_t ch = channel(c);
  const std::string &text = c.words.word("value");
  c.words.done();
  int16_t value = 0;
  try {
    value = static_cast<int16_t>(parse_signed(printable(text), -32768, 32767, "value"));
  } catch (const UsageError &error) {
    refuse(Error::syntax, error.what());
  }
  c.link.write_ao(c.node, ch, value);
  return "OK";
}

std::string info_version(Call &c) {
  c.words.done();
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(c.link.version()));
  return text;
}

std::string help(Call &c) {
  if (!c.words.more())
    return "r[ead] <index> <subindex> [<datatype>], w[rite] <index> <subindex> [<datatype>] "
           "<value>, start, stop, preop[erational], reset node, reset comm[unication], "
           "set network <n>, set node <n>, set sdo_timeout <ms>, set sdo_block <0|1>, "
           "set events on|off (forwarded messages to this client), "
           "enable guarding <guard time> <life time factor>, disable guarding, "
           "sync <cob-id> [<period>], scan, state, di <channel>, do <channel> <value>, "
           "ai <channel>, ao <channel> <value>, info version, help [datatype]";
  const std::string topic = lowercase(c.words.word("topic"));
  c.words.done();
  if (topic != "datatype") refuse(Error::not_supported, "help knows datatype");
  return datatype_names();
}

using tarnix::NmtCommand;

constexpr auto kCommands = std::to_array<Command>({
    {"r", "", Scope::node, read},
    {"read", "", Scope::node, read},
    {"w", "", Scope::node, write},
    {"write", "", Scope::node, write},
    {"start", "", Scope::any_node, nmt, NmtCommand::start},
    {"stop", "", Scope::any_node, nmt, NmtCommand::stop},
    {"preop", "", Scope::any_node, nmt, NmtCommand::pre_operational},
    {"preoperational", "", Scope::any_node, nmt, NmtCommand::pre_operational},
    {"reset", "node", Scope::any_node, nmt, NmtCommand::reset_node},
    {"reset", "comm", Scope::any_node, nmt, NmtCommand::reset_communication},
    {"reset", "communication", Scope::any_node, nmt, NmtCommand::reset_communication},
    {"set", "network", Scope::gateway, set_network},
    {"set", "node", Scope::network, set_node},
    {"set", "sdo_timeout", Scope::network, set_sdo_timeout},
    {"set", "sdo_block", Scope::network, set_sdo_block},
    {"set", "events", Scope::gateway, set_events},
    {"enable", "guarding", Scope::node, enable_guarding},
    {"disable", "guarding", Scope::node, disable_guarding},
    {"sync", "", Scope::network, sync},
    {"scan", "", Scope::network, scan},
    {"state", "", Scope::node, state},
    {"di", "", Scope::node, digital_input},
    {"do", "", Scope::node, digital_output},
    {"ai", "", Scope::node, analogue_input},
    {"ao", "", Scope::node, analogue_output},
    {"info", "version", Scope::gateway, info_version},
    {"help", "", Scope::gateway, help},
});

/// The command named by the next word (and the one after it where the command has two).
const Command &find_command(Words &words) {
  const std::string first = lowercase(words.word("command"));
  bool known = false;
  for (const Command &command : kCommands)
    known = known || command.first == first;
  if (!known) refuse(Error::not_supported, "no command '" + first + "'");
  std::string seconds;
  for (const Command &command : kCommands) {
    if (command.first != first) continue;
    if (command.second.empty()) return command;
    seconds += (seconds.empty() ? "" : "|") + std::string(command.second);
  }
  const std::string second = lowercase(words.word(first + " " + seconds));
  for (const Command &command : kCommands)
    if (command.first == first && command.second == second) return command;
  refuse(Error::not_supported, "no command '" + first + " " + second + "'");
}

/// The node a command addresses, from the numbers before it and the client's default node.
uint8_t address(const Command &command, std::span<const uint32_t> numbers,
                std::optional<uint8_t> default_node) {
  const bool node_scope = command.scope == Scope::node || command.scope == Scope::any_node;
  const std::size_t allowed = node_scope ? 2 : command.scope == Scope::network ? 1 : 0;
  const std::string name = std::string(command.first) +
                           (command.second.empty() ? "" : " " + std::string(command.second));
  if (numbers.size() > allowed)
    refuse(Error::syntax, allowed == 0   ? name + " takes no net or node"
                          : allowed == 1 ? name + " takes a net, no node"
                                         : "more than a net and a node");
  const bool has_net = node_scope ? numbers.size() == 2 : numbers.size() == 1;
  if (has_net && numbers[0] != kNet) refuse(Error::unsupported_net, "the one net is 1");
  if (!node_scope) return 0;
  if (numbers.empty() && !default_node) refuse(Error::no_default_node);
  const uint32_t node = numbers.empty() ? *default_node : numbers.back();
  const uint32_t lowest = command.scope == Scope::any_node ? 0 : 1;
  if (node < lowest || node > tarnix::kMaxNodeId)
    refuse(Error::unsupported_node,
           lowest == 0 ? "nodes are 0 (all) to 127" : "nodes are 1 to 127");
  return static_cast<uint8_t>(node);
}

/// The sequence field of a request: "[7] " for "[7]"; "[0] " for one that starts with "[" but
/// is malformed, so that its error is seen as one; "" for none.
struct Sequence {
  std::string prefix;
  bool malformed = false;
};

Sequence sequence_of(const Tokens &tokens) {
  if (tokens.list.empty()) return {};
  const Token &first = tokens.list[0];
  if (const auto number = sequence(first)) return {"[" + *number + "] "};
  if (!first.quoted && first.text[0] == '[') return {"[0] ", true};
  return {};
}

}  // namespace

std::string_view error_text(Error error) {
  switch (error) {
    case Error::not_supported:
      return "request not supported";
    case Error::syntax:
      return "syntax error";
    case Error::internal_state:
      return "request not processed due to internal state";
    case Error::timeout:
      return "time-out";
    case Error::no_default_node:
      return "no default node set";
    case Error::unsupported_net:
      return "unsupported net";
    case Error::unsupported_node:
      return "unsupported node";
  }
  return "unknown error";
}

std::string Responder::answer(std::string_view line) {
  const Tokens tokens = tokenize(line);
  if (tokens.list.empty() && !tokens.bad) return "";
  const Sequence sequence = sequence_of(tokens);
  const auto body = [&]() -> std::string {
    try {
      if (sequence.malformed) refuse(Error::syntax, "a sequence number is written [<number>]");
      if (tokens.bad) refuse(Error::syntax, "a quoted value is not closed by a quote and a blank");
      Words words(std::span<const Token>(tokens.list).subspan(sequence.prefix.empty() ? 0 : 1));
      std::vector<uint32_t> numbers;
      while (words.number_next())
        numbers.push_back(words.number("net or node", std::numeric_limits<uint32_t>::max()));
      const Command &command = find_command(words);
      Call call{command, words, link_, default_node_, events_, events_refusal_};
      call.node = address(command, numbers, default_node_);
      if (dictionary_of_) call.dictionary = dictionary_of_(call.node);
      return command.run(call);
    } catch (const Refusal &refusal) {
      return error_body(refusal.error, refusal.detail);
    } catch (const tarnix::SdoAbort &abort) {
      return abort_body(abort.abort_code());
    } catch (const tarnix::Error &error) {
      return failure(error.code(), error.module_reset());
    } catch (const std::exception &error) {
      return error_body(Error::internal_state, error.what());  // the gateway serves on
    }
  };
  return printable(sequence.prefix + body());
}

std::string Responder::answer_overlong(std::string_view prefix) const {
  return printable(sequence_of(tokenize(prefix)).prefix +
                   error_body(Error::syntax, "the line is longer than " + std::to_string(kMaxLine) +
                                                 " characters"));
}

std::string unsolicited_error(Error error, std::string_view detail) {
  return "[0] " + error_body(error, detail);
}

namespace {

/// The line of each kind of forwarded message.
struct EventText {
  std::string operator()(const tarnix::PdoEvent &pdo) const {
    return "pdo " + hex(pdo.cob_id, 3) + bytes(pdo.data);
  }
  std::string operator()(const tarnix::SdoEvent &sdo) const {
    return std::to_string(sdo.node) + " SDO" + bytes(sdo.frame);
  }
  std::string operator()(const tarnix::Emergency &emcy) const {
    return std::to_string(emcy.node) + " EMCY " + hex(emcy.code, 4) + " " +
           hex(emcy.error_register, 2) + bytes(emcy.manufacturer);
  }
  std::string operator()(const tarnix::ModuleEvent &event) const {
    constexpr int kBootUp = 0x02;
    const std::string node = std::to_string(event.node);
    if (event.number == kBootUp) return node + " BOOT_UP";
    const std::string_view name = tarnix::module_event_name(event.number);
    return node + " EVENT " + hex(static_cast<uint32_t>(event.number), 2) +
           (name.empty() ? "" : " #" + std::string(name));
  }
  static std::string bytes(std::span<const uint8_t> data) {
    return data.empty() ? "" : " " + hex_bytes(data);
  }
};

}  // namespace

std::string event_line(const tarnix::Event &event) {
  return std::visit(EventText{}, event);
}

std::vector<LineReader::Line> LineReader::feed(std::span<const char> bytes) {
  std::vector<Line> lines;
  for (char c : bytes) {
    if (c != '\n') {
      // One more than a line may hold, so that a CR before the LF still fits.
      if (held_.size() <= kMaxLine)
        held_ += c;
      else
        overlong_ = true;
      continue;
    }
    if (!held_.empty() && held_.back() == '\r' && !overlong_) held_.pop_back();
    if (held_.size() > kMaxLine) {
      overlong_ = true;
      held_.resize(kMaxLine);
    }
    lines.push_back({std::move(held_), overlong_});
    held_.clear();
    overlong_ = false;
  }
  return lines;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t k = 0; k < bytes.size(); k += 3) {
    const std::size_t n = bytes.size() - k < 3 ? bytes.size() - k : 3;
    uint32_t group = static_cast<uint32_t>(bytes[k]) << 16;
    if (n > 1) group |= static_cast<uint32_t>(bytes[k + 1]) << 8;
    if (n > 2) group |= bytes[k + 2];
    for (std::size_t d = 0; d < 4; ++d)
      text += d <= n ? kAlphabet[(group >> (18 - 6 * d)) & 0x3F] : '=';
  }
  return text;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  const auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (std::size_t k = 0; k < text.size(); k += 4) {
    const bool last = k + 4 == text.size();
    const std::size_t padding = !last ? 0 : text[k + 3] != '=' ? 0 : text[k + 2] != '=' ? 1 : 2;
    uint32_t group = 0;
    for (std::size_t d = 0; d < 4; ++d) {
      const int value = d < 4 - padding ? sextet(text[k + d]) : 0;
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(value);
    }
    for (std::size_t b = 0; b < 3 - padding; ++b)
      bytes.push_back(static_cast<uint8_t>(group >> (16 - 8 * b)));
  }
  return bytes;
}

}  // namespace tarnix::tool::gateway
