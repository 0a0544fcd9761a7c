// The per-type part of the typed file store: how one value type is read from
// and written to text. Each stored type specialises StoreFormat<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvanta::daemon {

// The format reader's or writer's own error: its display text and debug form.
struct FormatError {
  std::string text;
  std::string debug_form;
  std::string display() const { return text; }
};
inline std::string debug(const FormatError& e) {
  return e.debug_form;
}

// template <> struct StoreFormat<MyType> {
//   static std::expected<MyType, FormatError> parse(std::string_view text);
//   static std::expected<std::string, FormatError> serialize(const MyType& value);
//   static MyType default_value();  // only for types loaded with a default
// };
template <class T>
struct StoreFormat;

}  // namespace corvanta::daemon
