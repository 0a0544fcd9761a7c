// A lock that waits without blocking a thread, for state held across
// suspensions (an event loop being polled, a stream being written). The wait
// for it is cancellable like every wait of ours.
//
//   co_await mutex.lock();
//   AsyncMutex::Unlock unlock{mutex};  // a named local, not part of the co_await
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/wait_list.h"

namespace corvanta::runtime {

class AsyncMutex {
 public:
  // Takes a free lock at once, in the calling handler; waits only while it
  // is held.
  asio::awaitable<void> lock() {
    auto s = state_;
    for (;;) {
      if (try_lock()) co_return;
      // Named locals: GCC 12 mishandles temporaries inside co_await expressions.
      auto unlocked = [s] { return !s->locked; };
      auto wait = detail::async_wait_until(s, std::move(unlocked), asio::use_awaitable);
      co_await std::move(wait);
    }
  }

  // Takes the lock if it is free.
  bool try_lock() {
    std::lock_guard lock(state_->mu);
    return !std::exchange(state_->locked, true);
  }

  void unlock() {
    std::vector<detail::WaitHandler> waiters;
    {
      std::lock_guard lock(state_->mu);
      state_->locked = false;
      waiters = state_->waiters.take_all();
    }
    detail::wake_all(std::move(waiters));
  }

  // Unlocks when it goes; built after the lock was taken (not from a
  // co_await expression, whose temporaries GCC 12 mishandles on unwinding).
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.unlock(); }
  };

 private:
  struct State {
    std::mutex mu;
    bool locked = false;
    detail::WaitList waiters;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvanta::runtime
