#include "runtime/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvanta::runtime {

asio::thread_pool& blocking_pool() {
  // File work and key generation only: a few threads are enough.
  static asio::thread_pool pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return pool;
}

namespace {

std::mutex g_jobs_mu;
std::condition_variable g_jobs_cv;
std::size_t g_jobs = 0;

}  // namespace

namespace detail {

void blocking_job_started() {
  std::lock_guard lock(g_jobs_mu);
  ++g_jobs;
}

void blocking_job_finished() {
  std::lock_guard lock(g_jobs_mu);
  if (--g_jobs == 0) g_jobs_cv.notify_all();
}

}  // namespace detail

bool wait_blocking_jobs_done(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_jobs_mu);
  return g_jobs_cv.wait_for(lock, timeout, [] { return g_jobs == 0; });
}

void shutdown_blocking_pool() {
  blocking_pool().stop();
  blocking_pool().join();
}

}  // namespace corvanta::runtime
