// How each data type's values are handled, shared by the value code and the reader.
#pragma once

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

}  // namespace tarnix::od
