// Numbers as CiA 306 files write them: decimal, 0x hex, a leading 0 for octal, an optional sign,
// and the $NODEID forms of identifiers that follow the node.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnix::od {

/// A number as written: its sign, its magnitude and whether it was decimal.
struct Number {
  bool negative = false;
  uint64_t magnitude = 0;
  bool decimal = true;
};

/// "1000", "0x3E8", "01750", "-5", "+5"; nullopt for anything else, or past 64 bits.
std::optional<Number> parse_number(std::string_view text);
/// An unsigned number in any of the forms, without a sign; nullopt otherwise.
std::optional<uint64_t> parse_unsigned(std::string_view text);

/// Text split at $NODEID (any case): `$NODEID+0x180`, `0x180+$NODEID` and `$NODEID` give the
/// number part ("0x180", "") and with_node_id; text without $NODEID stands as it is.
struct NodeIdForm {
  bool with_node_id = false;
  bool well_formed = true;  ///< false for "$NODEID-1", "$NODEID 5", "$NODEID+"
  std::string_view number;
};
NodeIdForm split_node_id(std::string_view text);

/// Text before a ';' comment that follows a value ("0x3ED ; prevent homing" gives "0x3ED");
/// the text as it is when it holds no ';' or nothing stands before it. `comment` (when not null)
/// gets what was dropped, empty when nothing.
std::string_view drop_comment(std::string_view text, std::string_view *comment);

/// Digits without the C suffix after them: U, L, UL, LU, LL, ULL, LLU in any case ("10U" gives
/// "10"); `suffix` (when not null) gets what was dropped, empty when nothing. Text that would be no
/// number without the suffix stands as it is.
std::string_view drop_c_suffix(std::string_view text, std::string_view *suffix);

}  // namespace tarnix::od
