// The blocking pool: a separate thread pool for file I/O, key generation, DNS
// and D-Bus calls, so that no worker of the event loop blocks.
//
// It is reached through the executor of the coroutine that hands it a job:
// every loop of a runtime shares one (share_blocking_pool); a loop of its own
// makes one on first use (or sized beforehand with make_blocking_pool). It
// stops when the first loop sharing it is torn down (or earlier, by stop()),
// before that loop's strands: the jobs not yet started are dropped and the
// running ones are waited for, so that every job completes into loops still
// whole.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/asio.h"

namespace corvanta::runtime {

namespace detail {
class SharedPool;
}

class BlockingPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& ctx);
  BlockingPool(asio::execution_context& ctx, std::size_t threads);
  // The pool of `other`, for another loop of the same runtime.
  BlockingPool(asio::execution_context& ctx, const BlockingPool& other);

  asio::thread_pool& threads();

  // Drops the jobs not yet started and waits for the running ones; the first
  // call does it for every loop sharing the pool.
  void stop();

 private:
  void shutdown() override { stop(); }
  std::shared_ptr<detail::SharedPool> pool_;
};

// Makes the blocking pool of `ctx` with `threads` threads (default: between 2
// and 8, after the processors).
BlockingPool& make_blocking_pool(asio::execution_context& ctx, std::size_t threads = 0);

// Gives `ctx` the blocking pool `pool` of another loop.
BlockingPool& share_blocking_pool(asio::execution_context& ctx, const BlockingPool& pool);

// The blocking pool of the event loop `ex` runs on.
BlockingPool& blocking_pool(const asio::any_io_executor& ex);

namespace detail {

template <class R>
using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F>
auto invoke_to_slot(F& fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    fn();
    return std::monostate{};
  } else {
    return fn();
  }
}

template <class F>
asio::awaitable<Slot<std::invoke_result_t<F&>>> blocking_impl(F fn, bool cancellable) {
  using S = Slot<std::invoke_result_t<F&>>;
  using Done = std::move_only_function<void(std::exception_ptr, std::optional<S>)>;
  // Exactly one of the job's end and a cancellation completes the wait.
  struct State {
    std::mutex mu;
    Done done;
  };
  auto token = asio::use_awaitable;
  auto run = [fn = std::move(fn), cancellable](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Tracked: the caller's event loop keeps running while the job does.
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    auto state = std::make_shared<State>();
    state->done = [h = std::move(handler), ex](std::exception_ptr e,
                                               std::optional<S> value) mutable {
      asio::post(ex, [h = std::move(h), e, value = std::move(value)]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(e, std::move(value));
      });
    };
    auto complete = [state](std::exception_ptr e, std::optional<S> value) {
      Done done;
      {
        std::lock_guard lock(state->mu);
        done = std::move(state->done);
        state->done = nullptr;
      }
      if (done) done(e, std::move(value));
    };
    if (cancellable && slot.is_connected()) {
      slot.assign([complete](asio::cancellation_type) {
        complete(
            std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
            std::nullopt);
      });
    }
    auto& pool = blocking_pool(ex).threads();
    asio::post(pool, [fn = std::move(fn), complete]() mutable {
      try {
        complete(nullptr, std::optional<S>(invoke_to_slot(fn)));
      } catch (...) {
        complete(std::current_exception(), std::nullopt);
      }
    });
  };
  std::optional<S> result =
      co_await asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<S>)>(
          std::move(run), token);
  co_return std::move(*result);
}

}  // namespace detail

// Runs `fn` on the blocking pool; the caller resumes on its own executor.
// A cancelled wait ends at once (operation_aborted is thrown) while `fn` runs
// to its end on the pool and its result is dropped. Exceptions of `fn` are
// rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::blocking_impl(std::move(fn), true);
  } else {
    co_return co_await detail::blocking_impl(std::move(fn), true);
  }
}

// Like spawn_blocking, but the wait ignores cancellation: it always waits for
// `fn` to finish. For writes that, once started, must complete.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_to_end(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::blocking_impl(std::move(fn), false);
  } else {
    co_return co_await detail::blocking_impl(std::move(fn), false);
  }
}

}  // namespace corvanta::runtime
