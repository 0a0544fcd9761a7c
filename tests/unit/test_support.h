// Shared helpers of the unit tests: running coroutines to their end on a
// private event loop, and small file utilities.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/asio.h"
#include "runtime/blocking_pool.h"
#include "runtime/worker_executor.h"
#include "runtime/workers.h"

namespace corvanta::test {

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond) \
  do {                       \
    EXPECT_TRUE(cond);       \
    if (!(cond)) co_return;  \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

// Runs `op` to its end on a fresh io_context; the guard keeps the context
// alive while the operation waits on the blocking pool. Bounded by a minute.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) {
        failure = e;
        guard.reset();
      });
  io.run_for(std::chrono::minutes(1));
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("operation did not finish within a minute");
  return std::move(*out);
}

// Runs `fn` on the thread of a runtime's worker, whose stack is far smaller
// than a main thread's (runtime::worker_stack_size()).
template <class F>
auto on_a_worker(F fn) {
  runtime::Runtime rt(1);
  rt.start();
  return asio::post(rt.executor(0), asio::use_future(std::move(fn))).get();
}

// Runs `body()` on a strand of a four-worker runtime, as the daemon runs its
// tasks; fails the test when it has not finished within ten seconds.
template <class F>
void run_async(F body) {
  using namespace std::chrono_literals;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  {
    runtime::Runtime rt(4);
    asio::co_spawn(asio::make_strand(rt.next_executor()), body(), [&](std::exception_ptr ep) {
      failure = ep;
      done = true;
      rt.stop();
    });
    rt.start();
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
    rt.stop();
    rt.join();
  }
  ASSERT_TRUE(done) << "async body did not finish";
  if (failure) std::rethrow_exception(failure);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace corvanta::test
