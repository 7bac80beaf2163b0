// The reader: sections to objects and entries, with every problem reported at its line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "od/ini.h"
#include "od/numbers.h"
#include "od/types.h"
#include "tarnix_od.hpp"

namespace tarnix::od {

namespace {

std::string hex4(unsigned value) {
  // Room for "0x", four digits and the closing NUL; the values passed here are 16-bit indexes.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

/// Up to `most` hex digits at the start of text; their count (0 when none) and value.
std::pair<std::size_t, unsigned> hex_prefix(std::string_view text, std::size_t most) {
  std::size_t count = 0;
  unsigned value = 0;
  // The cap on digits also bounds the value, so the multiplication below cannot overflow for the 3
  // or 4 digits asked for.
  while (count < text.size() && count < most &&
         std::isxdigit(static_cast<unsigned char>(text[count]))) {
    // The cast matters where char is signed: the ctype functions are undefined for negative values
    // other than EOF.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[count])));
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    ++count;
  }
  return {count, value};
}

/// What an object-related section name says: [1018], [1018sub1], [1003Name], [1003Value].
struct SectionName {
  enum Kind { none, object, sub, names, values, denotations, bad_sub } kind = none;
  uint16_t index = 0;
  unsigned subindex = 0;
};

// Splits a name into up to four leading hex digits and a rest that decides the kind. [1018sub1]
// gives index 0x1018, rest "sub1" and sub-index 1. Ordinary names can start with hex letters too:
// "DeviceInfo" yields "De" and the rest "viceinfo", which fits no branch, so the kind stays none.
SectionName classify(std::string_view name) {
  const auto [digits, index] = hex_prefix(name, 4);
  if (digits == 0) return {};
  SectionName result{SectionName::none, static_cast<uint16_t>(index), 0};
  const std::string rest = lowercase(name.substr(digits));
  if (rest.empty()) {
    result.kind = SectionName::object;
  } else if (rest == "name") {
    result.kind = SectionName::names;
  } else if (rest == "value") {
    result.kind = SectionName::values;
  } else if (rest == "denotation") {
    result.kind = SectionName::denotations;
  } else if (rest.starts_with("sub")) {
    const auto [sub_digits, sub] = hex_prefix(std::string_view(rest).substr(3), 3);
    // All that follows "sub" has to be hex digits. "sub1F" is sub-index 31; "sub", "sub1x" and
    // "sub100" (0x100, above 0xFF) become bad_sub, which sort_sections reports.
    const bool whole = sub_digits > 0 && sub_digits == rest.size() - 3;
    result.kind = whole && sub <= 0xFF ? SectionName::sub : SectionName::bad_sub;
    result.subindex = sub;
  }
  return result;
}

// The first match wins. The pointer leads into section.keys, and read_list relies on that when it
// compares keys by address.
const Key *find_key(const Section &section, std::string_view name) {
  for (const Key &key : section.keys) {
    if (equal_ignoring_case(key.name, name)) return &key;
  }
  return nullptr;
}

enum class List { mandatory, optional, manufacturer };

constexpr std::string_view kBom = "\xEF\xBB\xBF";

/// The first byte that no device file holds: NUL and the control characters but tab, CR and LF.
std::optional<std::size_t> control_byte(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, pass as below
    // 0x20, and get every file with an accented letter refused.
    const auto c = static_cast<unsigned char>(text[at]);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) return at;
  }
  return std::nullopt;
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The first byte gives the length. 0xC0 and 0xC1 could only start overlong forms, 0xF5 and up
    // would pass U+10FFFF, and 0x80 to 0xBF only continue a character, so they all give 0.
    const std::size_t length = lead < 0x80                    ? 1
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || at + length > text.size()) return false;
    // The shift leaves the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[at + k]);
      // Each following byte has to have the form 10xxxxxx; its low six bits are added to the code.
      if (next >> 6 != 0x2) return false;
      code = code << 6 | (next & 0x3Fu);
    }
    // The least code that needs each length, indexed by length. It turns down overlong forms: 0xE0
    // 0x80 0x80 decodes to 0, below the 0x800 that three bytes start at. Surrogates are turned
    // down with it.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    at += length;
  }
  return true;
}

