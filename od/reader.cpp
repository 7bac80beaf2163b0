// The reader: sections to objects and entries, with every problem reported at its line.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>

#include "od/ini.h"
#include "od/numbers.h"
#include "od/types.h"
#include "tarnix_od.hpp"

namespace tarnix::od {

namespace {

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

/// Up to `most` hex digits at the start of text; their count (0 when none) and value.
std::pair<std::size_t, unsigned> hex_prefix(std::string_view text, std::size_t most) {
  std::size_t count = 0;
  unsigned value = 0;
  while (count < text.size() && count < most &&
         std::isxdigit(static_cast<unsigned char>(text[count]))) {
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
    const bool whole = sub_digits > 0 && sub_digits == rest.size() - 3;
    result.kind = whole && sub <= 0xFF ? SectionName::sub : SectionName::bad_sub;
    result.subindex = sub;
  }
  return result;
}

const Key *find_key(const Section &section, std::string_view name) {
  for (const Key &key : section.keys) {
    if (equal_ignoring_case(key.name, name)) return &key;
  }
  return nullptr;
}

enum class List { mandatory, optional, manufacturer };

}  // namespace

/// Reads one file's sections into a Dictionary.
class Reader {
 public:
  Reader(std::string file, Diagnostics &diagnostics)
      : file_(std::move(file)), diagnostics_(diagnostics) {}

  Dictionary read(std::string_view text) {
    dictionary_.file_name_ = file_;
    if (text.size() > kMaxFileBytes) {
      report(Diagnostic::error, 0,
             std::to_string(text.size()) + " bytes, more than " + std::to_string(kMaxFileBytes) +
                 ": not read");
      return std::move(dictionary_);
    }
    sections_ = read_sections(text, file_, diagnostics_);
    sort_sections();
    read_commissioning();
    read_device_info();
    read_file_info();
    read_lists();
    read_objects();
    for (const Entry &entry : dictionary_.entries_) {
      if (entry.parameter_value) dictionary_.is_dcf_ = true;
    }
    dictionary_.index_names();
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

  const Section *named(std::string_view name) const {
    for (const Section &section : sections_) {
      if (equal_ignoring_case(section.name, name)) return &section;
    }
    return nullptr;
  }

  /// A number key of at most `max`; nullopt (and an error) when it is no such number.
  std::optional<uint64_t> number(const Section &section, const Key &key, uint64_t max) {
    const std::optional<uint64_t> value = parse_unsigned(key.value);
    if (value && *value <= max) return value;
    error(key.line, "[" + section.name + "] " + key.name + "=" + key.value +
                        " is no number from 0 to " + std::to_string(max));
    return std::nullopt;
  }

  std::optional<uint64_t> number(const Section &section, std::string_view name, uint64_t max) {
    const Key *key = find_key(section, name);
    return key ? number(section, *key, max) : std::nullopt;
  }

  std::string text(const Section *section, std::string_view name) const {
    const Key *key = section ? find_key(*section, name) : nullptr;
    return key ? key->value : std::string();
  }

  void sort_sections() {
    for (const Section &section : sections_) {
      const SectionName name = classify(section.name);
      switch (name.kind) {
        case SectionName::object:
          if (!objects_.emplace(name.index, &section).second)
            warn(section.line, "[" + section.name + "] is a second section for object " +
                                   hex4(name.index) + ": ignored");
          break;
        case SectionName::sub:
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
                "[" + section.name + "]: the sub-index is no hex number from 0 to FF");
          break;
        case SectionName::none:
          if (!is_known(section.name)) dictionary_.other_.emplace_back(section.name, section.keys);
          break;
      }
    }
  }

  static bool is_known(std::string_view name) {
    static constexpr std::string_view kKnown[] = {
        "FileInfo",         "DeviceInfo",      "DeviceComissioning", "DeviceCommissioning",
        "MandatoryObjects", "OptionalObjects", "ManufacturerObjects"};
    return std::any_of(std::begin(kKnown), std::end(kKnown),
                       [&](std::string_view known) { return equal_ignoring_case(known, name); });
  }

