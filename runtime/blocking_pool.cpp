#include "runtime/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace corvanta::runtime {
namespace {

std::size_t default_threads() {
  // File work and key generation only: a few threads are enough.
  return std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
}

}  // namespace

BlockingPool::BlockingPool(asio::execution_context& ctx) : BlockingPool(ctx, default_threads()) {}

BlockingPool::BlockingPool(asio::execution_context& ctx, std::size_t threads)
    : service(ctx), pool_(threads) {
  // A loop stops its parts in the reverse order they were made: the strands
  // made first are still there to take the completions of the last jobs.
  // (The service every strand of the loop belongs to.)
  asio::use_service<asio::detail::strand_executor_service>(ctx);
}

void BlockingPool::shutdown() {
  pool_.stop();
  pool_.join();
}

BlockingPool& make_blocking_pool(asio::execution_context& ctx, std::size_t threads) {
  if (asio::has_service<BlockingPool>(ctx)) return asio::use_service<BlockingPool>(ctx);
  return asio::make_service<BlockingPool>(ctx, threads == 0 ? default_threads() : threads);
}

BlockingPool& blocking_pool(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
}

}  // namespace corvanta::runtime
