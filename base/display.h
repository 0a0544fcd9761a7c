// Display and debug forms shared by every error and value type.
//
// A type shows its display text through `std::string display() const`; fmt then
// formats it with "{}". Its debug form is the free function `debug(const T&)`,
// found by argument-dependent lookup.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvanta::base {

template <class T>
concept HasDisplay = requires(const T& t) {
  { t.display() } -> std::convertible_to<std::string>;
};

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
