// An error that is one of several small case structs. Each case has its own
// display() and a free debug() found by argument-dependent lookup; the whole
// shows the case it holds, so adding a case touches only the case list.
//
// Most cases have one of three shapes, written once here: `Wraps` carries one
// inner error (or text) between a prefix and a suffix, `Detailed` a detail
// that only its debug form shows, `Bare` nothing.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/debug.h"
#include "base/display.h"

namespace corvanta::base {

template <class... Cases>
class OneOf {
 public:
  template <class C>
  requires(std::same_as<std::remove_cvref_t<C>, Cases> || ...) OneOf(C&& c)
      : value_(std::forward<C>(c)) {}

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value_);
  }
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&value_);
  }
  const std::variant<Cases...>& value() const { return value_; }

  std::string display() const {
    return std::visit([](const auto& c) -> std::string { return c.display(); }, value_);
  }
  friend std::string debug(const OneOf& e) {
    return std::visit([](const auto& c) -> std::string { return debug(c); }, e.value_);
  }

 private:
  std::variant<Cases...> value_;
};

// A text fixed at compile time: a case's name, prefix or display text.
template <std::size_t N>
struct Text {
  constexpr Text(const char (&s)[N]) { std::copy_n(s, N, chars); }  // NOLINT
  char chars[N];
};

// The case that carries one inner error, or a text: display `Prefix`, the
// inner display text and `Suffix`, debug `Name(inner debug form)`.
template <class E, Text Name, Text Prefix, Text Suffix = "">
struct Wraps {
  E error;

  std::string display() const {
    if constexpr (std::is_convertible_v<const E&, std::string_view>)
      return Prefix.chars + std::string(error) + Suffix.chars;
    else
      return Prefix.chars + error.display() + Suffix.chars;
  }
  friend std::string debug(const Wraps& e) { return debug_tuple(Name.chars, {debug(e.error)}); }
};

// The case whose detail stays out of the text shown to operators: display
// `Display`, debug `Name(detail debug form)`, `Name("detail")` for a text.
template <Text Name, Text Display, class D = std::string>
struct Detailed {
  D detail;

  std::string display() const { return Display.chars; }
  friend std::string debug(const Detailed& e) { return debug_tuple(Name.chars, {debug(e.detail)}); }
};

// The case that carries nothing: debug is its bare name.
template <Text Name, Text Display>
struct Bare {
  std::string display() const { return Display.chars; }
  friend std::string debug(const Bare&) { return Name.chars; }
};

}  // namespace corvanta::base
