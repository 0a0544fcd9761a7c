// An error that is one of several small case structs. Each case has its own
// display() and a free debug() found by argument-dependent lookup; the whole
// shows the case it holds, so adding a case touches only the case list.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvanta::base {

template <class... Cases>
class OneOf {
 public:
  template <class C>
  requires(std::same_as<std::remove_cvref_t<C>, Cases> || ...) OneOf(C&& c)
      : value_(std::forward<C>(c)) {}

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

}  // namespace corvanta::base
