// The INI layer: lines to sections and keys, with the line of each.
#include "od/ini.h"

#include <algorithm>
#include <map>

namespace tarnix::od {

// Folds only ASCII letters, whatever the locale; bytes of other characters pass unchanged.
std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char &c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Folds as lowercase does, so the two agree on which names are the same, but makes no copies.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The result is a view into the caller's text and lives only as long as that text.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

/// Builds the sections while the lines come, merging repeated sections and keys.
class SectionBuilder {
 public:
  SectionBuilder(const std::string &file, Diagnostics &diagnostics)
      : file_(file), diagnostics_(diagnostics) {}

  void section(std::string_view name, int line) {
    // Names match without regard to case: after [DeviceInfo], a later [deviceinfo] makes the first
    // one current again, which keeps its spelling and line.
    const std::string lower = lowercase(name);
    const auto found = by_name_.find(lower);
    if (found != by_name_.end()) {
      current_ = found->second;
      report(Diagnostic::warning, line,
             "section [" + std::string(name) + "] again (first at line " +
                 std::to_string(sections_[current_].line) + "): its keys are added to the first");
      return;
    }
    // Taken before the push, so it is the new section's position. sections_ and key_positions_
    // must grow together, as one index serves both.
    current_ = sections_.size();
    by_name_.emplace(lower, current_);
    sections_.push_back({std::string(name), line, {}});
    key_positions_.emplace_back();
  }

  /// The keys after a broken header belong to no section: dropped, as the header's error says.
  void broken_section() { current_ = kBroken; }

  /// False when the file holds too many keys to go on.
  bool key(std::string_view name, std::string_view value, int line) {
    if (current_ == kBroken) return true;
    if (current_ == kNone) {
      report(Diagnostic::warning, line,
             "key '" + std::string(name) + "' before any section: ignored");
      return true;
    }
    // Repeated keys count too, while those dropped above, outside any usable section, do not.
    if (++keys_ > kMaxKeys) {
      report(Diagnostic::error, line,
             "more than " + std::to_string(kMaxKeys) + " keys: the rest is not read");
      return false;
    }
    Section &section = sections_[current_];
    // emplace leaves an existing name alone, so `position` then leads to the first key of that
    // name. For a new name, size() is the place the push below fills.
    const auto [position, added] =
        key_positions_[current_].emplace(lowercase(name), section.keys.size());
    if (added) {
      section.keys.push_back({std::string(name), std::string(value), line});
      return true;
    }
    const Key *same = &section.keys[position->second];
    // In [OptionalObjects], 1=0x1008 and then 1=0x1009 keeps both. SupportedObjects is no number,
    // so two different counts are an error. `same` may dangle after the push, hence the return at
    // once.
    if (same->value != value && is_list(section.name) && is_number(name)) {
      // An object list that names one position twice: the reader reads both objects.
      section.keys.push_back({std::string(name), std::string(value), line});
      return true;
    }
    if (same->value == value) {
      report(Diagnostic::warning, line,
             "[" + section.name + "] " + std::string(name) +
                 " again, with the same value (first at line " + std::to_string(same->line) + ")");
    } else {
      report(Diagnostic::error, line,
             "[" + section.name + "] " + std::string(name) + "=" + std::string(value) +
                 " contradicts line " + std::to_string(same->line) + " (" + same->value +
                 "): which one is meant cannot be told; the first is kept");
    }
    return true;
  }

  std::vector<Section> take() { return std::move(sections_); }

 private:
  static bool is_list(std::string_view name) {
    return equal_ignoring_case(name, "MandatoryObjects") ||
           equal_ignoring_case(name, "OptionalObjects") ||
           equal_ignoring_case(name, "ManufacturerObjects");
  }

  static bool is_number(std::string_view name) {
    // The test for empty is needed because all_of is true for an empty range.
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  // Marks at the top of the range, which no section position reaches. key() must test for both
  // before it indexes with current_.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kBroken = kNone - 1;

  void report(Diagnostic::Severity severity, int line, std::string message) {
    diagnostics_.push_back({severity, file_, line, std::move(message)});
  }

  // Held by reference, as are the diagnostics: both must outlive the builder.
  const std::string &file_;
  Diagnostics &diagnostics_;
  std::vector<Section> sections_;
  std::map<std::string, std::size_t> by_name_;
  std::vector<std::map<std::string, std::size_t>> key_positions_;  ///< per section, lower case
  std::size_t current_ = kNone;
  std::size_t keys_ = 0;
};

}  // namespace

std::vector<Section> read_sections(std::string_view text, const std::string &file,
                                   Diagnostics &diagnostics) {
  // Left in place, the mark would hide a '[' at the start of the first line, and that header would
  // be set aside.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  SectionBuilder builder(file, diagnostics);
  int line = 0;
  while (!text.empty()) {
    // Counted before anything is skipped, so blank and comment lines keep the numbers true to the
    // file.
    ++line;
    // Without a further line end the search gives npos, and min turns that into the rest of the
    // text.
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    const std::string_view raw = trim(text.substr(0, end));
    std::size_t next = end;
    if (end < text.size()) {
      // In "a=1\r\nb=2" the end is 3 and the next line starts at 5. Counting CR and LF apart would
      // add an empty line and shift the numbers after it.
      const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
      next += crlf ? 2 : 1;
    }
    text.remove_prefix(next);
    // A semicolon opens a comment only as the first character; later in a line it is part of the
    // value.
    if (raw.empty() || raw.front() == ';') continue;
    if (raw.front() == '[') {
      // The size test covers a lone "[", where size() - 2 would wrap around.
      const std::string_view name = raw.size() >= 2 ? trim(raw.substr(1, raw.size() - 2)) : "";
      if (raw.back() != ']' || name.empty()) {
        diagnostics.push_back(
            {Diagnostic::error, file, line,
             "'" + std::string(raw) + "' is no section header ([name]): its keys are set aside"});
        builder.broken_section();
        continue;
      }
      builder.section(name, line);
      continue;
    }
    const std::size_t equals = raw.find('=');
    // The first '=' splits the line: a=b=c gives the name a and the value b=c. An empty value is
    // accepted, an empty name is not.
    if (equals == std::string_view::npos || equals == 0) {
      diagnostics.push_back({Diagnostic::error, file, line,
                             "'" + std::string(raw.substr(0, 80)) +
                                 "' is no key=value line, section header or ; comment: set aside"});
      continue;
    }
    // False means too many keys: reading ends, and the sections gathered so far are still
    // returned.
    if (!builder.key(trim(raw.substr(0, equals)), trim(raw.substr(equals + 1)), line)) break;
  }
  return builder.take();
}

}  // namespace tarnix::od
