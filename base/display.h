// Display and debug forms shared by every error and value type.
//
// A type shows its display text through `std::string display() const`; fmt then
// formats it with "{}". Its debug form is the free function `debug(const T&)`,
// found by argument-dependent lookup.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace corvanta::base {

template <class T>
concept HasDisplay = requires(const T& t) {
  { t.display() } -> std::convertible_to<std::string>;
};

template <class T, class V>
struct is_alternative : std::false_type {};
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};

// T is one of the variant's kinds: an error converts from exactly its own kinds.
template <class T, class V>
concept AlternativeOf = is_alternative<T, V>::value;

}  // namespace corvanta::base

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<corvanta::base::HasDisplay<T>>>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& value, Ctx& ctx) const {
    const std::string text = value.display();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
