/*
 * Writes JSON text directly, without a document tree. JsonObject grows one string that starts with
 * "{" and stays open, each add going through key() for the comma and the escaped name; str()
 * supplies the closing brace on a copy, so members can still be added afterwards. json_string
 * escapes names and text values, using utf8_length to tell real UTF-8 from stray bytes.
 */
#include "json.h"

#include <cstdio>

namespace tarnix::tool {
namespace {

/// Length of the valid UTF-8 sequence that starts at text[at], or 0 when it is not one.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  uint32_t code = 0;
  // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms, so the overlong
  // test below needs just lengths 3 and 4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0u) != 0x80u) return 0;
    // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (byte(at + k) & 0x3Fu);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

void append_escape(std::string &out, uint32_t code) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04X", code);
  out += escape;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_escape(out, c);
    } else if (c >= 0x80) {
      const std::size_t length = utf8_length(text, k);
      if (length == 0) {
        append_escape(out, c);
        ++k;
      } else {
        out.append(text.substr(k, length));
        k += length;
      }
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++k;
  }
  return out + "\"";
}

void JsonObject::key(std::string_view name) {
  // A size of 1 means only the opening brace is there, so the first member gets no comma.
  if (text_.size() > 1) text_ += ',';
  text_ += json_string(name);
  text_ += ':';
}

JsonObject &JsonObject::add(std::string_view name, std::string_view text) {
  key(name);
  text_ += json_string(text);
  return *this;
}

JsonObject &JsonObject::add_integer(std::string_view name, int64_t number) {
  key(name);
  text_ += std::to_string(number);
  return *this;
}

JsonObject &JsonObject::add(std::string_view name, double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", number);
  key(name);
  text_ += text;
  return *this;
}

JsonObject &JsonObject::add_bool(std::string_view name, bool value) {
  key(name);
  text_ += value ? "true" : "false";
  return *this;
}

JsonObject &JsonObject::add_raw(std::string_view name, std::string_view json) {
  key(name);
  text_ += json;
  return *this;
}

JsonObject &JsonObject::add_members(const JsonObject &other) {
  if (other.text_.size() <= 1) return *this;
  if (text_.size() > 1) text_ += ',';
  // Copies from position 1 to skip the other's opening brace; its text has no closing one.
  text_.append(other.text_, 1);
  return *this;
}

}  // namespace tarnix::tool
