// The DCF writer: a dictionary's sections again, with the values one node is configured with.
#include <cstdio>

#include "tarnix_od.hpp"

namespace tarnix::od {

namespace {

// read_sections takes this pair as one line end, so line numbers stay right when a written file is
// read again.
constexpr std::string_view kEnd = "\r\n";

// `digits` is a minimum width and cuts nothing off: hex(0x7, 4) gives 0x0007, and hex(0x12, 1)
// gives 0x12.
std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Appends only, so the calls' order is the file's order, and a key belongs to the section opened
// last before it.
class Writer {
 public:
  void section(std::string_view name) {
    // A blank line parts the sections; the first one gets none before it.
    if (!text_.empty()) text_ += kEnd;
    text_ += "[";
    text_ += name;
    text_ += "]";
    text_ += kEnd;
  }

  void key(std::string_view name, std::string_view value) {
    text_ += name;
    text_ += "=";
    text_ += value;
    text_ += kEnd;
  }

  void keys(const Keys &keys) {
    for (const Key &k : keys)
      key(k.name, k.value);
  }

  // Moves the text out, so it is the last call on a writer.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

/// Text that a line holds and gives back as it is: no line end, no blanks at its ends.
void check_line_text(const Entry &entry, const std::string &text) {
  // read_sections ends a line at a lone CR or LF as well as at the pair, and trims spaces and
  // tabs, so such a value would read back changed.
  if (text.find_first_of("\r\n") != std::string::npos)
    throw ValueError(entry.describe() + ": a line end in a value cannot be written to a file");
  if (!text.empty() &&
      (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t'))
    throw ValueError(entry.describe() + ": blanks at the ends of a value would be lost in a file");
}

/// An entry's keys; a single-value object keeps its own ObjectType (DOMAIN, DEFTYPE), a
/// sub-index is a VAR.
void write_entry(Writer &out, const Entry &entry, ObjectType object_type,
                 const std::optional<std::string> &value) {
  out.key("ParameterName", entry.name);
  out.key("ObjectType", hex(static_cast<unsigned>(object_type), 1));
  out.key("DataType", hex(static_cast<unsigned>(entry.type), 4));
  out.key("AccessType", access_name(entry.access));
  // Absent optional values get no key at all; an empty key would read back as a value that is
  // present and empty.
  if (entry.default_value) out.key("DefaultValue", *entry.default_value);
  if (entry.low_limit) out.key("LowLimit", *entry.low_limit);
  if (entry.high_limit) out.key("HighLimit", *entry.high_limit);
  out.key("PDOMapping", entry.pdo_mapping ? "1" : "0");
  if (entry.obj_flags != 0) out.key("ObjFlags", hex(entry.obj_flags, 1));
  if (value) out.key("ParameterValue", *value);
  if (entry.denotation) out.key("DenotationValue", *entry.denotation);
}

/// The list CiA 301 puts an object in: 0x1000, 0x1001 and 0x1018 are mandatory, 0x2000 to
/// 0x5FFF the manufacturer's, the rest optional.
int list_of(uint16_t index) {
  // The result is the position in kLists: 0x1018 gives 0, 0x1008 and 0x6040 give 1, 0x2000 gives
  // 2.
  if (index == 0x1000 || index == 0x1001 || index == 0x1018) return 0;
  return index >= 0x2000 && index <= 0x5FFF ? 2 : 1;
}

// These objects are written as one section holding their only entry; the others get a header
// section and one section per sub-index.
bool is_single(const Object &object) {
  return object.object_type == ObjectType::var || object.object_type == ObjectType::domain ||
         object.object_type == ObjectType::deftype;
}

void write_commissioning(Writer &out, const Commissioning &c) {
  // The single m is the spelling of the CiA 306 file format, so readers look for it as it stands.
  out.section("DeviceComissioning");
  if (c.node_id) out.key("NodeID", std::to_string(*c.node_id));
  out.key("NodeName", c.node_name);
  if (c.baudrate) out.key("Baudrate", std::to_string(*c.baudrate));
  if (c.net_number) out.key("NetNumber", std::to_string(*c.net_number));
  out.key("NetworkName", c.network_name);
  if (c.canopen_manager) out.key("CANopenManager", *c.canopen_manager ? "1" : "0");
  if (c.lss_serial_number) out.key("LSS_SerialNumber", std::to_string(*c.lss_serial_number));
}

}  // namespace

std::string write_dcf(const Dictionary &dictionary, const Values &values,
                      const Commissioning &commissioning) {
  // All given values are checked and turned to text before any output is built. A value for an
  // entry that does not exist throws LookupError.
  std::map<std::pair<uint16_t, uint8_t>, std::string> texts;
  for (const auto &[where, value] : values) {
    const Entry *entry = dictionary.find(where.first, where.second);
    if (!entry) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%04X:%02X", where.first, where.second);
      throw LookupError(std::string(text) + " is no entry of " + dictionary.file_name());
    }
    // The bytes are dropped: the call is there for what it throws when the entry cannot encode the
    // value.
    entry->encode(value);
    texts[where] = format_value(*entry, value);
  }
  Writer out;
  out.section("FileInfo");
  out.keys(dictionary.file_info().keys);
  out.section("DeviceInfo");
  out.keys(dictionary.device_info().keys);
  // Written from the argument; the dictionary's own commissioning is not used here.
  write_commissioning(out, commissioning);
  for (const auto &[name, keys] : dictionary.other_sections()) {
    out.section(name);
    out.keys(keys);
  }
  static constexpr std::string_view kLists[] = {"MandatoryObjects", "OptionalObjects",
                                                "ManufacturerObjects"};
  // Each pass picks one list's objects and keeps their order in the dictionary, so the object
  // sections follow the list that names them.
  for (int list = 0; list < 3; ++list) {
    std::vector<const Object *> objects;
    for (const Object &object : dictionary.objects()) {
      // A single-value object whose entry was left out for its errors has nothing to write.
      if (is_single(object) && object.entry_count != 1) continue;
      if (list_of(object.index) == list) objects.push_back(&object);
    }
    out.section(kLists[list]);
    // Counted after the filter, so the number agrees with the keys 1 to n below.
    out.key("SupportedObjects", std::to_string(objects.size()));
    for (std::size_t k = 0; k < objects.size(); ++k)
      out.key(std::to_string(k + 1), hex(objects[k]->index, 4));
    for (const Object *object : objects) {
      // Section names carry no 0x: index 0x1018 gives [1018], and its sub-index 1 gives
      // [1018sub1].
      const std::string index = hex(object->index, 4).substr(2);
      out.section(index);
      const std::span<const Entry> entries = dictionary.entries_of(*object);
      const auto value_of = [&](const Entry &entry) -> std::optional<std::string> {
        // A given value goes before the one the dictionary holds; with neither, ParameterValue is
        // left out.
        const auto given = texts.find({entry.index, entry.subindex});
        const std::optional<std::string> text =
            given != texts.end() ? std::optional(given->second) : entry.parameter_value;
        if (text) check_line_text(entry, *text);
        return text;
      };
      // entries[0] relies on the filter above, which lets a single-value object through only with
      // an entry_count of 1.
      if (is_single(*object)) {
        write_entry(out, entries[0], object->object_type, value_of(entries[0]));
        continue;
      }
      out.key("ParameterName", object->name);
      out.key("ObjectType", hex(static_cast<unsigned>(object->object_type), 1));
      out.key("SubNumber", std::to_string(entries.size()));
      if (object->obj_flags != 0) out.key("ObjFlags", hex(object->obj_flags, 1));
      for (const Entry &entry : entries) {
        char sub[8];
        // Hexadecimal without padding: sub-index 10 gives subA and 255 gives subFF, which fits the
        // buffer with its NUL.
        std::snprintf(sub, sizeof sub, "sub%X", entry.subindex);
        out.section(index + sub);
        write_entry(out, entry, ObjectType::var, value_of(entry));
      }
    }
  }
  return out.take();
}

}  // namespace tarnix::od
