// The data types, object types and access types: one table each.
#include <array>
#include <cstdio>

#include "od/ini.h"
#include "od/types.h"
#include "tarnix_od.hpp"

namespace tarnix::od {

namespace {

struct TypeRow {
  DataType type;
  std::string_view name;
  std::string_view gateway;  ///< the CiA 309-3 datatype name
  std::size_t size;          ///< bytes; 0 for strings and DOMAIN
  Kind kind;
};

constexpr auto kTypes = std::to_array<TypeRow>({
    {DataType::boolean, "BOOLEAN", "b", 1, Kind::boolean},
    {DataType::integer8, "INTEGER8", "i8", 1, Kind::signed_integer},
    {DataType::integer16, "INTEGER16", "i16", 2, Kind::signed_integer},
    {DataType::integer24, "INTEGER24", "i24", 3, Kind::signed_integer},
    {DataType::integer32, "INTEGER32", "i32", 4, Kind::signed_integer},
    {DataType::integer40, "INTEGER40", "i40", 5, Kind::signed_integer},
    {DataType::integer48, "INTEGER48", "i48", 6, Kind::signed_integer},
    {DataType::integer56, "INTEGER56", "i56", 7, Kind::signed_integer},
    {DataType::integer64, "INTEGER64", "i64", 8, Kind::signed_integer},
    {DataType::unsigned8, "UNSIGNED8", "u8", 1, Kind::unsigned_integer},
    {DataType::unsigned16, "UNSIGNED16", "u16", 2, Kind::unsigned_integer},
    {DataType::unsigned24, "UNSIGNED24", "u24", 3, Kind::unsigned_integer},
    {DataType::unsigned32, "UNSIGNED32", "u32", 4, Kind::unsigned_integer},
    {DataType::unsigned40, "UNSIGNED40", "u40", 5, Kind::unsigned_integer},
    {DataType::unsigned48, "UNSIGNED48", "u48", 6, Kind::unsigned_integer},
    {DataType::unsigned56, "UNSIGNED56", "u56", 7, Kind::unsigned_integer},
    {DataType::unsigned64, "UNSIGNED64", "u64", 8, Kind::unsigned_integer},
    {DataType::real32, "REAL32", "r32", 4, Kind::real},
    {DataType::real64, "REAL64", "r64", 8, Kind::real},
    {DataType::time_of_day, "TIME_OF_DAY", "t", 6, Kind::time},
    {DataType::time_difference, "TIME_DIFFERENCE", "td", 6, Kind::time},
    {DataType::visible_string, "VISIBLE_STRING", "vs", 0, Kind::visible},
    {DataType::octet_string, "OCTET_STRING", "os", 0, Kind::octets},
    {DataType::unicode_string, "UNICODE_STRING", "us", 0, Kind::unicode},
    {DataType::domain, "DOMAIN", "d", 0, Kind::octets},
});

const TypeRow *row_of(DataType type) {
  for (const TypeRow &row : kTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

struct ObjectTypeRow {
  ObjectType type;
  std::string_view name;
};

constexpr auto kObjectTypes = std::to_array<ObjectTypeRow>({
    {ObjectType::domain, "DOMAIN"},
    {ObjectType::deftype, "DEFTYPE"},
    {ObjectType::defstruct, "DEFSTRUCT"},
    {ObjectType::var, "VAR"},
    {ObjectType::array, "ARRAY"},
    {ObjectType::record, "RECORD"},
});

struct AccessRow {
  Access access;
  std::string_view name;
  bool readable, writable;
};

constexpr auto kAccesses = std::to_array<AccessRow>({
    {Access::ro, "ro", true, false},
    {Access::wo, "wo", false, true},
    {Access::rw, "rw", true, true},
    {Access::rwr, "rwr", true, true},
    {Access::rww, "rww", true, true},
    {Access::const_, "const", true, false},
});

const AccessRow &row_of(Access access) {
  for (const AccessRow &row : kAccesses) {
    if (row.access == access) return row;
  }
  return kAccesses.front();
}

}  // namespace

std::string type_name(DataType type) {
  if (const TypeRow *row = row_of(type)) return std::string(row->name);
  char number[8];
  std::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned>(type));
  return number;
}

std::optional<DataType> type_from_name(std::string_view name) {
  for (const TypeRow &row : kTypes) {
    if (equal_ignoring_case(row.name, name)) return row.type;
  }
  return std::nullopt;
}

bool is_basic(DataType type) {
  return row_of(type) != nullptr;
}

std::size_t type_size(DataType type) {
  const TypeRow *row = row_of(type);
  return row ? row->size : 0;
}

Kind kind_of(DataType type) {
  const TypeRow *row = row_of(type);
  return row ? row->kind : Kind::other;
}

bool is_signed(DataType type) {
  return kind_of(type) == Kind::signed_integer;
}

bool is_integer(DataType type) {
  return is_signed(type) || kind_of(type) == Kind::unsigned_integer;
}

bool is_float(DataType type) {
  return type == DataType::real32 || type == DataType::real64;
}

bool is_string(DataType type) {
  return type == DataType::visible_string || type == DataType::octet_string ||
         type == DataType::unicode_string;
}

std::string_view gateway_name(DataType type) {
  const TypeRow *row = row_of(type);
  return row ? row->gateway : std::string_view();
}

std::optional<DataType> type_from_gateway_name(std::string_view name) {
  for (const TypeRow &row : kTypes) {
    if (equal_ignoring_case(row.gateway, name)) return row.type;
  }
  return std::nullopt;
}

std::string_view object_type_name(ObjectType type) {
  for (const ObjectTypeRow &row : kObjectTypes) {
    if (row.type == type) return row.name;
  }
  return "?";
}

std::string_view access_name(Access access) {
  return row_of(access).name;
}

std::optional<Access> access_from_name(std::string_view name) {
  for (const AccessRow &row : kAccesses) {
    if (equal_ignoring_case(row.name, name)) return row.access;
  }
  return std::nullopt;
}

bool readable(Access access) {
  return row_of(access).readable;
}

bool writable(Access access) {
  return row_of(access).writable;
}

std::string Diagnostic::to_string() const {
  const std::string where = line > 0 ? file + ":" + std::to_string(line) : file;
  return where + (severity == error ? ": error: " : ": warning: ") + message;
}

bool has_errors(const Diagnostics &diagnostics) {
  for (const Diagnostic &diagnostic : diagnostics) {
    if (diagnostic.severity == Diagnostic::error) return true;
  }
  return false;
}

std::optional<std::string> key_value(const Keys &keys, std::string_view name) {
  for (const Key &key : keys) {
    if (equal_ignoring_case(key.name, name)) return key.value;
  }
  return std::nullopt;
}

}  // namespace tarnix::od
