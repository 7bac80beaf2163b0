// JSON output, one object a line: string escaping and a small object builder.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix::tool {

/// A JSON string literal, quotes included. Control characters become \uXXXX; bytes that are not
/// valid UTF-8 are taken as Latin-1, so the output is always valid JSON.
std::string json_string(std::string_view text);

/// Builds {"key":value,...} in the order the members are added.
class JsonObject {
 public:
  JsonObject &add(std::string_view key, std::string_view text);
  JsonObject &add(std::string_view key, const char *text) {
    return add(key, std::string_view(text));
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonObject &add(std::string_view key, T number) {
    return add_integer(key, static_cast<int64_t>(number));
  }
  JsonObject &add(std::string_view key, double number);
  JsonObject &add_bool(std::string_view key, bool value);
  /// A value that is JSON already (a number, an array, an object).
  JsonObject &add_raw(std::string_view key, std::string_view json);
  /// Appends the members of another object after this one's.
  JsonObject &add_members(const JsonObject &other);
  std::string str() const { return text_ + "}"; }

 private:
  JsonObject &add_integer(std::string_view key, int64_t number);
  void key(std::string_view name);
  std::string text_ = "{";
};

}  // namespace tarnix::tool
