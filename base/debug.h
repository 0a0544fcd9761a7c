// The debug form: the structural text of a value, used in DEBUG lines, in
// error texts that carry a value and on the "Error: " line of the process.
//
//   record   Name { a: 1, b: "x" }      (bare `Name` without members)
//   variant  Name or Name(payload)
//   text     "..." with \" \\ \n \r \t \0 and \u{..} escapes
//   optional None or Some(..)
//   list     [a, b]      map {k: v}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvanta::base {

// Double-quoted text with the escapes of the debug form. Invalid UTF-8 bytes
// are shown as \x and two hexadecimal digits.
std::string debug_quote(std::string_view text);

// Appends `text` with the debug form's escapes for control characters (C0,
// DEL, C1) and invalid bytes, without quotes: `"` and `\` stay. With
// `keep_layout`, line feeds and tabs stay too.
void append_escaped_controls(std::string& out, std::string_view text, bool keep_layout = false);

// Builders for the record and tuple-variant shapes.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);
  DebugStruct& field(std::string_view name, std::string_view debug_value);
  std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
};

// `Name(a, b)`.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> items);

// Bracketed list of already formatted items.
std::string debug_list(const std::vector<std::string>& items);

// Debug forms of the common building blocks.
inline std::string debug(std::string_view s) {
  return debug_quote(s);
}
inline std::string debug(const std::string& s) {
  return debug_quote(s);
}
inline std::string debug(const char* s) {
  return debug_quote(s);
}
inline std::string debug(bool b) {
  return b ? "true" : "false";
}
std::string debug(std::int64_t v);
std::string debug(std::uint64_t v);
inline std::string debug(int v) {
  return debug(static_cast<std::int64_t>(v));
}
inline std::string debug(unsigned v) {
  return debug(static_cast<std::uint64_t>(v));
}
inline std::string debug(std::uint16_t v) {
  return debug(static_cast<std::uint64_t>(v));
}
inline std::string debug(std::uint8_t v) {
  return debug(static_cast<std::uint64_t>(v));
}
inline std::string debug(long long v) {
  return debug(static_cast<std::int64_t>(v));
}
inline std::string debug(unsigned long long v) {
  return debug(static_cast<std::uint64_t>(v));
}
std::string debug(double v);

// Byte strings show as a bracketed list of decimal numbers.
std::string debug_bytes(std::string_view bytes);
inline std::string debug(const std::vector<std::uint8_t>& bytes) {
  return debug_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// JSON values: null, true, 1, 1.5, "s", [..], {"k": v} (objects by member name).
std::string debug(const nlohmann::json& value);

template <class T>
std::string debug(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug(*v) + ")";
}

template <class T>
std::string debug(const std::vector<T>& v) {
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& x : v) items.push_back(debug(x));
  return debug_list(items);
}

template <class K, class V, class C>
std::string debug(const std::map<K, V, C>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += debug(k);
    out += ": ";
    out += debug(v);
  }
  out += "}";
  return out;
}

}  // namespace corvanta::base
