// CiA 306 number forms.
#include "od/numbers.h"

#include "od/ini.h"

namespace tarnix::od {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::optional<unsigned> digit_value(char c, unsigned base) {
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
    if (!digit || number.magnitude > (UINT64_MAX - *digit) / base) return std::nullopt;
    number.magnitude = number.magnitude * base + *digit;
  }
  return number;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  const std::optional<Number> number = parse_number(text);
  if (!number) return std::nullopt;
  return number->magnitude;
}

NodeIdForm split_node_id(std::string_view text) {
  static constexpr std::string_view kNodeId = "$nodeid";
  const std::string lower = lowercase(text);
  const std::size_t at = lower.find(kNodeId);
  if (at == std::string::npos) return {false, true, trim(text)};
  NodeIdForm form{true, true, {}};
  const std::string_view before = trim(text.substr(0, at));
  const std::string_view after = trim(text.substr(at + kNodeId.size()));
  if (before.empty() && after.empty()) return form;
  if (before.empty() && after.starts_with('+')) {
    form.number = trim(after.substr(1));
  } else if (after.empty() && before.ends_with('+')) {
    form.number = trim(before.substr(0, before.size() - 1));
  } else {
    form.well_formed = false;
  }
  if (form.number.empty() || form.number.starts_with('-') || form.number.starts_with('+'))
    form.well_formed = false;
  return form;
}

}  // namespace tarnix::od