/// Windows-1252 text as UTF-8; the five bytes it leaves undefined stand for U+0081 and so on.
std::string utf8_of_1252(std::string_view text) {
  static constexpr uint16_t k80To9F[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  // Only a first estimate, to save reallocations; the string grows further when many bytes need
  // two or three.
  out.reserve(text.size() + text.size() / 8);
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    // Outside 0x80 to 0x9F a Windows-1252 byte equals its Unicode code point, so the table covers
    // just those 32.
    const uint32_t code = c >= 0x80 && c <= 0x9F ? k80To9F[c - 0x80] : c;
    // Three bytes are the most needed, since every code fits in 16 bits. Byte 0xE9 takes the
    // second branch and becomes 0xC3 0xA9.
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// Counts the line ends before the position, so the result starts at 1.
int line_of(std::string_view text, std::size_t at) {
  int line = 1;
  for (std::size_t k = 0; k < at; ++k) {
    // A CR directly before an LF is not counted; its LF is. LF, CR LF and a lone CR thus each make
    // one line, as read_sections cuts them.
    if (text[k] == '\n' || (text[k] == '\r' && (k + 1 >= text.size() || text[k + 1] != '\n')))
      ++line;
  }
  return line;
}

/// "a DOMAIN", "an OCTET_STRING".
std::string a_type(DataType type) {
  const std::string name = type_name(type);
  return (std::string_view("AEIOU").find(name.front()) != std::string_view::npos ? "an " : "a ") +
         name;
}

/// A value as read, for a person: signed and unsigned numbers in decimal.
std::string reading(const Entry &entry, const Value &value) {
  if (const auto *s = std::get_if<int64_t>(&value)) return std::to_string(*s);
  if (const auto *u = std::get_if<uint64_t>(&value)) return std::to_string(*u);
  return format_value(entry, value);
}

}  // namespace

/// Reads one file's sections into a Dictionary.
class Reader {
 public:
  // A Reader serves for one file: read() moves the dictionary out and leaves the maps filled. The
  // diagnostics belong to the caller and have to outlive it.
  Reader(std::string file, Diagnostics &diagnostics)
      : file_(std::move(file)), diagnostics_(diagnostics) {}

  // Whole-file checks come first, then the sections are sorted into maps, then each part is read.
  // The order counts: read_commissioning sets the node ID that checked_value uses for $NODEID
  // values, and read_lists and read_dummies fill what read_objects consults. A file that is
  // refused returns early with the status not_a_device_file.
  Dictionary read(std::string_view text) {
    dictionary_.file_name_ = file_;
    // The caller's diagnostics may already hold reports from earlier work; only those added from
    // here on decide this file's status.
    const std::size_t before = diagnostics_.size();
    if (text.size() > kMaxFileBytes) {
      refuse(0, std::to_string(text.size()) + " bytes, more than " + std::to_string(kMaxFileBytes) +
                    ": not read");
      return std::move(dictionary_);
    }
    // Checked on the text as it came in, so the line reported is the file's own. UTF-16 text ends
    // here too, as its ASCII characters carry NUL bytes.
    if (const std::optional<std::size_t> at = control_byte(text)) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[*at]));
      refuse(line_of(text, *at),
             std::string(text[*at] == '\0' ? "a NUL byte" : "the control character ") +
                 (text[*at] == '\0' ? "" : byte) + ": no device file holds it; not read");
      return std::move(dictionary_);
    }
    // Removed before the encoding is tested; otherwise a file that falls back to Windows-1252
    // would get the three marker bytes converted to letters in front of its first line.
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    // Declared outside the block because text points into it afterwards.
    std::string converted;
    if (!is_utf8(text)) {
      converted = utf8_of_1252(text);
      text = converted;
      warn(0, "not UTF-8: read as Windows-1252, its names and values shown in UTF-8");
    }
    // From here on sections_ must not change: the maps filled by sort_sections hold pointers into
    // it.
    sections_ = read_sections(text, file_, diagnostics_);
    sort_sections();
    // Only plain [hhhh] sections count here; a file with nothing but sub-index sections is refused
    // as well. refuse also drops the other sections collected so far.
    if (objects_.empty()) {
      refuse(0, "no object sections ([1000], [6000], ...): no device file; not read");
      return std::move(dictionary_);
    }
    read_commissioning();
    read_device_info();
    read_file_info();
    read_lists();
    read_dummies();
    read_objects();
    // A single ParameterValue marks the file as a DCF even when it has no commissioning section.
    for (const Entry &entry : dictionary_.entries_) {
      if (entry.parameter_value) dictionary_.is_dcf_ = true;
    }
    // Runs once entries_ is final, since the index stores positions in it.
    dictionary_.index_names();
    // Only errors count here. A file with nothing but warnings is loaded; one error gives
    // values_set_aside, with the dictionary still returned.
    const bool set_aside =
        std::any_of(diagnostics_.begin() + static_cast<std::ptrdiff_t>(before), diagnostics_.end(),
                    [](const Diagnostic &d) { return d.severity == Diagnostic::error; });
    dictionary_.status_ = set_aside ? LoadStatus::values_set_aside : LoadStatus::loaded;
    // dictionary_ is a member, not a local variable, so without the move it would be copied.
    return std::move(dictionary_);
  }

 private:
  void report(Diagnostic::Severity severity, int line, std::string message) {
    diagnostics_.push_back({severity, file_, line, std::move(message)});
  }
  void warn(int line, std::string message) {
    report(Diagnostic::warning, line, std::move(message));
  }
  void error(int line, std::string message) { report(Diagnostic::error, line, std::move(message)); }
  /// The file is no device file: an error, and nothing of it is kept.
  void refuse(int line, std::string message) {
    error(line, std::move(message));
    // A fresh Dictionary drops all that was read so far, and its file name with it, so the name is
    // set again. Callers return directly afterwards, which keeps this error the last diagnostic;
    // Dictionary::load depends on that.
    dictionary_ = Dictionary();
    dictionary_.file_name_ = file_;
    dictionary_.status_ = LoadStatus::not_a_device_file;
  }

  const Section *named(std::string_view name) const {
    // The first section of that name is the whole of it, since read_sections merges repeated ones.
    for (const Section &section : sections_) {
      if (equal_ignoring_case(section.name, name)) return &section;
    }
    return nullptr;
  }

  /// A number key of at most `max`. Empty: not given (a warning saying what that means). A ';'
  /// comment or a C suffix after it: dropped, with a warning. Anything else that is no such
  /// number: nullopt, and an error that the key is set aside.
  std::optional<uint64_t> number(const Section &section, const Key &key, uint64_t max,
                                 std::string_view empty = "not given") {
    // Built from the untouched key, so each message shows what the file says and not what was made
    // of it.
    const std::string where = "[" + section.name + "] " + key.name + "=" + key.value;
    if (key.value.empty()) {
      warn(key.line, where + " is empty: " + std::string(empty));
      return std::nullopt;
    }
    std::string_view comment, suffix;
    // The comment has to go first, for only then does the suffix stand at the end: "10U ; note"
    // becomes "10U", then "10". Both views point into key.value.
    const std::string_view plain = drop_c_suffix(drop_comment(key.value, &comment), &suffix);
    const std::optional<uint64_t> value = parse_unsigned(plain);
    // A number above max is treated like text that is no number: it goes on to the error below.
    if (value && *value <= max) {
      if (!comment.empty() || !suffix.empty())
        warn(key.line,
             where + ": read as " + std::string(plain) +
                 (suffix.empty() ? "" : ", the C suffix " + std::string(suffix) + " dropped") +
                 (comment.empty() ? "" : ", the comment dropped"));
      return value;
    }
    error(key.line, where + " is no number from 0 to " + std::to_string(max) + ": set aside");
    return std::nullopt;
  }

  std::optional<uint64_t> number(const Section &section, std::string_view name, uint64_t max,
                                 std::string_view empty = "not given") {
    // A missing key gives nullopt without a report, while a key that is there but empty gets the
    // warning of the other overload.
    const Key *key = find_key(section, name);
    return key ? number(section, *key, max, empty) : std::nullopt;
  }

  std::string text(const Section *section, std::string_view name) const {
    // A missing section, a missing key and an empty value all come back as an empty string;
    // callers that need to tell them apart use find_key.
    const Key *key = section ? find_key(*section, name) : nullptr;
    return key ? key->value : std::string();
  }

  // Files each section under its index without reading it. The maps are ordered, so walking them
  // later yields objects and sub-indexes in ascending order, which the binary searches of
  // Dictionary need.
  void sort_sections() {
    for (const Section &section : sections_) {
      const SectionName name = classify(section.name);
      switch (name.kind) {
        case SectionName::object:
          // Differently written names can mean one object: [100] and [0100] are both 0x0100. The
          // section that comes first is kept.
          if (!objects_.emplace(name.index, &section).second)
            warn(section.line, "[" + section.name + "] is a second section for object " +
                                   hex4(name.index) + ": ignored");
          break;
        case SectionName::sub:
          // The cast loses nothing, because classify gives this kind only up to 0xFF. [1018sub1]
          // and [1018sub01] meet here as one sub-index.
          if (!subs_[name.index].emplace(static_cast<uint8_t>(name.subindex), &section).second)
            warn(section.line, "[" + section.name + "] is a second section for " +
                                   hex4(name.index) + " sub-index " +
                                   std::to_string(name.subindex) + ": ignored");
          break;
        case SectionName::names:
        case SectionName::values:
        case SectionName::denotations:
          compact_[name.kind][name.index] = &section;
          break;
        case SectionName::bad_sub:
          error(section.line,
                "[" + section.name + "]: the sub-index is no hex number from 0 to FF; set aside");
          break;
        case SectionName::none:
          // Sections that are neither objects nor known are handed on with their keys.
          // [DummyUsage] is among them, although read_dummies reads it as well.
          if (!is_known(section.name)) dictionary_.other_.emplace_back(section.name, section.keys);
          break;
      }
    }
  }

  static bool is_known(std::string_view name) {
    // Sections with a reader of their own. A name added here no longer reaches other_, so it needs
    // code that reads it.
    static constexpr std::string_view kKnown[] = {
        "FileInfo",         "DeviceInfo",      "DeviceComissioning", "DeviceCommissioning",
        "MandatoryObjects", "OptionalObjects", "ManufacturerObjects"};
    return std::any_of(std::begin(kKnown), std::end(kKnown),
                       [&](std::string_view known) { return equal_ignoring_case(known, name); });
  }

  void read_commissioning() {
    // Both spellings are accepted; the one with a single "m" is taken when a file has both.
    const Section *section = named("DeviceComissioning");
    if (!section) section = named("DeviceCommissioning");
    if (!section) return;
    // The section alone makes the file a DCF, even when its keys are empty or set aside.
    dictionary_.is_dcf_ = true;
    Commissioning &c = dictionary_.commissioning_;
    if (const Key *key = find_key(*section, "NodeID")) {
      // The bound is 0xFF and not 127, so that 0 and 255 get through as "no node ID" with a
      // warning. 5 is stored, 255 warns, 200 is an error, and 300 is already set aside by
      // number().
      const std::optional<uint64_t> id = number(*section, *key, 0xFF, "no node ID set");
      if (id && *id >= 1 && *id <= 127) {
        c.node_id = static_cast<uint8_t>(*id);
      } else if (id && (*id == 0 || *id == 0xFF)) {
        warn(key->line, "[" + section->name + "] " + key->name + "=" + key->value +
                            ": no node ID set; $NODEID values take the node the file is given "
                            "for");
      } else if (id) {
        error(key->line, "[" + section->name + "] " + key->name + "=" + key->value +
                             " is no node ID from 1 to 127: set aside");
      }
    }
    c.node_name = text(section, "NodeName");
    c.network_name = text(section, "NetworkName");
    if (const Key *key = find_key(*section, "Baudrate")) {
      // Zero means that no rate is set and only warns; the bound keeps the value within the 16
      // bits of the field.
      if (const auto rate = number(*section, *key, 0xFFFF, "no bit rate set"); rate && *rate != 0)
        c.baudrate = static_cast<uint16_t>(*rate);
      else if (rate)
        warn(key->line, "[" + section->name + "] " + key->name + "=0: no bit rate set");
    }
    if (const auto net = number(*section, "NetNumber", 0xFFFFFFFF))
      c.net_number = static_cast<uint32_t>(*net);
    // Any number but 0 and 1 is set aside with an error, and the field keeps its initial value.
    if (const auto manager = number(*section, "CANopenManager", 1))
      c.canopen_manager = *manager == 1;
    if (const auto serial = number(*section, "LSS_SerialNumber", 0xFFFFFFFF))
      c.lss_serial_number = static_cast<uint32_t>(*serial);
  }

  void read_device_info() {
    const Section *section = named("DeviceInfo");
    if (!section) {
      warn(0, "no [DeviceInfo] section");
      return;
    }
    DeviceInfo &info = dictionary_.device_info_;
    // All keys are kept as written next to the fields read from them, so keys without a field are
    // not lost.
    info.keys = section->keys;
    info.vendor_name = text(section, "VendorName");
    info.product_name = text(section, "ProductName");
    info.order_code = text(section, "OrderCode");
    // Shared by the three identity numbers, so an empty one gets a warning that names what follows
    // from it.
    const auto u32 = [&](std::string_view name) -> std::optional<uint32_t> {
      const auto value =
          number(*section, name, 0xFFFFFFFF, "not given; an identity check skips it");
      return value ? std::optional<uint32_t>(static_cast<uint32_t>(*value)) : std::nullopt;
    };
    info.vendor_number = u32("VendorNumber");
    info.product_number = u32("ProductNumber");
    info.revision_number = u32("RevisionNumber");
    for (const Key &key : section->keys) {
      const std::string lower = lowercase(key.name);
      if (!lower.starts_with("baudrate_")) continue;
      // "baudrate_" is nine characters long, so "BaudRate_500" leaves "500" for the rate.
      const std::optional<uint64_t> rate = parse_unsigned(std::string_view(lower).substr(9));
      // The value is read before the name is judged, so a bad value is reported even on a key
      // whose name is then ignored.
      const std::optional<uint64_t> supported = number(*section, key, 1);
      if (!rate || *rate > 0xFFFF) {
        warn(key.line, "[DeviceInfo] " + key.name + " names no bit rate in kbit/s: ignored");
      } else if (supported && *supported == 1) {
        // Only a 1 adds the rate; BaudRate_500=0 says that it is not supported and leaves no trace
        // here.
        info.baud_rates.push_back(static_cast<unsigned>(*rate));
      }
    }
    // The keys may stand in any order in the file; the list is handed out in ascending order.
    std::sort(info.baud_rates.begin(), info.baud_rates.end());
  }

  void read_file_info() {
    const Section *section = named("FileInfo");
    if (!section) return;
    FileInfo &info = dictionary_.file_info_;
    // Nothing in this section is checked: the values are taken over as text, and a missing key
    // leaves its field empty.
    info.keys = section->keys;
    info.file_name = text(section, "FileName");
    info.file_version = text(section, "FileVersion");
    info.file_revision = text(section, "FileRevision");
    info.eds_version = text(section, "EDSVersion");
    info.description = text(section, "Description");
    info.created_by = text(section, "CreatedBy");
  }

  void read_lists() {
    static constexpr std::pair<std::string_view, List> kLists[] = {
        {"MandatoryObjects", List::mandatory},
        {"OptionalObjects", List::optional},
        {"ManufacturerObjects", List::manufacturer}};
    bool any = false;
    for (const auto &[name, list] : kLists) {
      const Section *section = named(name);
      if (!section) continue;
      any = true;
      read_list(*section);
    }
    // read_objects asks this before it reports an object as unlisted. Without it, a file that has
    // no lists at all would get that warning for each object.
    lists_present_ = any;
    if (!any && !objects_.empty())
      warn(0,
           "no object lists ([MandatoryObjects], [OptionalObjects], [ManufacturerObjects]): "
           "every object section is read");
  }

  // The lists do not decide what is read, as objects come from their sections. This compares the
  // list with the sections, warns where they differ, and notes each listed index in listed_ for
  // read_objects.
  void read_list(const Section &section) {
    const Key *count_key = find_key(section, "SupportedObjects");
    std::optional<uint64_t> count;
    if (!count_key)
      warn(section.line, "[" + section.name + "] has no SupportedObjects");
    else
      count = number(section, *count_key, 0xFFFF);
    uint64_t entries = 0;
    std::map<uint64_t, const Key *> positions;
    for (const Key &key : section.keys) {
      // Compared by address: the count key is one of these very keys and is no list entry.
      if (&key == count_key) continue;
      const std::optional<uint64_t> position = parse_unsigned(key.name);
      if (!position) {
        warn(key.line, "[" + section.name + "] " + key.name + ": no list entry number: ignored");
        continue;
      }
      // Counted before its value is checked, so an entry with a broken value still counts. With
      // SupportedObjects=3 and three entries, one of them broken, there is an error for the value
      // but no warning about the count.
      ++entries;
      const std::optional<uint64_t> index = number(section, key, 0xFFFF);
      if (!index) continue;
      // The position is compared as a number, so "1" and "0x1" are the same place. The earlier key
      // stays in the map and is the one the warning quotes.
      const auto [first, added] = positions.emplace(*position, &key);
      if (!added)
        warn(key.line, "[" + section.name + "] " + key.name + "=" + key.value + ": position " +
                           key.name + " again (" + first->second->value + " at line " +
                           std::to_string(first->second->line) +
                           "): each object listed is read from its section");
      // listed_ is shared by the three lists, so an object that stands in both the mandatory and
      // the optional one is reported at its second place.
      if (!listed_.emplace(static_cast<uint16_t>(*index), key.line).second)
        warn(key.line,
             "[" + section.name + "] " + key.name + "=" + key.value + ": object listed again");
      if (!objects_.count(static_cast<uint16_t>(*index)))
        warn(key.line, "[" + section.name + "] " + key.name + "=" + key.value + " names object " +
                           hex4(static_cast<unsigned>(*index)) + ", which has no section: skipped");
    }
    // There is no comparison when the count is missing or was set aside, as that has already been
    // reported.
    if (count && *count != entries)
      warn(count_key->line, "[" + section.name + "] SupportedObjects=" + count_key->value +
                                ", objects listed: " + std::to_string(entries));
  }

  /// [DummyUsage] Dummy000N=1: the data types 0x0001 to 0x0007 may be mapped into PDOs, to fill
  /// their places; each is an entry unless the file has a section of its own for it.
  void read_dummies() {
    const Section *section = named("DummyUsage");
    if (!section) return;
    // Going upwards leaves both lists of dummies in ascending order, which the merging in
    // read_objects relies on.
    for (unsigned index = 0x1; index <= 0x7; ++index) {
      char name[16];
      std::snprintf(name, sizeof name, "Dummy%04X", index);
      const std::optional<uint64_t> used = number(*section, name, 1);
      // An empty optional is unequal to 1, so a missing key, a bad value and a 0 are all passed
      // over here.
      if (used != 1) continue;
      // A section of the file's own goes first. The index is remembered apart, because
      // read_objects still makes it a dummy when that section yields no entry.
      if (objects_.count(static_cast<uint16_t>(index)))
        dummies_over_own_.push_back(static_cast<uint16_t>(index));
      else
        dummies_.push_back(static_cast<uint16_t>(index));
    }
  }

  void add_dummy(uint16_t index) {
    // Not tested for null: an index gets into either list of dummies only when this section
    // exists.
    const Section *section = named("DummyUsage");
    Object object;
    object.index = index;
    object.name = type_name(static_cast<DataType>(index));
    object.object_type = ObjectType::deftype;
    object.line = section->line;
    // Taken before the entry is appended, so that it is the entry's position.
    object.first_entry = dictionary_.entries_.size();
    object.entry_count = 1;
    Entry entry;
    entry.index = index;
    entry.object_name = entry.name = object.name;
    entry.object_type = ObjectType::deftype;
    entry.type = static_cast<DataType>(index);
    // Write-only and mappable: a dummy can take up room in a PDO but has nothing to read back.
    entry.access = Access::wo;
    entry.pdo_mapping = true;
    entry.line = section->line;
    dictionary_.entries_.push_back(std::move(entry));
    dictionary_.objects_.push_back(std::move(object));
  }

  void read_objects() {
    // First reports the sections that belong to no object, then builds the objects in ascending
    // order of index. Dummies have no section of their own, so they are merged in at their places.
    for (const auto &[index, subs] : subs_) {
      if (objects_.count(index)) continue;
      for (const auto &[sub, section] : subs)
        warn(section->line,
             "[" + section->name + "]: object " + hex4(index) + " has no section: skipped");
    }
    for (const auto &[kind, sections] : compact_) {
      for (const auto &[index, section] : sections) {
        const Section *object = objects_.count(index) ? objects_.at(index) : nullptr;
        // Names, values and denotations in sections of their own are used only by read_compact, so
        // without a CompactSubObj key nothing would read them.
        if (!object || !find_key(*object, "CompactSubObj"))
          warn(section->line,
               "[" + section->name + "]: object " + hex4(index) + " is no compact array: ignored");
      }
    }
    std::size_t dummy = 0;
    for (const auto &[index, section] : objects_) {
      // Dummies with a smaller index go in first, which keeps entries_ and objects_ sorted. With
      // dummies 2 and 5 and the objects 0x0003 and 0x1000 the order is 2, 3, 5, 0x1000.
      for (; dummy < dummies_.size() && dummies_[dummy] < index; ++dummy)
        add_dummy(dummies_[dummy]);
      if (lists_present_ && !listed_.count(index))
        warn(section->line, "[" + section->name + "] is in no object list: read all the same");
      // The two sizes show afterwards whether the object brought any entry, and where to cut it
      // off again if it did not.
      const std::size_t entries_before = dictionary_.entries_.size();
      const std::size_t objects_before = dictionary_.objects_.size();
      // Once the dictionary is full, the objects and dummies still to come are left out.
      if (!read_object(index, *section)) return;
      // A dummy whose own section was left out is still a dummy, as a DCF written without
      // that section reads it.
      if (dictionary_.entries_.size() == entries_before &&
          std::find(dummies_over_own_.begin(), dummies_over_own_.end(), index) !=
              dummies_over_own_.end()) {
        // Without this the index would stand in objects_ twice. No entry has to go, since the
        // object added none.
        dictionary_.objects_.resize(objects_before);  // the own object holds no entry
        add_dummy(index);
      }
    }
    // Dummies above the last object's index have not had their turn in the loop.
    for (; dummy < dummies_.size(); ++dummy)
      add_dummy(dummies_[dummy]);
  }

  /// False when the dictionary is full.
  bool read_object(uint16_t index, const Section &section) {
    // Fills in the object, works out its type, and then reads its entries in one of three ways:
    // from the section itself, from the compact form, or from the sub-index sections. The object
    // is appended last, when the number of its entries is known.
    Object object;
    object.index = index;
    object.line = section.line;
    // All entries added from here until the object is appended belong to it, so nothing else may
    // add entries in between.
    object.first_entry = dictionary_.entries_.size();
    object.name = text(&section, "ParameterName");
    if (object.name.empty()) {
      warn(section.line, "[" + section.name + "] has no ParameterName: named " + hex4(index));
      object.name = hex4(index);
    }
    const Key *compact = find_key(section, "CompactSubObj");
    const auto subs = subs_.find(index);
    const bool has_subs = subs != subs_.end() && !subs->second.empty();
    const ObjectType type = object_type(section, has_subs, compact != nullptr);
    object.object_type = type;
    if (const auto flags = number(section, "ObjFlags", 0xFFFFFFFF))
      object.obj_flags = static_cast<uint32_t>(*flags);
    // The pattern for this object's entries: index, object name and object type are the same in
    // each, and the readers copy it and fill in the rest.
    Entry base;
    base.index = index;
    base.object_name = object.name;
    base.object_type = object.object_type;
    const bool single =
        type == ObjectType::var || type == ObjectType::domain || type == ObjectType::deftype;
    if (single) {
      // The object is not lost by this: its value is still read from its own section below.
      if (compact)
        error(compact->line, "[" + section.name + "] CompactSubObj for a " +
                                 std::string(object_type_name(type)) +
                                 ", a single-value object: set aside");
      if (has_subs) {
        for (const auto &[sub, sub_section] : subs->second)
          error(sub_section->line, "[" + sub_section->name + "]: object " + hex4(index) + " is a " +
                                       std::string(object_type_name(type)) +
                                       ", which has no sub-index sections: set aside");
      }
      base.name = object.name;
      // When the section has no usable data type nothing is added, and the object stays with an
      // entry_count of 0.
      add_entry(read_entry(section, base));
    } else if (compact && read_compact(section, *compact, base, has_subs)) {
    } else {
      // Also reached when read_compact returned false; when it returned true, the condition above
      // has done all the work.
      read_subs(section, base, has_subs ? &subs->second : nullptr);
    }
    object.entry_count = dictionary_.entries_.size() - object.first_entry;
    dictionary_.objects_.push_back(std::move(object));
    // Checked after a whole object, so the last one is kept complete and the dictionary can end
    // above kMaxEntries by the entries of that one object.
    if (dictionary_.entries_.size() <= kMaxEntries) return true;
    error(section.line,
          "more than " + std::to_string(kMaxEntries) + " entries: the rest is not read");
    return false;
  }

  /// The ObjectType key; when it is missing or no object type, a RECORD for an object with
  /// sub-index sections, an ARRAY for one written compactly, else a VAR.
  ObjectType object_type(const Section &section, bool has_subs, bool compact) {
    // Sub-index sections weigh more than CompactSubObj, in line with read_compact, which gives way
    // to them.
    const ObjectType assumed = has_subs  ? ObjectType::record
                               : compact ? ObjectType::array
                                         : ObjectType::var;
    const std::string as = std::string(object_type_name(assumed));
    const std::string why = has_subs  ? ", since it has sub-index sections"
                            : compact ? ", since it has CompactSubObj"
                                      : "";
    const Key *key = find_key(section, "ObjectType");
    if (!key) {
      // A missing ObjectType is silent for a VAR; it is reported only when the type was inferred
      // from sub-indexes or the compact form.
      if (assumed != ObjectType::var)
        warn(section.line, "[" + section.name + "] has no ObjectType: read as " + as + why);
      return assumed;
    }
    std::string_view comment, suffix;
    const std::optional<uint64_t> value =
        parse_unsigned(drop_c_suffix(drop_comment(key->value, &comment), &suffix));
    static constexpr ObjectType kTypes[] = {ObjectType::domain,    ObjectType::deftype,
                                            ObjectType::defstruct, ObjectType::var,
                                            ObjectType::array,     ObjectType::record};
    // The number is compared with the known types and not simply cast, so an unknown one such as
    // 0x4 can never become an ObjectType.
    for (const ObjectType type : kTypes) {
      if (value && *value == static_cast<uint64_t>(type)) return type;
    }
    error(key->line, "[" + section.name + "] ObjectType=" + key->value +
                         " is no object type (0x2 DOMAIN, 0x5 DEFTYPE, 0x6 DEFSTRUCT, 0x7 VAR, 0x8 "
                         "ARRAY, 0x9 RECORD): set aside, read as " +
                         as + why);
    return assumed;
  }

  void add_entry(std::optional<Entry> entry) {
    if (entry) dictionary_.entries_.push_back(std::move(*entry));
  }

  void read_subs(const Section &section, const Entry &base,
                 const std::map<uint8_t, const Section *> *subs) {
    const Key *count_key = find_key(section, "SubNumber");
    // The bound is 256 because sub-indexes run from 0 to 255 and SubNumber counts them.
    const std::optional<uint64_t> count =
        count_key ? number(section, *count_key, 256) : std::nullopt;
    // The sections found decide what is read; SubNumber is only compared with them. SubNumber=4
    // with three sections gives a warning and three entries.
    const std::size_t found = subs ? subs->size() : 0;
    if (!count_key)
      warn(section.line, "[" + section.name + "] has no SubNumber: " + std::to_string(found) +
                             " sub-index sections read");
    else if (count && *count != found)
      warn(count_key->line, "[" + section.name + "] SubNumber=" + count_key->value +
                                ", sub-index sections found: " + std::to_string(found));
    if (!subs) return;
    // The map yields the sub-indexes in ascending order, and gaps between them are allowed.
    for (const auto &[sub, sub_section] : *subs) {
      Entry entry = base;
      entry.subindex = sub;
      entry.name = text(sub_section, "ParameterName");
      if (entry.name.empty()) {
        warn(sub_section->line,
             "[" + sub_section->name + "] has no ParameterName: named sub" + std::to_string(sub));
        entry.name = "sub" + std::to_string(sub);
      }
      add_entry(read_entry(*sub_section, entry));
    }
  }

  /// An object written compactly; false when CompactSubObj is set aside and the sub-index
  /// sections are to be read instead.
  bool read_compact(const Section &section, const Key &compact, const Entry &base, bool has_subs) {
    // The individual sections carry the fuller description, so they are preferred. The false
    // return sends read_object on to read_subs.
    if (has_subs) {
      error(compact.line, "[" + section.name +
                              "] CompactSubObj and sub-index sections too: CompactSubObj set "
                              "aside, the sub-index sections read");
      return false;
    }
    if (base.object_type == ObjectType::record) {
      warn(compact.line, "[" + section.name + "] CompactSubObj=" + compact.value +
                             " for a RECORD: read as for an ARRAY, each sub-index of the "
                             "object's DataType");
    } else if (base.object_type != ObjectType::array) {
      // After the false return read_subs finds no sub-index sections here, so the object ends up
      // without entries.
      error(compact.line, "[" + section.name + "] CompactSubObj for a " +
                              std::string(object_type_name(base.object_type)) +
                              ": only an ARRAY or RECORD is written compactly; set aside");
      return false;
    }
    // At most 255, since sub-index 0 holds the count and the elements have to fit in 1 to 255.
    const std::optional<uint64_t> count = number(section, compact, 255);
    // Already reported by number(). True is still right, as there are no sub-index sections to
    // fall back on.
    if (!count) return true;
    // The compact form has no section for sub-index 0, so its entry is made here. CompactSubObj=3
    // gives it the default "3" and is followed by the entries 1 to 3, four in all.
    Entry first = base;
    first.name = "Number of entries";
    first.type = DataType::unsigned8;
    first.access = Access::ro;
    first.default_value = std::to_string(*count);
    first.line = section.line;
    dictionary_.entries_.push_back(first);
    // The object's own section describes every element, so it is read once and copied. A mistake
    // in it is then reported once and not for each sub-index. Without a usable data type only
    // sub-index 0 remains.
    const std::optional<Entry> element = read_entry(section, base);
    if (!element || *count == 0) return true;
    const Section *names = compact_section(SectionName::names, base.index);
    const Section *values = compact_section(SectionName::values, base.index);
    const Section *denotations = compact_section(SectionName::denotations, base.index);
    // The counter is wider than a sub-index on purpose: a uint8_t would wrap from 255 to 0 and
    // never pass a count of 255.
    for (unsigned sub = 1; sub <= *count; ++sub) {
      Entry entry = *element;
      entry.subindex = static_cast<uint8_t>(sub);
      // The fallback name: elements of "Limit" are called "Limit1", "Limit2" and so on, unless the
      // names section gives a name that is not empty.
      entry.name = base.object_name + std::to_string(sub);
      // A value or denotation in the object's own section must not spread to the elements; theirs
      // come only from the value and denotation sections.
      entry.parameter_value.reset();
      entry.denotation.reset();
      if (const Key *name = compact_key(names, sub); name && !name->value.empty())
        entry.name = name->value;
      // Checked against the copied entry, so the data type and limits of the object's section hold
      // for each single value.
      if (const Key *value = compact_key(values, sub))
        entry.parameter_value = checked_value(values->name, *value, entry, "value");
      if (const Key *denotation = compact_key(denotations, sub))
        entry.denotation = denotation->value;
      dictionary_.entries_.push_back(std::move(entry));
    }
    return true;
  }

  const Section *compact_section(SectionName::Kind kind, uint16_t index) const {
    // Looked up with find, as operator[] would add an empty map and is not allowed on a const
    // member.
    const auto sections = compact_.find(kind);
    if (sections == compact_.end()) return nullptr;
    const auto found = sections->second.find(index);
    return found == sections->second.end() ? nullptr : found->second;
  }

  static const Key *compact_key(const Section *section, unsigned sub) {
    if (!section) return nullptr;
    for (const Key &key : section->keys) {
      // The key names are compared as numbers, so "10" and "0x0A" both fit sub-index 10. A name
      // that is no number gives nullopt, which equals no sub-index. The first match wins.
      if (parse_unsigned(key.name) == sub) return &key;
    }
    return nullptr;
  }

  /// A default or DCF value as written, when it is a value of the entry; nullopt, with an error
  /// that it is set aside, when it is none or lies outside the limits. $NODEID forms are checked
  /// for node IDs 1 and 127 unless the DCF gives the node. A form beyond the plain ones is read
  /// with a warning that says how; `0` or nothing for bytes is no value.
  std::optional<std::string> checked_value(const std::string &section, const Key &key,
                                           const Entry &entry, std::string_view what) {
    const std::string where = "[" + section + "] " + key.name + "=" + key.value;
    const std::string set_aside = ": set aside, the entry has no " + std::string(what);
    const Kind kind = kind_of(entry.type);
    if ((kind == Kind::octets || kind == Kind::other) && (key.value.empty() || key.value == "0")) {
      if (!key.value.empty())
        warn(key.line, where + ": read as no " + std::string(what) + " of " + a_type(entry.type));
      return std::nullopt;
    }
    try {
      const std::optional<uint8_t> node = dictionary_.commissioning_.node_id;
      std::string notes;
      // With no node ID given, 127 and then 1 stand in for it. The result grows with the node ID,
      // so these two ends cover the nodes between them: $NODEID+0x180 is tried as 0x1FF and 0x181.
      const Value value = parse_value_noted(entry, key.value, node.value_or(127), &notes);
      if (!node) parse_value(entry, key.value, 1);
      const bool with_node_id = split_node_id(key.value).with_node_id;
      // Notes mean that the value was read in some other than its plain form. For a $NODEID value
      // the warning shows the text, because a number would hold for one node only.
      if (!notes.empty())
        warn(key.line, where + ": read as " +
                           (with_node_id ? std::string(drop_comment(key.value, nullptr))
                                         : format_value(entry, value)) +
                           " (" + notes + ")");
      // Only fixed integers and floats are tested against the limits. A $NODEID value changes with
      // the node, and text and bytes go back as they are.
      if (with_node_id || (!is_integer(entry.type) && !is_float(entry.type))) return key.value;
      try {
        // Called only for its check: the encoded result is dropped, and a ValueError means that a
        // limit is broken. The inner try keeps this apart from text that cannot be parsed at all.
        entry.encode(value);
      } catch (const ValueError &) {
        error(key.line, where + " is outside the limits " + entry.low_limit.value_or("-") + " to " +
                            entry.high_limit.value_or("-") + set_aside);
        return std::nullopt;
      }
      // What is kept is the text of the file, not the parsed value, so later users have to parse
      // it in the same way.
      return key.value;
    } catch (const ValueError &bad) {
      error(key.line, where + ": " + bad.what() + set_aside);
      return std::nullopt;
    }
  }

  /// A number key of an entry (DataType, PDOMapping, ObjFlags), with a ';' comment or a C
  /// suffix dropped and a warning that says so.
  std::optional<uint64_t> entry_number(const Section &section, const Key &key) {
    std::string_view comment, suffix;
    const std::string_view plain = drop_c_suffix(drop_comment(key.value, &comment), &suffix);
    const std::optional<uint64_t> value = parse_unsigned(plain);
    // Unlike number(), this reports no error when the text is no number. The caller does, since a
    // bad DataType costs the whole entry and a bad flag only itself.
    if (value && (!comment.empty() || !suffix.empty()))
      warn(key.line, "[" + section.name + "] " + key.name + "=" + key.value + ": read as " +
                         std::string(plain));
    return value;
  }

  /// The entry a section describes; nullopt (with an error) only when it has no usable data
  /// type. A key that is no value of its kind is set aside alone, with an error that says so.
  std::optional<Entry> read_entry(const Section &section, Entry entry) {
    // The entry comes in as a copy of the caller's pattern with names and index set, and goes back
    // with the keys of this section added.
    entry.line = section.line;
    const std::string name = "[" + section.name + "] ";
    const auto set_aside = [&](int line, const std::string &what) { error(line, name + what); };
    const Key *type = find_key(section, "DataType");
    // For the objects that define types, a missing AccessType or a data type that is not basic is
    // accepted without a report.
    const bool lenient =
        entry.object_type == ObjectType::deftype || entry.object_type == ObjectType::defstruct;
    // For a DOMAIN object the object type already settles the data type, so the key may be
    // missing.
    if (!type && entry.object_type == ObjectType::domain) {
      entry.type = DataType::domain;
    } else if (!type) {
      error(section.line, name + "has no DataType: the entry is left out");
      return std::nullopt;
    } else if (const auto number = entry_number(section, *type); !number || *number > 0xFFFF) {
      error(type->line, name + "DataType=" + type->value +
                            " is no data type number (0x0007 for UNSIGNED32): the entry is left "
                            "out");
      return std::nullopt;
    } else {
      // The number keeps its value even when it is no basic type, so the entry still shows which
      // type the file asked for.
      entry.type = static_cast<DataType>(*number);
      if (!is_basic(entry.type) && !lenient)
        warn(type->line, name + "DataType=" + type->value +
                             " is no basic data type: its values are taken as bytes");
    }
    const Key *access = find_key(section, "AccessType");
    // Set before the key is looked at, so each branch below that finds nothing usable leaves the
    // entry read-only.
    entry.access = Access::ro;
    if (!access && !lenient) {
      set_aside(section.line, "has no AccessType: read as ro");
    } else if (!access) {
    } else if (const auto value = access_from_name(drop_comment(access->value, nullptr))) {
      entry.access = *value;
    } else {
      set_aside(access->line, "AccessType=" + access->value +
                                  " is none of ro, wo, rw, rwr, rww, const: set aside, read as ro");
    }
    if (const Key *mapping = find_key(section, "PDOMapping")) {
      const std::optional<uint64_t> value = entry_number(section, *mapping);
      // A missing key leaves the initial value without a report; 2 or any text is an error, and
      // the entry is not mapped.
      if (value && *value <= 1)
        entry.pdo_mapping = *value == 1;
      else
        set_aside(mapping->line,
                  "PDOMapping=" + mapping->value + " is neither 0 nor 1: set aside, not mapped");
    }
    if (const Key *flags = find_key(section, "ObjFlags")) {
      const std::optional<uint64_t> value = entry_number(section, *flags);
      if (value && *value <= 0xFFFFFFFF)
        entry.obj_flags = static_cast<uint32_t>(*value);
      else
        set_aside(flags->line,
                  "ObjFlags=" + flags->value + " is no number from 0 to 0xFFFFFFFF: set aside");
    }
    // Worked out only now, because it depends on the data type settled above.
    const Kind kind = kind_of(entry.type);
    const bool text_type = kind == Kind::visible || kind == Kind::unicode;
    const bool bytes_type = kind == Kind::octets || kind == Kind::other;
    // For numbers, an empty "DefaultValue=" counts as not given. For text and bytes it is passed
    // on, since an empty text is a value; checked_value and read_limits deal with empty bytes.
    const auto value_key = [&](std::string_view key_name) -> const Key * {
      const Key *key = find_key(section, key_name);
      return key && (!key->value.empty() || text_type || bytes_type) ? key : nullptr;
    };
    // The limits have to be in the entry before the two values below, because checked_value tests
    // them through entry.encode.
    read_limits(section, entry, value_key("LowLimit"), value_key("HighLimit"), bytes_type);
    if (const Key *value = value_key("DefaultValue"))
      entry.default_value = checked_value(section.name, *value, entry, "default");
    if (const Key *value = value_key("ParameterValue"))
      entry.parameter_value = checked_value(section.name, *value, entry, "value");
    if (const Key *denotation = find_key(section, "DenotationValue"))
      entry.denotation = denotation->value;
    return entry;
  }

  /// LowLimit and HighLimit: each that is no value of the type set aside alone; both set aside
  /// when the low one is above the high one; on bytes, dropped.
  void read_limits(const Section &section, Entry &entry, const Key *low, const Key *high,
                   bool bytes_type) {
    const std::string name = "[" + section.name + "] ";
    // Holds only limits that can be compared: a slot stays empty for a missing or broken limit,
    // for a $NODEID form and for text.
    std::optional<Value> values[2];
    const Key *keys[2] = {low, high};
    for (int k = 0; k < 2; ++k) {
      const Key *limit = keys[k];
      if (!limit) continue;
      const std::string where = name + limit->name + "=" + limit->value;
      // Bytes have no order, so their limits are dropped; an empty key goes without a word.
      if (bytes_type) {
        if (!limit->value.empty())
          warn(limit->line, where + ": limits of " + a_type(entry.type) + " mean nothing: dropped");
        continue;
      }
      const bool with_node_id = split_node_id(limit->value).with_node_id;
      if (with_node_id && is_integer(entry.type))
        warn(limit->line, where + " follows the node ID: it is not checked");
      try {
        std::string notes;
        // Node 1 only stands in so that a $NODEID form can be parsed; it shows whether the text is
        // valid, not whether it fits for each node.
        const Value value = parse_value_noted(entry, limit->value, 1, &notes);
        if (!notes.empty())
          warn(limit->line, where + ": read as " +
                                (with_node_id ? std::string(drop_comment(limit->value, nullptr))
                                              : format_value(entry, value)) +
                                " (" + notes + ")");
        (k == 0 ? entry.low_limit : entry.high_limit) = limit->value;
        // A $NODEID limit is kept in the entry but left out of the comparison, as its value
        // depends on the node.
        if (!with_node_id && (is_integer(entry.type) || is_float(entry.type))) values[k] = value;
      } catch (const ValueError &bad) {
        error(limit->line, where + ": " + bad.what() + ": set aside, the entry has no " +
                               (k == 0 ? "low" : "high") + " limit");
      }
    }
    // A single limit cannot contradict anything.
    if (!values[0] || !values[1]) return;
    // The low limit passes the limits only when it is not above the high one.
    try {
      entry.encode(*values[0]);
    } catch (const ValueError &) {
      // Adds the decimal reading when the text does not show it already: "LowLimit=0x10" gets "
      // read as 16" and the type's name, "LowLimit=16" stays as it is.
      const auto read_as = [&](const Key *key, const Value &value) {
        const std::string decimal = reading(entry, value);
        return key->name + "=" + key->value +
               (decimal == key->value ? ""
                                      : " read as " + decimal + " for " + type_name(entry.type));
      };
      error(low->line, name + read_as(low, *values[0]) + " is above " + read_as(high, *values[1]) +
                           ": both set aside, the entry has no limits");
      // Nothing tells which of the two is wrong, so neither is kept. The default and the value
      // read afterwards are then not held to a range that no number fits.
      entry.low_limit.reset();
      entry.high_limit.reset();
    }
  }

  std::string file_;
  Diagnostics &diagnostics_;
  // The result while it grows; refuse() replaces it, and read() moves it out.
  Dictionary dictionary_;
  // Owns the sections that the maps below point into, so it stays unchanged once they are filled.
  std::vector<Section> sections_;
  // Ordered by index, which sets the order of the objects and entries in the dictionary.
  std::map<uint16_t, const Section *> objects_;
  std::map<uint16_t, std::map<uint8_t, const Section *>> subs_;
  // Grouped by kind (names, values or denotations), then by object index.
  std::map<SectionName::Kind, std::map<uint16_t, const Section *>> compact_;
  // The listed objects, each with the line that named it first; read_objects uses it to find
  // sections that no list names.
  std::map<uint16_t, int> listed_;
  // Ascending, without the indexes that have a section of their own.
  std::vector<uint16_t> dummies_;
  /// Dummies the file also has a section of its own for.
  std::vector<uint16_t> dummies_over_own_;
  bool lists_present_ = false;
};

