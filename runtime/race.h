// race(a, b[, c]): waits for the first of several operations to end, whether
// it returned or threw, cancels the others and waits for them to stop. An
// exception of the winner is thrown again; those of the losers are dropped.
// (Asio's `||` instead waits for the first *success*: a branch that throws
// would be held until the other one ends.)
#pragma once

#include <exception>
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

}  // namespace detail

template <class A, class B>
asio::awaitable<std::variant<RaceSlot<A>, RaceSlot<B>>> race(asio::awaitable<A> a,
                                                             asio::awaitable<B> b) {
  using R = std::variant<RaceSlot<A>, RaceSlot<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto sa = detail::as_slot(std::move(a));
  auto sb = detail::as_slot(std::move(b));
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(sa), asio::deferred),
                                              asio::co_spawn(ex, std::move(sb), asio::deferred));
  auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, e0, r0, e1, r1] = co_await std::move(wait);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return R(std::in_place_index<0>, std::move(r0));
  }
  if (e1) std::rethrow_exception(e1);
  co_return R(std::in_place_index<1>, std::move(r1));
}

template <class A, class B, class C>
asio::awaitable<std::variant<RaceSlot<A>, RaceSlot<B>, RaceSlot<C>>> race(asio::awaitable<A> a,
                                                                          asio::awaitable<B> b,
                                                                          asio::awaitable<C> c) {
  using R = std::variant<RaceSlot<A>, RaceSlot<B>, RaceSlot<C>>;
  auto ex = co_await asio::this_coro::executor;
  auto sa = detail::as_slot(std::move(a));
  auto sb = detail::as_slot(std::move(b));
  auto sc = detail::as_slot(std::move(c));
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(sa), asio::deferred),
                                              asio::co_spawn(ex, std::move(sb), asio::deferred),
                                              asio::co_spawn(ex, std::move(sc), asio::deferred));
  auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, e0, r0, e1, r1, e2, r2] = co_await std::move(wait);
  switch (order[0]) {
    case 0:
      if (e0) std::rethrow_exception(e0);
      co_return R(std::in_place_index<0>, std::move(r0));
    case 1:
      if (e1) std::rethrow_exception(e1);
      co_return R(std::in_place_index<1>, std::move(r1));
    default:
      if (e2) std::rethrow_exception(e2);
      co_return R(std::in_place_index<2>, std::move(r2));
  }
}

}  // namespace corvanta::runtime
