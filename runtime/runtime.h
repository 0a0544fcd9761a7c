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
#include "runtime/workers.h"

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

// Runs `op` to its end even when the caller is cancelled meanwhile; the
// cancellation is honoured at the caller's next wait. For a sequence that,
// once started, must not stop halfway. A caller already cancelled does not
// start it. `op` runs as a coroutine of its own on the caller's executor, so
// it must not refer to the caller's locals.
template <class T>
asio::awaitable<T> run_to_end(asio::awaitable<T> op) {
  const auto ex = co_await asio::this_coro::executor;
  // Bound to a slot that nothing emits on: the caller's cancellation stops here.
  auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto whole = asio::co_spawn(ex, std::move(op), std::move(unbound));
  co_return co_await std::move(whole);
}

// Waits for `d`; cancellable like every wait of ours.
template <class Duration>
asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace corvanta::runtime
