#include "runtime/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace corvanta::runtime {

asio::thread_pool& blocking_pool() {
  // File work and key generation only: a few threads are enough.
  static asio::thread_pool pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return pool;
}

}  // namespace corvanta::runtime
