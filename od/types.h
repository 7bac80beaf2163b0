// How each data type's values are handled, shared by the value code and the reader.
#pragma once

#include <string>
#include <string_view>

#include "tarnix_od.hpp"

namespace tarnix::od {

/// The value form of a data type; other for numbers that are no basic type.
enum class Kind {
  boolean,
  signed_integer,
  unsigned_integer,
  real,
  visible,
  octets,
  unicode,
  time,
  other
};

Kind kind_of(DataType type);

/// parse_value, and also what a form beyond the plain ones dropped or how it was read ("the C
/// suffix LL dropped", "365 days and 43200000 ms"), added to notes when notes is not null.
Value parse_value_noted(const Entry &entry, std::string_view text, uint8_t node_id,
                        std::string *notes);

}  // namespace tarnix::od
