// CiA 306 number forms.
#include "od/numbers.h"

#include "od/ini.h"

namespace tarnix::od {

namespace {

std::string_view trim(std::string_view text) {
  // Only the view shrinks; the result still points into the caller's text.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::optional<unsigned> digit_value(char c, unsigned base) {
  // Starting at base means "no digit": a character that matches no range fails the test below, as
  // do '8' in octal and 'a' in decimal.
  unsigned value = base;
  if (c >= '0' && c <= '9') value = static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') value = static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') value = static_cast<unsigned>(c - 'A' + 10);
  if (value >= base) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Number> parse_number(std::string_view text) {
  Number number;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    number.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // A bare "0x" is too short for this branch; it goes on as octal and fails at the 'x'. A lone "0"
  // skips both branches and is decimal zero.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  number.decimal = base == 10;
  for (const char c : text) {
    const std::optional<unsigned> digit = digit_value(c, base);
    // Tested before multiplying, so nothing wraps. 18446744073709551615 passes; with a last digit
    // of 6, 1844674407370955161 is more than (UINT64_MAX - 6) / 10 and the text is refused.
    if (!digit || number.magnitude > (UINT64_MAX - *digit) / base) return std::nullopt;
    number.magnitude = number.magnitude * base + *digit;
  }
  return number;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // parse_number would take the sign, and the magnitude returned below would lose it.
  if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  const std::optional<Number> number = parse_number(text);
  if (!number) return std::nullopt;
  return number->magnitude;
}

NodeIdForm split_node_id(std::string_view text) {
  static constexpr std::string_view kNodeId = "$nodeid";
  // Lower-casing ASCII keeps the length, so a position found in the copy is valid in text. The
  // views returned point into text, since the copy ends with the call.
  const std::string lower = lowercase(text);
  const std::size_t at = lower.find(kNodeId);
  if (at == std::string::npos) return {false, true, trim(text)};
  NodeIdForm form{true, true, {}};
  const std::string_view before = trim(text.substr(0, at));
  const std::string_view after = trim(text.substr(at + kNodeId.size()));
  if (before.empty() && after.empty()) return form;
  // The plus has to stand between $NODEID and the number: "$NODEID + 0x180" leaves "+ 0x180" and
  // gives "0x180".
  if (before.empty() && after.starts_with('+')) {
    form.number = trim(after.substr(1));
  } else if (after.empty() && before.ends_with('+')) {
    form.number = trim(before.substr(0, before.size() - 1));
  } else {
    form.well_formed = false;
  }
  // Catches a plus with nothing behind it and a second sign, as in "$NODEID+-1".
  if (form.number.empty() || form.number.starts_with('-') || form.number.starts_with('+'))
    form.well_formed = false;
  return form;
}

std::string_view drop_comment(std::string_view text, std::string_view *comment) {
  if (comment) *comment = {};
  const std::size_t at = text.find(';');
  if (at == std::string_view::npos) return text;
  const std::string_view before = trim(text.substr(0, at));
  if (before.empty()) return text;
  if (comment) *comment = text.substr(at);
  return before;
}

std::string_view drop_c_suffix(std::string_view text, std::string_view *suffix) {
  if (suffix) *suffix = {};
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == 'u' || text[end - 1] == 'U' || text[end - 1] == 'l' ||
                     text[end - 1] == 'L'))
    --end;
  const std::string_view letters = text.substr(end);
  // Text made up of suffix letters alone, such as "UL", has no digits to keep.
  if (letters.empty() || end == 0) return text;
  const std::string lower = lowercase(letters);
  static constexpr std::string_view kSuffixes[] = {"u", "l", "ul", "lu", "ll", "ull", "llu"};
  bool known = false;
  for (const std::string_view known_suffix : kSuffixes)
    known = known || lower == known_suffix;
  const std::string_view digits = text.substr(0, end);
  // "Full" ends in the known suffix "ull", but "F" is no number, so the word stays whole; "10UU"
  // stays because "uu" is no suffix.
  if (!known || !parse_number(digits)) return text;
  if (suffix) *suffix = letters;
  return digits;
}

}  // namespace tarnix::od
