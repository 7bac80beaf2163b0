// Finding entries by index or by name, and naming the closest names when none fits.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "od/ini.h"
#include "tarnix_od.hpp"

namespace tarnix::od {

namespace {

/// A name as lookups compare it: lower case, no blanks at the ends or around dots.
std::string normalize(std::string_view name) {
  std::string out;
  for (std::size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    const bool blank = c == ' ' || c == '\t';
    if (blank) {
      // Each blank of a run looks ahead to the same next character that is no blank, so a whole
      // run is kept or dropped together.
      const std::size_t next = name.find_first_not_of(" \t", k);
      const bool at_end = next == std::string_view::npos;
      // The blank goes when it leads, ends, follows a dot or stands before one: " Motor . Max
      // Speed " becomes "motor.max speed". Blanks inside a name stay as many as were written, so
      // two blanks do not match one.
      if (out.empty() || out.back() == '.' || at_end || name[next] == '.') continue;
    }
    out += c;
  }
  return lowercase(out);
}

/// The names an entry answers to: its own and, for a sub-entry, "Object.Entry".
std::vector<std::string> names_of(const Entry &entry) {
  std::vector<std::string> names{normalize(entry.name)};
  const std::string dotted = normalize(entry.object_name + "." + entry.name);
  if (dotted != names.front()) names.push_back(dotted);
  return names;
}

/// Edits (insertions, deletions, substitutions) from a to b.
std::size_t distance(std::string_view a, std::string_view b) {
  // A single row of the edit table is kept: after round i, row[j] is the distance from the first i
  // characters of a to the first j of b. Row 0 is j, since j insertions build b from nothing.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The value up and to the left is overwritten one step before it is needed, so it is carried
    // in a variable of its own.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // row[j] still holds the round before (a deletion), row[j - 1] already this one (an
      // insertion). From "ab" to "b" the last cell goes from 1 to min(2, 3, 1 + 0) = 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string where(const Entry &entry) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X:%02X", entry.index, entry.subindex);
  return text;
}

/// The name a person would type for an entry: a VAR's own, else "Object.Entry".
std::string full_name(const Entry &entry) {
  const bool single = entry.object_type == ObjectType::var ||
                      entry.object_type == ObjectType::domain ||
                      entry.object_type == ObjectType::deftype;
  return single ? entry.name : entry.object_name + "." + entry.name;
}

}  // namespace

// The view relies on an object's entries standing side by side in entries_, and it is valid only
// while that vector stays unchanged.
std::span<const Entry> Dictionary::entries_of(const Object &object) const {
  return std::span<const Entry>(entries_).subspan(object.first_entry, object.entry_count);
}

const Entry *Dictionary::find(uint16_t index, uint8_t subindex) const {
  // The binary search needs entries_ in ascending order of index, then sub-index; Reader appends
  // them in that order.
  const auto found = std::lower_bound(
      entries_.begin(), entries_.end(), std::pair(index, subindex),
      [](const Entry &entry, auto key) { return std::pair(entry.index, entry.subindex) < key; });
  // lower_bound stops at the first entry not below the key, which may be a neighbour: a missing
  // 0x1018:05 could land on 0x1019:00.
  if (found == entries_.end() || found->index != index || found->subindex != subindex)
    return nullptr;
  return &*found;
}

const Object *Dictionary::find_object(uint16_t index) const {
  const auto found =
      std::lower_bound(objects_.begin(), objects_.end(), index,
                       [](const Object &object, uint16_t key) { return object.index < key; });
  return found == objects_.end() || found->index != index ? nullptr : &*found;
}

void Dictionary::index_names() {
  by_name_.clear();
  // Positions are stored, so this has to run after the last change to entries_. Entries that share
  // a name each get their own record under it.
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    for (std::string &name : names_of(entries_[k]))
      by_name_.emplace(std::move(name), k);
  }
}

std::vector<const Entry *> Dictionary::find_all(std::string_view name) const {
  const auto [first, last] = by_name_.equal_range(normalize(name));
  std::vector<std::size_t> positions;
  for (auto it = first; it != last; ++it)
    positions.push_back(it->second);
  // Ascending positions give the matches in the order of entries_, whatever order equal names have
  // in by_name_.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<const Entry *> found;
  for (const std::size_t position : positions)
    found.push_back(&entries_[position]);
  return found;
}

// Returns an entry only when the name fits exactly one; otherwise the LookupError says how to name
// it better.
const Entry &Dictionary::at(std::string_view name) const {
  const std::vector<const Entry *> found = find_all(name);
  if (found.size() == 1) return *found.front();
  const std::string quoted = "'" + std::string(name) + "'";
  if (found.size() > 1) {
    std::string message = quoted + " names " + std::to_string(found.size()) + " entries:";
    for (const Entry *entry : found)
      message += " " + full_name(*entry) + " (" + where(*entry) + ")";
    throw LookupError(message + "; name one as Object.Entry or by index");
  }
  const std::string wanted = normalize(name);
  for (const Object &object : objects_) {
    // An object with fewer than two entries is passed over, because the message takes the second
    // entry, at [1], as its example.
    if (normalize(object.name) != wanted || object.entry_count < 2) continue;
    throw LookupError(quoted + " is an object of " + std::to_string(object.entry_count) +
                      " entries: name one as '" + object.name + "." + entries_of(object)[1].name +
                      "'");
  }
  std::vector<std::pair<std::size_t, std::string>> close;
  for (const Entry &entry : entries_) {
    std::size_t best = SIZE_MAX;
    for (const std::string &candidate : names_of(entry))
      best = std::min(best, distance(wanted, candidate));
    // The tolerance grows with the name but is at least 2: five letters allow 2 edits, twelve
    // allow 4.
    if (best <= std::max<std::size_t>(2, wanted.size() / 3))
      close.emplace_back(best, full_name(entry));
  }
  // A stable sort keeps equally close names in dictionary order, so the three shown do not vary
  // between runs.
  std::stable_sort(close.begin(), close.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::string message = quoted + " names no entry of " + file_name_;
  for (std::size_t k = 0; k < close.size() && k < 3; ++k)
    message += (k == 0 ? "; closest: '" : ", '") + close[k].second + "'";
  throw LookupError(message);
}

}  // namespace tarnix::od
