// Waiters parked on a shared primitive. Each waiter is a completion handler;
// it is resumed by posting to its own executor, never inline under the lock.
// Every wait supports per-operation cancellation (terminal, partial, total),
// so a race or a cancelled task always ends it.
//
// A parked waiter owns the coroutine that waits, and that coroutine often owns
// the primitive it waits on: a cycle that only a wake-up breaks. So every
// parked waiter is also known to its event loop (`ParkedWaiters`), which drops
// the ones still parked when it is torn down; the coroutines they hold are
// destroyed with it like those waiting on Asio's own timers and sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// A handler dropped at teardown is empty: there is nothing left to resume.
inline void complete_waiter(WaitHandler h, error_code ec) {
  if (h) h(ec);
}

// One waiter while it is parked; whoever takes the handler first (a wake-up, a
// cancellation or the teardown of its event loop) owns it.
class Parked {
 public:
  explicit Parked(WaitHandler h) : handler_(std::move(h)) {}
  WaitHandler take() {
    std::lock_guard lock(mu_);
    return std::exchange(handler_, nullptr);
  }

 private:
  std::mutex mu_;
  WaitHandler handler_;
};

// The waiters parked by the coroutines of one event loop.
class ParkedWaiters : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkedWaiters(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Parked>& p) {
    std::lock_guard lock(mu_);
    if (parked_.size() >= prune_at_) {
      std::erase_if(parked_, [](const std::weak_ptr<Parked>& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(64, 2 * parked_.size());
    }
    parked_.push_back(p);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Parked>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(parked_);
    }
    // Destroyed outside every lock: a dropped coroutine's clean-up may wake
    // other waiters.
    for (auto& w : all)
      if (auto p = w.lock()) WaitHandler dropped = p->take();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Parked>> parked_;
  std::size_t prune_at_ = 64;
};

// Not thread-safe by itself: the owner guards it with its own mutex.
class WaitList {
 public:
  // Parks `h`; `ctx` is the event loop it resumes on.
  std::uint64_t add(WaitHandler h, asio::execution_context& ctx) {
    const std::uint64_t id = next_++;
    auto parked = std::make_shared<Parked>(std::move(h));
    asio::use_service<ParkedWaiters>(ctx).add(parked);
    waiters_.emplace_back(id, std::move(parked));
    return id;
  }

  std::optional<WaitHandler> remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        WaitHandler h = it->second->take();
        waiters_.erase(it);
        return h;
      }
    }
    return std::nullopt;
  }

  std::vector<WaitHandler> take_all() {
    std::vector<WaitHandler> out;
    out.reserve(waiters_.size());
    for (auto& [id, p] : waiters_) out.push_back(p->take());
    waiters_.clear();
    return out;
  }

  bool empty() const { return waiters_.empty(); }

 private:
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Parked>>> waiters_;
};

inline void wake_all(std::vector<WaitHandler> handlers) {
  for (auto& h : handlers) complete_waiter(std::move(h), {});
}

// Waits until `ready()` holds. `ready` is evaluated under `owner->mu`; the
// owner calls `(owner->*list).take_all()` under the same mutex after every
// state change that may make it hold, then wakes them outside the lock.
// Completes with operation_aborted when cancelled.
template <class Owner, class Ready, class Token>
auto async_wait_until(std::shared_ptr<Owner> owner, WaitList Owner::*list, Ready ready,
                      Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [owner = std::move(owner), list, ready = std::move(ready)](auto handler) mutable {
        std::unique_lock lock(owner->mu);
        if (ready()) {
          lock.unlock();
          complete_waiter(make_waiter(std::move(handler)), {});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto& ctx = asio::query(asio::get_associated_executor(handler), asio::execution::context);
        const std::uint64_t id = ((*owner).*list).add(make_waiter(std::move(handler)), ctx);
        if (slot.is_connected()) {
          slot.assign([owner, list, id](asio::cancellation_type) {
            std::unique_lock l(owner->mu);
            auto h = ((*owner).*list).remove(id);
            l.unlock();
            if (h) complete_waiter(std::move(*h), asio::error::operation_aborted);
          });
        }
      },
      token);
}

// The same on the owner's one list, `owner->waiters`.
template <class Owner, class Ready, class Token>
auto async_wait_until(std::shared_ptr<Owner> owner, Ready ready, Token&& token) {
  return async_wait_until(std::move(owner), &Owner::waiters, std::move(ready),
                          std::forward<Token>(token));
}

// Waits until `ready()` holds, like async_wait_until, but completes in the
// calling handler, without a trip through the event loop, when it holds
// already.
template <class Owner, class Ready>
asio::awaitable<void> wait_until(std::shared_ptr<Owner> owner, WaitList Owner::*list, Ready ready) {
  {
    std::lock_guard lock(owner->mu);
    if (ready()) co_return;
  }
  auto wait = async_wait_until(std::move(owner), list, std::move(ready), asio::use_awaitable);
  co_await std::move(wait);
}

// The same on the owner's one list, `owner->waiters`.
template <class Owner, class Ready>
asio::awaitable<void> wait_until(std::shared_ptr<Owner> owner, Ready ready) {
  return wait_until(std::move(owner), &Owner::waiters, std::move(ready));
}

// A counted reference to a channel's shared state, held by its senders: when
// the last one goes, the channel is closed and its waiters are woken.
// `Shared` has `mu`, `senders` (starting at 1) and `waiters`.
template <class Shared>
class SenderRef {
 public:
  explicit SenderRef(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  SenderRef(const SenderRef& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  SenderRef(SenderRef&&) noexcept = default;
  SenderRef& operator=(SenderRef o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SenderRef() {
    if (!s_) return;
    std::vector<WaitHandler> waiters;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) waiters = s_->waiters.take_all();
    }
    wake_all(std::move(waiters));
  }

  Shared* operator->() const { return s_.get(); }
  const std::shared_ptr<Shared>& shared() const { return s_; }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace corvanta::runtime::detail
