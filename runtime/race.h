// race(a, b, ...): waits for the first of several operations to end, whether
// it returned or threw, cancels the others and waits for them to stop. An
// exception of the winner is thrown again; those of the losers are dropped.
// (Asio's `||` instead waits for the first *success*: a branch that throws
// would be held until the other one ends.)
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/parallel_group.hpp>

#include "runtime/asio.h"

namespace corvanta::runtime {

template <class T>
using RaceSlot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class T>
asio::awaitable<RaceSlot<T>> as_slot(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

// The winner's result (or its exception), from the parallel group's result
// tuple (order, e0, r0, e1, r1, ...).
template <class R, class Results, std::size_t... I>
R take_winner(Results& results, std::index_sequence<I...>) {
  const std::size_t winner = std::get<0>(results)[0];
  std::optional<R> out;
  auto take = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (winner != N) return;
    if (auto& e = std::get<1 + 2 * N>(results)) std::rethrow_exception(e);
    out.emplace(std::in_place_index<N>, std::move(std::get<2 + 2 * N>(results)));
  };
  (take(std::integral_constant<std::size_t, I>{}), ...);
  return std::move(*out);
}

}  // namespace detail

template <class... Ts>
requires(sizeof...(Ts) >=
         2) asio::awaitable<std::variant<RaceSlot<Ts>...>> race(asio::awaitable<Ts>... ops) {
  using R = std::variant<RaceSlot<Ts>...>;
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::as_slot(std::move(ops)), asio::deferred)...);
  auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto results = co_await std::move(wait);
  co_return detail::take_winner<R>(results, std::index_sequence_for<Ts...>{});
}

}  // namespace corvanta::runtime