  void read_commissioning() {
    const Section *section = named("DeviceComissioning");
    if (!section) section = named("DeviceCommissioning");
    if (!section) return;
    dictionary_.is_dcf_ = true;
    Commissioning &c = dictionary_.commissioning_;
    if (const Key *key = find_key(*section, "NodeID")) {
      const std::optional<uint64_t> id = parse_unsigned(key->value);
      if (id && *id >= 1 && *id <= 127)
        c.node_id = static_cast<uint8_t>(*id);
      else
        error(key->line,
              "[" + section->name + "] NodeID=" + key->value + " is no node ID from 1 to 127");
    }
    c.node_name = text(section, "NodeName");
    c.network_name = text(section, "NetworkName");
    if (const auto rate = number(*section, "Baudrate", 0xFFFF))
      c.baudrate = static_cast<uint16_t>(*rate);
    if (const auto net = number(*section, "NetNumber", 0xFFFFFFFF))
      c.net_number = static_cast<uint32_t>(*net);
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
    info.keys = section->keys;
    info.vendor_name = text(section, "VendorName");
    info.product_name = text(section, "ProductName");
    info.order_code = text(section, "OrderCode");
    const auto u32 = [&](std::string_view name) -> std::optional<uint32_t> {
      const auto value = number(*section, name, 0xFFFFFFFF);
      return value ? std::optional<uint32_t>(static_cast<uint32_t>(*value)) : std::nullopt;
    };
    info.vendor_number = u32("VendorNumber");
    info.product_number = u32("ProductNumber");
    info.revision_number = u32("RevisionNumber");
    for (const Key &key : section->keys) {
      const std::string lower = lowercase(key.name);
      if (!lower.starts_with("baudrate_")) continue;
      const std::optional<uint64_t> rate = parse_unsigned(std::string_view(lower).substr(9));
      const std::optional<uint64_t> supported = number(*section, key, 1);
      if (!rate || *rate > 0xFFFF) {
        warn(key.line, "[DeviceInfo] " + key.name + " names no bit rate in kbit/s: ignored");
      } else if (supported && *supported == 1) {
        info.baud_rates.push_back(static_cast<unsigned>(*rate));
      }
    }
    std::sort(info.baud_rates.begin(), info.baud_rates.end());
  }

  void read_file_info() {
    const Section *section = named("FileInfo");
    if (!section) return;
    FileInfo &info = dictionary_.file_info_;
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
    lists_present_ = any;
    if (!any && !objects_.empty())
      warn(0,
           "no object lists ([MandatoryObjects], [OptionalObjects], [ManufacturerObjects]): "
           "every object section is read");
  }

  void read_list(const Section &section) {
    const Key *count_key = find_key(section, "SupportedObjects");
    std::optional<uint64_t> count;
    if (!count_key)
      warn(section.line, "[" + section.name + "] has no SupportedObjects");
    else
      count = number(section, *count_key, 0xFFFF);
    uint64_t entries = 0;
    for (const Key &key : section.keys) {
      if (&key == count_key) continue;
      if (!parse_unsigned(key.name)) {
        warn(key.line, "[" + section.name + "] " + key.name + ": no list entry number: ignored");
        continue;
      }
      ++entries;
      const std::optional<uint64_t> index = number(section, key, 0xFFFF);
      if (!index) continue;
      if (!listed_.emplace(static_cast<uint16_t>(*index), key.line).second)
        warn(key.line,
             "[" + section.name + "] " + key.name + "=" + key.value + ": object listed again");
      if (!objects_.count(static_cast<uint16_t>(*index)))
        warn(key.line, "[" + section.name + "] " + key.name + "=" + key.value + " names object " +
                           hex4(static_cast<unsigned>(*index)) + ", which has no section: skipped");
    }
    if (count && *count != entries)
      warn(count_key->line, "[" + section.name + "] SupportedObjects=" + count_key->value +
                                ", objects listed: " + std::to_string(entries));
  }

  void read_objects() {
    for (const auto &[index, subs] : subs_) {
      if (objects_.count(index)) continue;
      for (const auto &[sub, section] : subs)
        warn(section->line,
             "[" + section->name + "]: object " + hex4(index) + " has no section: skipped");
    }
    for (const auto &[kind, sections] : compact_) {
      for (const auto &[index, section] : sections) {
        const Section *object = objects_.count(index) ? objects_.at(index) : nullptr;
        if (!object || !find_key(*object, "CompactSubObj"))
          warn(section->line,
               "[" + section->name + "]: object " + hex4(index) + " is no compact array: ignored");
      }
    }
    for (const auto &[index, section] : objects_) {
      if (lists_present_ && !listed_.count(index))
        warn(section->line, "[" + section->name + "] is in no object list: read all the same");
      if (!read_object(index, *section)) return;
    }
  }

