// Everything a component needs of the runtime, in one include.
#pragma once

#include "runtime/asio.h"
#include "runtime/blocking_pool.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation_token.h"
#include "runtime/channel.h"
#include "runtime/race.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"

namespace corvanta::runtime {

// Waits for `d`; cancellable like every wait of ours.
template <class Duration>
asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace corvanta::runtime
