#include "command.h"

#include <cstddef>

#include "protocol.h"

namespace tarnix::sim {
namespace {

// Field codes: n node, b byte, s subindex (two digits each); i index, w word (four); c COB-ID
// (three); x one digit; r the direction letter; q four bytes (eight digits); L a data length of
// two digits, l of one; k the letter d; * as many hex pairs as the last length said.
struct Form {
  const char *letters;
  const char *fields;
  Op op;
};

// Longer letter groups first; forms that share their letters differ in length.
constexpr Form kForms[] = {
    {"Egs", "n", Op::kSdoPollList},
    {"Egp", "", Op::kPdoPollList},
    {"Egc", "b", Op::kCobIdList},
    {"Ea", "", Op::kScan},
    {"EW", "", Op::kEepromSave},
    {"ER", "", Op::kEepromLoad},
    {"Es", "niswx", Op::kSdoPollAdd},
    {"ES", "nis", Op::kSdoPollDelete},
    {"Ep", "cwx", Op::kPdoPollAdd},
    {"EP", "c", Op::kPdoPollDelete},
    {"C", "b", Op::kConfigure},
    {"Q", "b", Op::kStop},
    {"A", "n", Op::kAddNode},
    {"R", "n", Op::kRemoveNode},
    {"M", "nb", Op::kNmt},
    {"M", "n", Op::kGetState},
    {"g", "nwb", Op::kGuarding},
    {"Y", "cw", Op::kSyncPeriod},
    {"Y", "c", Op::kSyncOnce},
    {"O", "nis", Op::kAbortSdo},
    {"S", "nis", Op::kUpload},
    {"s", "nisLk*", Op::kDownload},
    {"N", "ncxw", Op::kPdoResponse},
    {"D", "ncrxq", Op::kInstallPdo},
    {"K", "ncrx", Op::kRemovePdo},
    {"K", "ncr", Op::kRemovePdo},
    {"p", "cxl*", Op::kWritePdo},
    {"P", "c", Op::kRemotePdo},
    {"T", "ncb", Op::kTxType},
};

/// Value of an uppercase hex digit, or -1: the host sends uppercase only.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

  /// Reads exactly `width` hex digits; false when they are not there.
  bool hex(int width, uint32_t &value) {
    value = 0;
    for (int k = 0; k < width; ++k) {
      if (pos_ >= text_.size()) return false;
      const int d = digit_value(text_[pos_++]);
      if (d < 0) return false;
      value = value * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  bool letter(char c) { return pos_ < text_.size() && text_[pos_++] == c; }

  bool direction(bool &transmit) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_++];
    transmit = c == 't';
    return c == 't' || c == 'r';
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_;
};

bool read_field(char code, Reader &in, Command &c, uint32_t &length) {
  uint32_t v = 0;
  switch (code) {
    case 'n':
      if (!in.hex(2, v)) return false;
      c.node = static_cast<uint8_t>(v);
      return true;
    case 'b':
      if (!in.hex(2, v)) return false;
      c.byte = static_cast<uint8_t>(v);
      return true;
    case 's':
      if (!in.hex(2, v)) return false;
      c.subindex = static_cast<uint8_t>(v);
      return true;
    case 'i':
      if (!in.hex(4, v)) return false;
      c.index = static_cast<uint16_t>(v);
      return true;
    case 'w':
      if (!in.hex(4, v)) return false;
      c.word = static_cast<uint16_t>(v);
      return true;
    case 'c':
      if (!in.hex(3, v)) return false;
      c.cob_id = static_cast<uint16_t>(v);
      return true;
    case 'x':
      if (!in.hex(1, v)) return false;
      c.digit = static_cast<uint8_t>(v);
      c.has_digit = true;
      return true;
    case 'r':
      return in.direction(c.transmit);
    case 'q':
      for (int k = 0; k < 4; ++k) {
        if (!in.hex(2, v)) return false;
        c.mapping |= v << (8 * k);
      }
      return true;
    case 'L':
      return in.hex(2, length);
    case 'l':
      return in.hex(1, length);
    case 'k':
      return in.letter('d');
    case '*':
      for (uint32_t k = 0; k < length; ++k) {
        if (!in.hex(2, v)) return false;
        c.data.push_back(static_cast<uint8_t>(v));
      }
      return true;
    default:
      return false;
  }
}

bool parse_form(const Form &form, std::string_view text, std::size_t start, Command &out) {
  Command c;
  c.op = form.op;
  Reader in(text, start);
  uint32_t length = 0;
  for (const char *f = form.fields; *f != '\0'; ++f)
    if (!read_field(*f, in, c, length)) return false;
  if (!in.at_end()) return false;
  out = std::move(c);
  return true;
}

}  // namespace

uint8_t parse_command(std::string_view text, Command &out) {
  bool letters_known = false;
  for (const Form &form : kForms) {
    const std::string_view letters(form.letters);
    if (!text.starts_with(letters)) continue;
    letters_known = true;
    if (parse_form(form, text, letters.size(), out)) return 0;
  }
  return letters_known ? kMalformedCommand : kUnknownCommand;
}

}  // namespace tarnix::sim
