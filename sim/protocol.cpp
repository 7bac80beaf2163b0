/*
 * Builds the module's outgoing lines as strings, without the CR that ends them on the wire. Most
 * builders put fixed-width hex fields after a literal prefix through put_hex, and those that carry
 * a frame finish in with_length, which adds a length digit and the bytes. Nothing is checked here,
 * so callers must pass values that fit their fields.
 */
#include "protocol.h"

namespace tarnix::sim::line {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

/// Data length digits count bytes up to 15; the module never sends more than 8.
std::string with_length(std::string head, Frame bytes) {
  put_hex(head, static_cast<uint32_t>(bytes.size()), 1);
  put_bytes(head, bytes);
  return head;
}

}  // namespace

void put_hex(std::string &out, uint32_t value, int width) {
  // Goes from the highest digit down: width 3 shifts by 8, 4 and 0, so 0x185 gives "185" and 0x5
  // gives "005".
  for (int shift = 4 * (width - 1); shift >= 0; shift -= 4)
    out.push_back(kDigits[(value >> shift) & 0xFu]);
}

void put_bytes(std::string &out, Frame bytes) {
  for (uint8_t b : bytes)
    put_hex(out, b, 2);
}

std::string ack() {
  return ">";
}

std::string state(uint8_t node, uint8_t state_and_toggle) {
  std::string s = ">M";
  put_hex(s, node, 2);
  put_hex(s, state_and_toggle, 2);
  return s;
}

std::string sdo_reply(uint8_t node, Frame frame) {
  std::string s = ">i";
  put_hex(s, node, 2);
  return with_length(std::move(s), frame);
}

std::string sdo_segment(uint8_t node, Frame frame) {
  std::string s = ">s";
  put_hex(s, node, 2);
  return with_length(std::move(s), frame);
}

std::string remote_pdo(uint16_t cob_id, Frame data) {
  std::string s = ">P";
  put_hex(s, cob_id, 3);
  return with_length(std::move(s), data);
}

std::string error(uint8_t number) {
  std::string s = "R";
  // Decimal, unlike the hex fields: 4 gives "04", and a hundreds digit would be lost.
  s.push_back(static_cast<char>('0' + number / 10 % 10));
  s.push_back(static_cast<char>('0' + number % 10));
  return s;
}

std::string pdo_event(uint16_t cob_id, Frame data) {
  std::string s = "<P";
  put_hex(s, cob_id, 3);
  return with_length(std::move(s), data);
}

std::string sdo_event(uint8_t node, Frame frame) {
  std::string s = "<i";
  put_hex(s, node, 2);
  return with_length(std::move(s), frame);
}

std::string module_event(uint8_t event, uint8_t node) {
  std::string s = "<R";
  put_hex(s, event, 2);
  s.push_back('_');
  put_hex(s, node, 2);
  return s;
}

std::string emergency(uint8_t node, uint16_t cob_id, Frame data) {
  std::string s = "<EM";
  put_hex(s, node, 2);
  put_hex(s, cob_id, 3);
  return with_length(std::move(s), data);
}

std::string list(uint8_t type, std::span<const uint8_t> digit_values) {
  std::string s = "^";
  put_hex(s, type, 1);
  put_hex(s, static_cast<uint32_t>(digit_values.size()), 4);
  // Values go out raw, not as text, so a 13 is the same byte as CR; only the length field tells
  // where the payload ends.
  for (uint8_t v : digit_values)
    s.push_back(static_cast<char>(v & 0xFu));
  return s;
}

}  // namespace tarnix::sim::line