Dictionary Dictionary::parse(std::string_view text, std::string file_name,
                             Diagnostics &diagnostics) {
  // Never throws for a refused file by itself: the refusal shows in the status and the
  // diagnostics. A new Reader for each call keeps files apart.
  return Reader(std::move(file_name), diagnostics).read(text);
}

std::optional<std::string> read_file(const std::filesystem::path &path, Diagnostics &diagnostics) {
  // Reports against the whole file and returns nullopt, so that each failure below can end with a
  // single return.
  const auto unreadable = [&](const std::string &what) {
    diagnostics.push_back({Diagnostic::error, path.string(), 0, what});
    return std::nullopt;
  };
  // Opened without waiting, so that a FIFO without a writer cannot hold the reader; anything
  // but a regular file is refused before a byte is read (a FIFO, a terminal, /dev/zero).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unreadable(std::string("cannot be opened: ") + std::strerror(errno));
  // Closes the descriptor on each way out, including the early returns and an exception while the
  // text grows. It is made only after open succeeded.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asks about the open descriptor, not the path, so the kind and size belong to the very file
  // that is read, even when the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0)
    return unreadable(std::string("cannot be read: ") + std::strerror(errno));
  // A directory can be opened for reading, so it is caught here and reported with the system's own
  // words for it.
  if (S_ISDIR(info.st_mode))
    return unreadable(std::string("cannot be opened: ") + std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    const char *kind = S_ISFIFO(info.st_mode)   ? "a FIFO"
                       : S_ISCHR(info.st_mode)  ? "a character device"
                       : S_ISBLK(info.st_mode)  ? "a block device"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : "no regular file";
    return unreadable(std::string(kind) + ", not a regular file: not read");
  }
  // Spares reading a file that is plainly too large. The size alone is not enough: files under
  // /proc may report 0 and still have content, so the loop below counts again.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes)
    return unreadable("larger than " + std::to_string(kMaxFileBytes) + " bytes: not read");
  // Read in pieces up to the bound, so that a file that grows meanwhile is cut off there.
  std::string text;
  std::vector<char> piece(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    // A signal cut the call short before any byte arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(std::string("cannot be read: ") + std::strerror(errno));
    // Zero bytes mean the end of the file; a short read does not, so the loop goes on until then.
    if (n == 0) break;
    text.append(piece.data(), static_cast<std::size_t>(n));
    // Checked after each piece, so at most one piece of 65536 bytes is held beyond the bound.
    if (text.size() > kMaxFileBytes)
      return unreadable("larger than " + std::to_string(kMaxFileBytes) + " bytes: not read");
  }
  return text;
}

// The throwing way in: a file that cannot be read and one that is no device file both end in a
// FileError, told apart by its last argument.
Dictionary Dictionary::load(const std::filesystem::path &path, Diagnostics &diagnostics) {
  const std::optional<std::string> text = read_file(path, diagnostics);
  // read_file adds its reason just before it returns nullopt, so the last diagnostic is the cause.
  if (!text) throw FileError(diagnostics.back().to_string(), diagnostics, true);
  Dictionary dictionary = parse(*text, path.string(), diagnostics);
  // A dictionary with values set aside is returned like a clean one; callers who care have to look
  // at its status or the diagnostics.
  if (dictionary.status() != LoadStatus::not_a_device_file) return dictionary;
  // Reader returns right after refusing a file, so here too the last diagnostic names the cause.
  throw FileError(diagnostics.back().to_string(), diagnostics, false);
}

}  // namespace tarnix::od
