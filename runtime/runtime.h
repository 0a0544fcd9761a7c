// Everything a component needs of the runtime, in one include.
#pragma once

#include "runtime/asio.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking_pool.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation_token.h"
#include "runtime/channel.h"
#include "runtime/race.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"

namespace corvanta::runtime {

// A wait that only cancellation ends: stands in for an event left out of a
// race, or for a service that runs until it is stopped.
inline asio::awaitable<void> until_cancelled() {
  CancellationToken never_cancelled;
  co_await never_cancelled.cancelled();
}

// Runs `op` until `token` is cancelled. A cancelled token drops `op` where it
// stands (its clean-up runs) and gives a default `T`: for a service's
// std::expected<void, E>, success.
template <class T>
asio::awaitable<T> run_until_cancelled(const CancellationToken& token, asio::awaitable<T> op) {
  auto stop = token.cancelled();
  auto first = co_await race(std::move(op), std::move(stop));
  if (first.index() == 1) co_return T{};
  co_return std::move(std::get<0>(first));
}

// Waits for `d`; cancellable like every wait of ours.
template <class Duration>
asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace corvanta::runtime
