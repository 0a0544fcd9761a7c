#include "runtime/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace corvanta::runtime {
namespace detail {

// One pool and whether it was stopped, for every loop that shares it.
class SharedPool {
 public:
  explicit SharedPool(std::size_t threads) : pool_(threads) {}

  asio::thread_pool& threads() { return pool_; }

  void stop() {
    std::call_once(stopped_, [this] {
      pool_.stop();
      pool_.join();
      // The jobs never started go now, while every loop they would complete
      // into is whole.
      pool_.drop_queued();
    });
  }

 private:
  struct Pool : asio::thread_pool {
    using thread_pool::thread_pool;
    void drop_queued() { shutdown(); }
  };
  Pool pool_;
  std::once_flag stopped_;
};

}  // namespace detail

namespace {

std::size_t default_threads() {
  // File work and key generation only: a few threads are enough.
  return std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
}

// A loop stops its parts in the reverse order they were made: the strands
// made first are still there to take the completions of the last jobs.
// (The service every strand of the loop belongs to.)
void strands_first(asio::execution_context& ctx) {
  asio::use_service<asio::detail::strand_executor_service>(ctx);
}

}  // namespace

BlockingPool::BlockingPool(asio::execution_context& ctx) : BlockingPool(ctx, default_threads()) {}

BlockingPool::BlockingPool(asio::execution_context& ctx, std::size_t threads)
    : service(ctx), pool_(std::make_shared<detail::SharedPool>(threads)) {
  strands_first(ctx);
}

BlockingPool::BlockingPool(asio::execution_context& ctx, const BlockingPool& other)
    : service(ctx), pool_(other.pool_) {
  strands_first(ctx);
}

asio::thread_pool& BlockingPool::threads() {
  return pool_->threads();
}

void BlockingPool::stop() {
  pool_->stop();
}

BlockingPool& make_blocking_pool(asio::execution_context& ctx, std::size_t threads) {
  if (asio::has_service<BlockingPool>(ctx)) return asio::use_service<BlockingPool>(ctx);
  return asio::make_service<BlockingPool>(ctx, threads == 0 ? default_threads() : threads);
}

BlockingPool& share_blocking_pool(asio::execution_context& ctx, const BlockingPool& pool) {
  return asio::make_service<BlockingPool>(ctx, pool);
}

BlockingPool& blocking_pool(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
}

}  // namespace corvanta::runtime