  /// False when the dictionary is full.
  bool read_object(uint16_t index, const Section &section) {
    Object object;
    object.index = index;
    object.line = section.line;
    object.first_entry = dictionary_.entries_.size();
    object.name = text(&section, "ParameterName");
    if (object.name.empty()) {
      warn(section.line, "[" + section.name + "] has no ParameterName: named " + hex4(index));
      object.name = hex4(index);
    }
    const std::optional<ObjectType> type = object_type(section);
    if (!type) return true;
    object.object_type = *type;
    if (const auto flags = number(section, "ObjFlags", 0xFFFFFFFF))
      object.obj_flags = static_cast<uint32_t>(*flags);
    const Key *compact = find_key(section, "CompactSubObj");
    const auto subs = subs_.find(index);
    const bool has_subs = subs != subs_.end() && !subs->second.empty();
    Entry base;
    base.index = index;
    base.object_name = object.name;
    base.object_type = object.object_type;
    const bool single =
        *type == ObjectType::var || *type == ObjectType::domain || *type == ObjectType::deftype;
    if (single) {
      if (compact)
        error(compact->line, "[" + section.name + "] CompactSubObj for a single-value object");
      if (has_subs) {
        for (const auto &[sub, sub_section] : subs->second)
          error(sub_section->line, "[" + sub_section->name + "]: object " + hex4(index) + " is a " +
                                       std::string(object_type_name(*type)) +
                                       ", which has no sub-index sections");
      }
      base.name = object.name;
      add_entry(read_entry(section, base));
    } else if (compact) {
      read_compact(section, *compact, base, has_subs);
    } else {
      read_subs(section, base, has_subs ? &subs->second : nullptr);
    }
    object.entry_count = dictionary_.entries_.size() - object.first_entry;
    dictionary_.objects_.push_back(std::move(object));
    if (dictionary_.entries_.size() <= kMaxEntries) return true;
    error(section.line,
          "more than " + std::to_string(kMaxEntries) + " entries: the rest is not read");
    return false;
  }

  std::optional<ObjectType> object_type(const Section &section) {
    const Key *key = find_key(section, "ObjectType");
    if (!key) return ObjectType::var;
    const std::optional<uint64_t> value = parse_unsigned(key->value);
    static constexpr ObjectType kTypes[] = {ObjectType::domain,    ObjectType::deftype,
                                            ObjectType::defstruct, ObjectType::var,
                                            ObjectType::array,     ObjectType::record};
    for (const ObjectType type : kTypes) {
      if (value && *value == static_cast<uint64_t>(type)) return type;
    }
    error(key->line, "[" + section.name + "] ObjectType=" + key->value +
                         " is no object type (0x2 DOMAIN, 0x5 DEFTYPE, 0x6 DEFSTRUCT, 0x7 VAR, 0x8 "
                         "ARRAY, 0x9 RECORD): object skipped");
    return std::nullopt;
  }

  void add_entry(std::optional<Entry> entry) {
    if (entry) dictionary_.entries_.push_back(std::move(*entry));
  }

