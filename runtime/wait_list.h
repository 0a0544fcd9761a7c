// Waiters parked on a shared primitive. Each waiter is a completion handler;
// it is resumed by posting to its own executor, never inline under the lock.
// Every wait supports per-operation cancellation (terminal, partial, total),
// so a race or a cancelled task always ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <functional>

#include "runtime/asio.h"

namespace corvanta::runtime::detail {

// A parked waiter: calling it resumes the waiter by posting to its executor.
using WaitHandler = std::move_only_function<void(error_code)>;

// Wraps a completion handler so that completing it posts to its associated
// executor (the waiter's strand), where its cancellation slot is also cleared.
template <class Handler>
WaitHandler make_waiter(Handler handler) {
  // Tracked: a parked waiter keeps its event loop running.
  auto ex = asio::prefer(asio::get_associated_executor(handler),
                         asio::execution::outstanding_work.tracked);
  return [h = std::move(handler), ex](error_code ec) mutable {
    asio::post(ex, [h = std::move(h), ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  };
}

inline void complete_waiter(WaitHandler h, error_code ec) {
  h(ec);
}

// Not thread-safe by itself: the owner guards it with its own mutex.
class WaitList {
 public:
  std::uint64_t add(WaitHandler h) {
    const std::uint64_t id = next_++;
    waiters_.emplace_back(id, std::move(h));
    return id;
  }

  std::optional<WaitHandler> remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        WaitHandler h = std::move(it->second);
        waiters_.erase(it);
        return h;
      }
    }
    return std::nullopt;
  }

  std::vector<WaitHandler> take_all() {
    std::vector<WaitHandler> out;
    out.reserve(waiters_.size());
    for (auto& [id, h] : waiters_) out.push_back(std::move(h));
    waiters_.clear();
    return out;
  }

  bool empty() const { return waiters_.empty(); }

 private:
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, WaitHandler>> waiters_;
};

inline void wake_all(std::vector<WaitHandler> handlers) {
  for (auto& h : handlers) complete_waiter(std::move(h), {});
}

// Waits until `ready()` holds. `ready` is evaluated under `owner->mu`; the
// owner calls `owner->waiters.take_all()` under the same mutex after every
// state change that may make it hold, then wakes them outside the lock.
// Completes with operation_aborted when cancelled.
template <class Owner, class Ready, class Token>
auto async_wait_until(std::shared_ptr<Owner> owner, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [owner = std::move(owner), ready = std::move(ready)](auto handler) mutable {
        std::unique_lock lock(owner->mu);
        if (ready()) {
          lock.unlock();
          complete_waiter(make_waiter(std::move(handler)), {});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id = owner->waiters.add(make_waiter(std::move(handler)));
        if (slot.is_connected()) {
          slot.assign([owner, id](asio::cancellation_type) {
            std::unique_lock l(owner->mu);
            auto h = owner->waiters.remove(id);
            l.unlock();
            if (h) complete_waiter(std::move(*h), asio::error::operation_aborted);
          });
        }
      },
      token);
}

}  // namespace corvanta::runtime::detail
