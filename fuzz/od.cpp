// Fuzz target for the object-dictionary reader. The input is an EDS or DCF file. Whatever it
// holds, the reader must not crash, and what it gives must hold together: its status as its
// diagnostics say (a file refused holds nothing); entries in index and
// sub-index order and found where they are; each entry found by its names; each default that
// reads encoding, decoding and formatting back to the same bytes; the C interface giving the
// same entries; and the DCF written from it reading back to the same entries, without errors
// when the file had none. A broken rule aborts with its reason.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tarnix_od.h"
#include "tarnix_od.hpp"

namespace {

using namespace tarnix::od;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_od: %s\n", what);
  std::abort();
}

void check(bool holds, const char *what) {
  if (!holds) fail(what);
}

bool contains(const std::vector<const Entry *> &found, const Entry &entry) {
  for (const Entry *candidate : found) {
    if (candidate == &entry) return true;
  }
  return false;
}

void check_order_and_names(const Dictionary &dictionary) {
  const std::vector<Entry> &entries = dictionary.entries();
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Entry &entry = entries[k];
    if (k > 0) {
      const Entry &before = entries[k - 1];
      check(before.index < entry.index ||
                (before.index == entry.index && before.subindex < entry.subindex),
            "entries out of order");
    }
    check(dictionary.find(entry.index, entry.subindex) == &entry,
          "an entry not found at its place");
    check(contains(dictionary.find_all(entry.name), entry), "an entry not found by its name");
    check(contains(dictionary.find_all(entry.object_name + "." + entry.name), entry),
          "an entry not found as Object.Entry");
  }
  std::size_t counted = 0;
  for (const Object &object : dictionary.objects()) {
    for (const Entry &entry : dictionary.entries_of(object))
      check(entry.index == object.index, "an object holds another object's entry");
    counted += object.entry_count;
  }
  check(counted == entries.size(), "objects do not hold every entry once");
}

/// A value that encodes must decode, format and parse back to the same bytes.
void check_value(const Entry &entry, const Value &value) {
  std::vector<uint8_t> bytes;
  try {
    bytes = entry.encode(value);
  } catch (const ValueError &) {
    return;  // outside the limits: the reader only warns of such a default
  }
  const Value decoded = entry.decode(bytes);
  check(entry.encode(decoded) == bytes, "decoded bytes encode differently");
  const std::string text = format_value(entry, decoded);
  check(entry.encode(parse_value(entry, text, 0)) == bytes, "formatted text reads differently");
}

void check_defaults(const Dictionary &dictionary) {
  for (const Entry &entry : dictionary.entries()) {
    if (!entry.default_value) continue;
    for (const uint8_t node : {uint8_t{1}, uint8_t{127}}) {
      Value value;
      try {
        value = entry.default_for(node);
      } catch (const ValueError &) {
        fail("a default the reader accepted does not read");
      }
      check_value(entry, value);
    }
  }
}

/// The status follows the diagnostics: a file refused holds nothing; one that loaded has
/// something set aside exactly when an error says so.
void check_status(const Dictionary &dictionary, bool had_errors) {
  if (dictionary.status() == LoadStatus::not_a_device_file) {
    check(had_errors, "a file refused without an error");
    check(dictionary.entries().empty() && dictionary.objects().empty() &&
              dictionary.other_sections().empty(),
          "a file refused keeps something");
    return;
  }
  check((dictionary.status() == LoadStatus::values_set_aside) == had_errors,
        "the status disagrees with the diagnostics");
}

void check_c_interface(std::string_view text, const Dictionary &dictionary) {
  TarnixOd *od = TarnixOd_Parse(text.data(), text.size(), "fuzz.eds");
  check(od != nullptr, "no handle");
  static constexpr int kStatus[] = {TARNIX_OD_OK, TARNIX_OD_SET_ASIDE, TARNIX_OD_FILE_ERROR};
  check(TarnixOd_Status(od) == kStatus[static_cast<int>(dictionary.status())],
        "the C interface gives another status");
  check(TarnixOd_EntryCount(od) == dictionary.entries().size(), "the C interface counts otherwise");
  for (std::size_t k = 0; k < TarnixOd_EntryCount(od); ++k) {
    TarnixOdEntry entry;
    check(TarnixOd_GetEntry(od, k, &entry) == TARNIX_OD_OK, "an entry the C interface lacks");
    // A C string ends at its first NUL, which a name read from a file may hold.
    check(std::strcmp(entry.name, dictionary.entries()[k].name.c_str()) == 0,
          "the C interface names otherwise");
  }
  TarnixOd_Close(od);
}

std::vector<Entry> without_lines(std::vector<Entry> entries) {
  for (Entry &entry : entries)
    entry.line = 0;
  return entries;
}

void check_dcf(const Dictionary &dictionary, bool had_errors) {
  std::string dcf;
  try {
    dcf = write_dcf(dictionary, {}, dictionary.commissioning());
  } catch (const Error &) {
    fail("what the reader gave cannot be written");
  }
  Diagnostics diagnostics;
  const Dictionary back = Dictionary::parse(dcf, "back.dcf", diagnostics);
  check(had_errors || !has_errors(diagnostics), "the written DCF reads with errors");
  check(without_lines(back.entries()) == without_lines(dictionary.entries()),
        "the written DCF reads other entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  Diagnostics diagnostics;
  const Dictionary dictionary = Dictionary::parse(text, "fuzz.eds", diagnostics);
  for (const Diagnostic &diagnostic : diagnostics)
    check(diagnostic.line >= 0 && !diagnostic.message.empty(), "a diagnostic without its text");
  check_status(dictionary, has_errors(diagnostics));
  check_order_and_names(dictionary);
  check_defaults(dictionary);
  check_c_interface(text, dictionary);
  check_dcf(dictionary, has_errors(diagnostics));
  return 0;
}