  void read_subs(const Section &section, const Entry &base,
                 const std::map<uint8_t, const Section *> *subs) {
    const Key *count_key = find_key(section, "SubNumber");
    const std::optional<uint64_t> count =
        count_key ? number(section, *count_key, 256) : std::nullopt;
    const std::size_t found = subs ? subs->size() : 0;
    if (!count_key)
      warn(section.line, "[" + section.name + "] has no SubNumber: " + std::to_string(found) +
                             " sub-index sections read");
    else if (count && *count != found)
      warn(count_key->line, "[" + section.name + "] SubNumber=" + count_key->value +
                                ", sub-index sections found: " + std::to_string(found));
    if (!subs) return;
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

  void read_compact(const Section &section, const Key &compact, const Entry &base, bool has_subs) {
    if (base.object_type != ObjectType::array) {
      error(compact.line, "[" + section.name + "] CompactSubObj for a " +
                              std::string(object_type_name(base.object_type)) +
                              ": only an ARRAY is written compactly");
      return;
    }
    if (has_subs) {
      error(compact.line, "[" + section.name +
                              "] CompactSubObj and sub-index sections too: "
                              "which describe the entries cannot be told");
      return;
    }
    const std::optional<uint64_t> count = number(section, compact, 255);
    if (!count) return;
    Entry first = base;
    first.name = "Number of entries";
    first.type = DataType::unsigned8;
    first.access = Access::ro;
    first.default_value = std::to_string(*count);
    first.line = section.line;
    dictionary_.entries_.push_back(first);
    const std::optional<Entry> element = read_entry(section, base);
    if (!element || *count == 0) return;
    const Section *names = compact_section(SectionName::names, base.index);
    const Section *values = compact_section(SectionName::values, base.index);
    const Section *denotations = compact_section(SectionName::denotations, base.index);
    for (unsigned sub = 1; sub <= *count; ++sub) {
      Entry entry = *element;
      entry.subindex = static_cast<uint8_t>(sub);
      entry.name = base.object_name + std::to_string(sub);
      entry.parameter_value.reset();
      entry.denotation.reset();
      if (const Key *name = compact_key(names, sub); name && !name->value.empty())
        entry.name = name->value;
      if (const Key *value = compact_key(values, sub)) {
        if (check_value(values->name, *value, entry, "value"))
          entry.parameter_value = value->value;
        else
          continue;
      }
      if (const Key *denotation = compact_key(denotations, sub))
        entry.denotation = denotation->value;
      dictionary_.entries_.push_back(std::move(entry));
    }
  }

  const Section *compact_section(SectionName::Kind kind, uint16_t index) const {
    const auto sections = compact_.find(kind);
    if (sections == compact_.end()) return nullptr;
    const auto found = sections->second.find(index);
    return found == sections->second.end() ? nullptr : found->second;
  }

  static const Key *compact_key(const Section *section, unsigned sub) {
    if (!section) return nullptr;
    for (const Key &key : section->keys) {
      if (parse_unsigned(key.name) == sub) return &key;
    }
    return nullptr;
  }

  /// Checks a value text of an entry; false (and an error) when it is no value of its type.
  /// $NODEID forms are checked for node IDs 1 and 127 unless the DCF gives the node.
  bool check_value(const std::string &section, const Key &key, const Entry &entry,
                   std::string_view what) {
    try {
      const std::optional<uint8_t> node = dictionary_.commissioning_.node_id;
      const Value value = parse_value(entry, key.value, node.value_or(127));
      if (!node) parse_value(entry, key.value, 1);
      if (split_node_id(key.value).with_node_id ||
          (!is_integer(entry.type) && !is_float(entry.type)))
        return true;
      try {
        entry.encode(value);
      } catch (const ValueError &) {
        warn(key.line, "[" + section + "] " + key.name + ": the " + std::string(what) + " " +
                           key.value + " is outside the limits");
      }
      return true;
    } catch (const ValueError &bad) {
      error(key.line, "[" + section + "] " + key.name + "=" + key.value + ": " + bad.what());
      return false;
    }
  }

  /// The entry a section describes, or nullopt (with its errors) when it holds any.
  std::optional<Entry> read_entry(const Section &section, Entry entry) {
    entry.line = section.line;
    bool good = true;
    const auto fail = [&](int line, const std::string &what) {
      error(line, "[" + section.name + "] " + what);
      good = false;
    };
    const Key *type = find_key(section, "DataType");
    const bool lenient =
        entry.object_type == ObjectType::deftype || entry.object_type == ObjectType::defstruct;
    if (!type && entry.object_type == ObjectType::domain) {
      entry.type = DataType::domain;
    } else if (!type) {
      fail(section.line, "has no DataType");
    } else if (const auto number = parse_unsigned(type->value); !number || *number > 0xFFFF) {
      fail(type->line,
           "DataType=" + type->value + " is no data type number (0x0007 for UNSIGNED32)");
    } else {
      entry.type = static_cast<DataType>(*number);
      if (!is_basic(entry.type) && !lenient)
        warn(type->line, "[" + section.name + "] DataType=" + type->value +
                             " is no basic data type: its values are taken as bytes");
    }
    const Key *access = find_key(section, "AccessType");
    if (!access && lenient) {
      entry.access = Access::ro;
    } else if (!access) {
      fail(section.line, "has no AccessType");
    } else if (const auto value = access_from_name(access->value)) {
      entry.access = *value;
    } else {
      fail(access->line, "AccessType=" + access->value + " is none of ro, wo, rw, rwr, rww, const");
    }
    if (const Key *mapping = find_key(section, "PDOMapping")) {
      const std::optional<uint64_t> value = parse_unsigned(mapping->value);
      if (value && *value <= 1)
        entry.pdo_mapping = *value == 1;
      else
        fail(mapping->line, "PDOMapping=" + mapping->value + " is neither 0 nor 1");
    }
    if (const Key *flags = find_key(section, "ObjFlags")) {
      const std::optional<uint64_t> value = parse_unsigned(flags->value);
      if (value && *value <= 0xFFFFFFFF)
        entry.obj_flags = static_cast<uint32_t>(*value);
      else
        fail(flags->line, "ObjFlags=" + flags->value + " is no number from 0 to 0xFFFFFFFF");
    }
    if (!good) return std::nullopt;
    const bool text_type = is_string(entry.type) || kind_of(entry.type) == Kind::octets ||
                           kind_of(entry.type) == Kind::other;
    const auto value_key = [&](std::string_view name) -> const Key * {
      const Key *key = find_key(section, name);
      return key && (!key->value.empty() || text_type) ? key : nullptr;
    };
    const Key *low = value_key("LowLimit");
    const Key *high = value_key("HighLimit");
    for (const Key *limit : {low, high}) {
      if (!limit) continue;
      if (split_node_id(limit->value).with_node_id && is_integer(entry.type)) {
        warn(limit->line, "[" + section.name + "] " + limit->name + "=" + limit->value +
                              " follows the node ID: it is not checked");
      }
      try {
        parse_value(entry, limit->value, 1);
      } catch (const ValueError &bad) {
        fail(limit->line, limit->name + "=" + limit->value + ": " + bad.what());
      }
    }
    if (!good) return std::nullopt;
    if (low) entry.low_limit = low->value;
    if (high) entry.high_limit = high->value;
    if (low && high) {
      // The low limit passes the limits only when it is not above the high one.
      try {
        entry.encode(parse_value(entry, low->value, 1));
      } catch (const ValueError &) {
        fail(low->line, "LowLimit=" + low->value + " is above HighLimit=" + high->value);
        return std::nullopt;
      }
    }
    if (const Key *value = value_key("DefaultValue")) {
      if (!check_value(section.name, *value, entry, "default")) return std::nullopt;
      entry.default_value = value->value;
    }
    if (const Key *value = value_key("ParameterValue")) {
      if (!check_value(section.name, *value, entry, "value")) return std::nullopt;
      entry.parameter_value = value->value;
    }
    if (const Key *denotation = find_key(section, "DenotationValue"))
      entry.denotation = denotation->value;
    return entry;
  }

  std::string file_;
  Diagnostics &diagnostics_;
  Dictionary dictionary_;
  std::vector<Section> sections_;
  std::map<uint16_t, const Section *> objects_;
  std::map<uint16_t, std::map<uint8_t, const Section *>> subs_;
  std::map<SectionName::Kind, std::map<uint16_t, const Section *>> compact_;
  std::map<uint16_t, int> listed_;
  bool lists_present_ = false;
};

Dictionary Dictionary::parse(std::string_view text, std::string file_name,
                             Diagnostics &diagnostics) {
  return Reader(std::move(file_name), diagnostics).read(text);
}

std::optional<std::string> read_file(const std::filesystem::path &path, Diagnostics &diagnostics) {
  const auto unreadable = [&](const std::string &what) {
    diagnostics.push_back({Diagnostic::error, path.string(), 0, what});
    return std::nullopt;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return unreadable("cannot be opened");
  // Read in pieces, so that neither a small file nor a pipe costs the bound's memory.
  std::string text;
  std::vector<char> piece(1 << 16);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes)
      return unreadable("larger than " + std::to_string(kMaxFileBytes) + " bytes: not read");
  }
  if (in.bad()) return unreadable("cannot be read");
  return text;
}

Dictionary Dictionary::load(const std::filesystem::path &path, Diagnostics &diagnostics) {
  const std::size_t before = diagnostics.size();
  const std::optional<std::string> text = read_file(path, diagnostics);
  if (!text) throw FileError(diagnostics.back().to_string(), diagnostics, true);
  Dictionary dictionary = parse(*text, path.string(), diagnostics);
  std::size_t errors = 0;
  const Diagnostic *first = nullptr;
  for (std::size_t k = before; k < diagnostics.size(); ++k) {
    if (diagnostics[k].severity != Diagnostic::error) continue;
    if (!first) first = &diagnostics[k];
    ++errors;
  }
  if (!first) return dictionary;
  const std::string more = errors > 1 ? " (and " + std::to_string(errors - 1) + " more)" : "";
  throw FileError(first->to_string() + more, diagnostics, false);
}

}  // namespace tarnix::od
