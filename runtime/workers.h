// The daemon's multi-threaded runtime: one worker thread per processor, each
// running an event loop (an io_context) of its own.
//
// A task is placed on one worker and stays there with its strand, so its
// wake-ups never cross threads; a hand-off to a task on another worker is
// posted into that worker's loop. (One loop shared by every worker woke
// another worker whenever more handlers were queued: most of a telemetry
// stream's CPU went into futex wake-ups.) New tasks are spread over the
// workers in turn. One blocking pool serves every worker.
//
// Tear-down, when the Runtime goes: every loop is stopped and every worker
// joined; the blocking pool stops (its running jobs complete into loops still
// whole); then every loop drops the handlers it still holds, before any loop
// is destroyed, since a coroutine frame of one loop may own a socket, timer or
// strand of another.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/asio.h"

namespace corvanta::runtime {

// The stack of a worker thread: what the deepest work of a worker needs (the
// decoders at their depth limits, a TLS handshake), several times over.
std::size_t worker_stack_size();

namespace detail {

// The workers of one runtime, as each of its loops knows them.
struct Placement {
  std::vector<asio::any_io_executor> workers;
  std::atomic<std::size_t> turn{0};

  const asio::any_io_executor& next() {
    return workers[turn.fetch_add(1, std::memory_order_relaxed) % workers.size()];
  }
};

class PlacementService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PlacementService(asio::execution_context& ctx) : service(ctx) {}
  PlacementService(asio::execution_context& ctx, std::shared_ptr<Placement> p)
      : service(ctx), placement_(std::move(p)) {}

  // The next worker in turn; nothing for a loop that is no runtime's.
  std::optional<asio::any_io_executor> next() const {
    if (!placement_) return std::nullopt;
    return placement_->next();
  }

 private:
  void shutdown() override {}
  std::shared_ptr<Placement> placement_;
};

}  // namespace detail

class Runtime {
 public:
  // `workers` loops (0: one per processor) and one blocking pool of
  // `blocking_threads` threads (0: its default).
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 0);
  // Stops and joins the workers if that was not done, then tears down.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t workers() const { return loops_.size(); }
  // The executor the tasks placed on worker `i` run on.
  asio::any_io_executor executor(std::size_t i) const;
  // The next worker in turn, for a new task; thread-safe.
  asio::any_io_executor next_executor() const;

  // Starts a thread of worker_stack_size() for every worker.
  void start();
  // Stops every worker; thread-safe, also from a handler of the runtime.
  void stop();
  // Waits until every worker thread has ended.
  void join();

 private:
  class Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::shared_ptr<detail::Placement> placement_;
  std::vector<pthread_t> threads_;
};

// The executor of the next worker in turn of the runtime `ex` belongs to, for
// a new task; callable from any thread, also from outside the runtime (gRPC's
// threads). For a loop that is no runtime's, the executor under `ex` (its
// strand taken off).
asio::any_io_executor next_worker(const asio::any_io_executor& ex);

}  // namespace corvanta::runtime
