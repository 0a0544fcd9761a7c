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

// Runs `body()` on a strand of a four-thread io_context, on the executor the
// daemon's tasks use; fails the test when it has not finished within ten
// seconds.
template <class F>
void run_async(F body) {
  using namespace std::chrono_literals;
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(runtime::worker_executor(ctx)), body(),
                 [&](std::exception_ptr ep) {
                   failure = ep;
                   done = true;
                   guard.reset();
                   ctx.stop();
                 });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  ctx.stop();
  for (auto& t : threads) t.join();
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
