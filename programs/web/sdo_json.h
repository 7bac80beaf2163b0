// SDO values as the web API carries them: the type an entry is read or written as (the
// gateway's type names, or the entry's own type from an EDS or DCF), JSON values turned into
// the bytes of a download, and the bytes of an upload into JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tarnix_od.hpp"

namespace tarnix::tool::web {

/// A request the server cannot act on as it stands: answered with HTTP 400 and the message.
class BadInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The entry a value of node `node` at index:subindex is taken as. `type` names one of the
/// gateway's data types (u8 ... u64, i8 ... i64, r32, r64, b, vs, os, us, t, td, d; also str and
/// hex as the command line names them) and is used even where the file describes the entry; an
/// empty `type` takes the file's entry. Throws BadInput for an unknown type name; nullopt when
/// no type is given and no file describes the entry.
std::optional<od::Entry> value_entry(std::string_view type, const od::Entry *file_entry,
                                     uint8_t node, uint16_t index, uint8_t subindex);

/// The bytes of a JSON value for an entry: a number, true or false, or a string read as the
/// entry's type reads text ("0x3E8", "$NODEID+0x180", "E8 03" for bytes). Throws BadInput for
/// another JSON kind and od::ValueError for a value that does not fit the type or its limits.
std::vector<uint8_t> encode_json(const od::Entry &entry, const nlohmann::ordered_json &value,
                                 uint8_t node);

/// The members an upload adds to its answer: "type" (the gateway's name), "value" (a number,
/// true or false, a string, or the bytes as hex digits, as entry_value_json gives every value;
/// an integer beyond 2^53 as its decimal text) and "text" (as a DCF writes it).
/// Throws od::ValueError when the bytes do not fit the type.
nlohmann::ordered_json decode_json(const od::Entry &entry, std::span<const uint8_t> bytes);

/// The type of bytes no file or request describes: u8, u16 or u32 by their count, vs for
/// visible text, os for any other.
od::DataType guessed_type(std::span<const uint8_t> bytes);

/// "E803": the bytes as uppercase hex digits.
std::string hex_digits(std::span<const uint8_t> bytes);

}  // namespace tarnix::tool::web
