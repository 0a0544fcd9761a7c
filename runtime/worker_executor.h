// The event loop's executor as the daemon's tasks see it.
//
// Asio wakes a sleeping worker for every handler queued by another handler
// unless it is marked a continuation, and a strand hands itself back to the
// loop each time something was queued on it while it ran. So a message on its
// way from the local API to the link woke workers on other cores several
// times, one after another. This executor marks every hand-off as a
// continuation: one made on a worker runs on that worker once its current
// handler returns (never inline), and another worker is woken only when work
// is really waiting. Hand-offs from threads outside the loop (gRPC's, the
// blocking pool's) wake a worker as before. The price: a handler must never
// block waiting for work it handed off, which the runtime's rules forbid
// anyway. The runtime's loops (runtime/workers.h) each have one thread, which
// queues its own hand-offs privately in any case; the marking counts for a
// loop that several threads run.
#pragma once

#include <utility>

#include "runtime/asio.h"

namespace corvanta::runtime {

template <class Inner>
class BasicWorkerExecutor {
 public:
  explicit BasicWorkerExecutor(const Inner& inner)
      : inner_(asio::require(inner, asio::execution::relationship.continuation)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return asio::query(inner_, asio::execution::blocking);
  }
  asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) const noexcept {
    return asio::query(inner_, asio::execution::outstanding_work);
  }
  static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
    return asio::execution::relationship.continuation;
  }

  auto require(asio::execution::blocking_t::never_t p) const {
    return wrap(asio::require(inner_, p));
  }
  auto require(asio::execution::blocking_t::possibly_t p) const {
    return wrap(asio::require(inner_, p));
  }
  auto require(asio::execution::outstanding_work_t::tracked_t p) const {
    return wrap(asio::require(inner_, p));
  }
  auto require(asio::execution::outstanding_work_t::untracked_t p) const {
    return wrap(asio::require(inner_, p));
  }
  // Asked for by post(): every hand-off stays a continuation all the same.
  BasicWorkerExecutor require(asio::execution::relationship_t::fork_t) const { return *this; }
  BasicWorkerExecutor require(asio::execution::relationship_t::continuation_t) const {
    return *this;
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const BasicWorkerExecutor& a, const BasicWorkerExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }

 private:
  template <class Other>
  static BasicWorkerExecutor<Other> wrap(const Other& inner) {
    return BasicWorkerExecutor<Other>(inner);
  }

  Inner inner_;
};

using WorkerExecutor = BasicWorkerExecutor<asio::io_context::executor_type>;

// The executor the daemon's tasks run on.
inline asio::any_io_executor worker_executor(asio::io_context& ctx) {
  return asio::any_io_executor(WorkerExecutor(ctx.get_executor()));
}

}  // namespace corvanta::runtime
