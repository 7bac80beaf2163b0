/**
 * @file tarnix_od.hpp
 * Object dictionaries of CANopen devices, read from their EDS and DCF files (CiA 306).
 *
 * `Dictionary::parse` or `Dictionary::load` reads a file into entries: one per VAR and one per
 * sub-index of an ARRAY or RECORD, each with its names, data type, access, default, limits and,
 * in a DCF, its configured value. Each `Entry` turns values into the bytes an SDO transfer
 * carries and back, checked against its type and limits. `write_dcf` writes a DCF of a device.
 *
 * Problems in a file are `Diagnostic`s with file and line. A file loads whole: a warning says
 * how a form beyond the standard ones was read; an error says what was set aside, and only that
 * (a value, a key, a line, a section; an entry only when it has no usable data type), so a
 * dictionary never holds a misread value. `Dictionary::status()` tells a file that loaded from
 * one that loaded with something set aside and from one that is no device file. `load` throws
 * `FileError` only for a file that is no device file (it cannot be read, is larger than
 * kMaxFileBytes, holds NUL or control bytes other than tab, CR and LF, or has no object
 * sections). Values that do not fit throw `ValueError`, unknown or ambiguous names
 * `LookupError`; all three derive from `Error`.
 *
 * Threads: a `Dictionary` is not changed after it is read; any number of threads may read it.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#if defined(__GNUC__)
#define TARNIX_OD_CXX_API __attribute__((visibility("default")))
#else
#define TARNIX_OD_CXX_API
#endif

namespace tarnix::od {

/// The basic data types of CiA 301, by their numbers. Other numbers may occur in a file; they
/// have no value form (see type_name).
enum class DataType : uint16_t {
  boolean = 0x0001,
  integer8 = 0x0002,
  integer16 = 0x0003,
  integer32 = 0x0004,
  unsigned8 = 0x0005,
  unsigned16 = 0x0006,
  unsigned32 = 0x0007,
  real32 = 0x0008,
  visible_string = 0x0009,
  octet_string = 0x000A,
  unicode_string = 0x000B,
  time_of_day = 0x000C,
  time_difference = 0x000D,
  domain = 0x000F,
  integer24 = 0x0010,
  real64 = 0x0011,
  integer40 = 0x0012,
  integer48 = 0x0013,
  integer56 = 0x0014,
  integer64 = 0x0015,
  unsigned24 = 0x0016,
  unsigned40 = 0x0018,
  unsigned48 = 0x0019,
  unsigned56 = 0x001A,
  unsigned64 = 0x001B,
};

/// "UNSIGNED32"; "0x0040" for a number that is no basic type.
TARNIX_OD_CXX_API std::string type_name(DataType type);
/// The type named "UNSIGNED32" (any case), if any.
TARNIX_OD_CXX_API std::optional<DataType> type_from_name(std::string_view name);
/// True for the numbers listed in DataType.
TARNIX_OD_CXX_API bool is_basic(DataType type);
/// Bytes of a value: 1 for BOOLEAN, 6 for TIME_OF_DAY; 0 for strings, DOMAIN and others.
TARNIX_OD_CXX_API std::size_t type_size(DataType type);
TARNIX_OD_CXX_API bool is_signed(DataType type);   ///< INTEGER8 to INTEGER64
TARNIX_OD_CXX_API bool is_integer(DataType type);  ///< INTEGERn and UNSIGNEDn
TARNIX_OD_CXX_API bool is_float(DataType type);    ///< REAL32, REAL64
TARNIX_OD_CXX_API bool is_string(DataType type);   ///< VISIBLE_, OCTET_, UNICODE_STRING
/// The gateway's datatype name (CiA 309-3): "u32", "vs", "d"; empty for no basic type.
TARNIX_OD_CXX_API std::string_view gateway_name(DataType type);
/// The type of a gateway datatype name ("u32", any case), if any.
TARNIX_OD_CXX_API std::optional<DataType> type_from_gateway_name(std::string_view name);

/// ObjectType as CiA 306 numbers it.
enum class ObjectType : uint8_t {
  domain = 0x2,
  deftype = 0x5,
  defstruct = 0x6,
  var = 0x7,
  array = 0x8,
  record = 0x9,
};
/// "VAR", "ARRAY", ...
TARNIX_OD_CXX_API std::string_view object_type_name(ObjectType type);

/// AccessType: rwr is read-write and mapped into transmit PDOs, rww into receive PDOs.
enum class Access : uint8_t { ro, wo, rw, rwr, rww, const_ };
/// "ro", "wo", "rw", "rwr", "rww", "const".
TARNIX_OD_CXX_API std::string_view access_name(Access access);
/// The access named (any case), if any.
TARNIX_OD_CXX_API std::optional<Access> access_from_name(std::string_view name);
TARNIX_OD_CXX_API bool readable(Access access);  ///< all but wo
TARNIX_OD_CXX_API bool writable(Access access);  ///< wo, rw, rwr, rww

/// A value: bool for BOOLEAN, int64_t for INTEGERn, uint64_t for UNSIGNEDn and the two time
/// types (their 48 bits), double for REALn, std::string for VISIBLE_STRING and (as UTF-8)
/// UNICODE_STRING, bytes for OCTET_STRING, DOMAIN and types that are no basic type.
using Value = std::variant<bool, int64_t, uint64_t, double, std::string, std::vector<uint8_t>>;

/// Base of every exception of this library.
class TARNIX_OD_CXX_API Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
/// A value that does not fit its entry's type, size or limits, or text that is no value of it.
class TARNIX_OD_CXX_API ValueError : public Error {
 public:
  using Error::Error;
};
/// A name or index that names no entry, or more than one.
class TARNIX_OD_CXX_API LookupError : public Error {
 public:
  using Error::Error;
};

/// One problem found in a file. line is 1 for the first line, 0 for the file as a whole.
/// A warning: the file was read on, nothing lost (a form read as it unambiguously means, said
/// how; a list that disagrees with the sections). An error: something was set aside that the
/// file's author must fix (the message says what), or the file is no device file.
struct Diagnostic {
  enum Severity { warning, error };
  Severity severity;
  std::string file;
  int line;
  std::string message;
  /// "file:line: error: message" ("file: error: message" for line 0).
  TARNIX_OD_CXX_API std::string to_string() const;
  bool operator==(const Diagnostic &) const = default;
};
using Diagnostics = std::vector<Diagnostic>;
/// True when any diagnostic is an error: something was set aside, or the file was refused.
TARNIX_OD_CXX_API bool has_errors(const Diagnostics &diagnostics);

/// How a file was read.
enum class LoadStatus : uint8_t {
  loaded,            ///< every entry and value read; warnings, if any, say how forms were read
  values_set_aside,  ///< loaded; the errors say which values, keys or sections were set aside
  not_a_device_file  ///< refused: no device file (see FileError); the dictionary is empty
};

/// A file that is no device file, with its diagnostics (errors and warnings).
class TARNIX_OD_CXX_API FileError : public Error {
 public:
  FileError(const std::string &message, Diagnostics diagnostics, bool unreadable)
      : Error(message), diagnostics_(std::move(diagnostics)), unreadable_(unreadable) {}
  const Diagnostics &diagnostics() const { return diagnostics_; }
  /// True when the file could not be opened or read, or is larger than kMaxFileBytes; false
  /// when it was read and is no device file (NUL or control bytes, no object sections).
  bool unreadable() const { return unreadable_; }

 private:
  Diagnostics diagnostics_;
  bool unreadable_;
};

/// One key of a section, as written, with its line.
struct Key {
  std::string name;
  std::string value;
  int line;
  bool operator==(const Key &) const = default;
};
using Keys = std::vector<Key>;
/// The value of the first key of that name (any case), if any.
TARNIX_OD_CXX_API std::optional<std::string> key_value(const Keys &keys, std::string_view name);

/// A VAR, or one sub-index of an ARRAY, RECORD or DEFSTRUCT.
struct TARNIX_OD_CXX_API Entry {
  uint16_t index = 0;
  uint8_t subindex = 0;
  std::string object_name;  ///< the object's ParameterName
  std::string name;         ///< the entry's ParameterName; for a VAR the object's
  ObjectType object_type = ObjectType::var;
  DataType type = DataType::unsigned8;
  Access access = Access::ro;
  bool pdo_mapping = false;
  uint32_t obj_flags = 0;
  std::optional<std::string> default_value, low_limit, high_limit;  ///< as written
  std::optional<std::string> parameter_value, denotation;           ///< a DCF's, as written
  int line = 0;  ///< where the entry's section (or its object's, when compact) begins

  /// The default for a node: `$NODEID` forms add the node ID. Throws ValueError when there is
  /// no default, or when it follows the node ID and node_id is 0 (no node given).
  Value default_for(uint8_t node_id) const;
  /// The limits as values of the entry's type, for a node (`$NODEID` forms as for the default);
  /// none when the file gives none. Throws ValueError as default_for does.
  std::optional<Value> low_limit_for(uint8_t node_id) const;
  std::optional<Value> high_limit_for(uint8_t node_id) const;
  /// The bytes of a value, least significant first; checks its kind, the type's range and the
  /// limits. Throws ValueError naming the entry, the value and the range.
  std::vector<uint8_t> encode(const Value &value) const;
  /// The value of bytes; fixed-size types need exactly their size. Throws ValueError.
  Value decode(std::span<const uint8_t> bytes) const;
  /// "Identity object.Vendor-ID (0x1018:01, UNSIGNED32)".
  std::string describe() const;
  bool operator==(const Entry &) const = default;
};

/// Text to a value of an entry's type: decimal, 0x hex, a leading 0 for octal, a sign for
/// signed types (hex and octal also as the type's bit pattern: 0xFF is -1 for INTEGER8), a C
/// suffix after the digits (10U, 0x1234LL), `$NODEID`, `$NODEID+0x180` or `0x180+$NODEID` for
/// integers (node_id 0: no node given, and a $NODEID form throws, unresolved); REALs as decimals
/// (a C suffix f allowed) or as their IEEE bit pattern, 0x with exactly 8 (REAL32) or 16
/// (REAL64) hex digits; the time types as one 48-bit number or as days and milliseconds
/// ("365 43200000"); a ';' comment after a number dropped; strings as they stand; bytes as
/// pairs of hex digits, blanks between pairs allowed. Checks the type's range (not the limits).
/// Throws ValueError.
TARNIX_OD_CXX_API Value parse_value(const Entry &entry, std::string_view text, uint8_t node_id);
/// A value as a person or a DCF reads it: unsigned as 0x with two digits a byte, signed as
/// decimal, BOOLEAN 0 or 1, bytes as hex pairs without blanks. Throws ValueError for a value of
/// another kind.
TARNIX_OD_CXX_API std::string format_value(const Entry &entry, const Value &value);

/// An object: a VAR, ARRAY, RECORD, DOMAIN, DEFTYPE or DEFSTRUCT, with its entries.
struct Object {
  uint16_t index = 0;
  std::string name;
  ObjectType object_type = ObjectType::var;
  uint32_t obj_flags = 0;
  int line = 0;
  std::size_t first_entry = 0;  ///< position of its first entry in Dictionary::entries()
  std::size_t entry_count = 0;
  bool operator==(const Object &) const = default;
};

/// [FileInfo]; every key is kept in keys.
struct FileInfo {
  std::string file_name, file_version, file_revision, eds_version, description, created_by;
  Keys keys;
};

/// [DeviceInfo]; every key is kept in keys.
struct DeviceInfo {
  std::string vendor_name, product_name, order_code;
  std::optional<uint32_t> vendor_number, product_number, revision_number;
  std::vector<unsigned> baud_rates;  ///< kbit/s of each BaudRate_n=1, in rising order
  Keys keys;
};

/// [DeviceComissioning] of a DCF (the file format's own spelling).
struct Commissioning {
  std::optional<uint8_t> node_id;  ///< 1 to 127
  std::string node_name;
  std::optional<uint16_t> baudrate;  ///< kbit/s
  std::optional<uint32_t> net_number;
  std::string network_name;
  std::optional<bool> canopen_manager;
  std::optional<uint32_t> lss_serial_number;
};

/// The largest file read, and the most entries a dictionary holds.
inline constexpr std::size_t kMaxFileBytes = 16u << 20;
inline constexpr std::size_t kMaxEntries = 100000;

/// The object dictionary of one device, as its EDS or DCF describes it.
class TARNIX_OD_CXX_API Dictionary {
 public:
  /// Reads file text; file_name goes into the diagnostics. Never throws for what the text holds:
  /// problems are added to diagnostics, and status() says how the file was read.
  static Dictionary parse(std::string_view text, std::string file_name, Diagnostics &diagnostics);
  /// Reads a file. Throws FileError only when it is no device file (status not_a_device_file,
  /// or it cannot be read, or is larger than kMaxFileBytes); a file with something set aside
  /// loads, with status values_set_aside. diagnostics receives every problem either way.
  static Dictionary load(const std::filesystem::path &path, Diagnostics &diagnostics);

  /// loaded, values_set_aside (errors among the diagnostics), or not_a_device_file.
  LoadStatus status() const { return status_; }

  /// Every entry, in index and sub-index order.
  const std::vector<Entry> &entries() const { return entries_; }
  /// Every object, in index order.
  const std::vector<Object> &objects() const { return objects_; }
  std::span<const Entry> entries_of(const Object &object) const;
  /// The entry at index:subindex; nullptr when there is none.
  const Entry *find(uint16_t index, uint8_t subindex) const;
  const Object *find_object(uint16_t index) const;
  /// Every entry a name fits: a VAR's or a sub-entry's own name, or "Object.Entry"
  /// ("Identity object.Vendor-ID"); any case, blanks at the ends and around dots ignored.
  std::vector<const Entry *> find_all(std::string_view name) const;
  /// The one entry a name fits; throws LookupError naming the closest names when none does, and
  /// the candidates when more than one does.
  const Entry &at(std::string_view name) const;
  const Entry &operator[](std::string_view name) const { return at(name); }

  const FileInfo &file_info() const { return file_info_; }
  const DeviceInfo &device_info() const { return device_info_; }
  /// [DummyUsage] and any section this reader does not interpret, in file order.
  const std::vector<std::pair<std::string, Keys>> &other_sections() const { return other_; }
  const Commissioning &commissioning() const { return commissioning_; }
  /// True when the file has [DeviceComissioning] or any ParameterValue.
  bool is_dcf() const { return is_dcf_; }
  const std::string &file_name() const { return file_name_; }

 private:
  friend class Reader;
  /// Fills by_name_ once the entries are read.
  void index_names();

  std::string file_name_;
  std::vector<Entry> entries_;
  std::vector<Object> objects_;
  FileInfo file_info_;
  DeviceInfo device_info_;
  std::vector<std::pair<std::string, Keys>> other_;
  Commissioning commissioning_;
  bool is_dcf_ = false;
  LoadStatus status_ = LoadStatus::loaded;
  std::multimap<std::string, std::size_t> by_name_;  ///< normalized names to entry positions
};

/// Values by index and sub-index.
using Values = std::map<std::pair<uint16_t, uint8_t>, Value>;

/// A DCF of a device: the dictionary's sections with ParameterValue for each entry in values
/// (and for the entries that already had one), and [DeviceComissioning]. Compact arrays are
/// written with a section for each sub-index. Throws LookupError for a value of an entry that
/// does not exist and ValueError for a value that does not fit or cannot be written on a line.
TARNIX_OD_CXX_API std::string write_dcf(const Dictionary &dictionary, const Values &values,
                                        const Commissioning &commissioning);

}  // namespace tarnix::od
