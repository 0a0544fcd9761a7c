// Watch<T>: a latest-value channel. Receivers see the newest value and can
// wait for the next change; the channel closes when its last sender goes.
//
//   auto [tx, rx] = watch::channel<int>(0);
//   tx.send(1);                      // wakes waiters of rx.changed()
//   tx.send_if_modified([](int& v) { v = 2; return true; });
//   int v = rx.borrow_and_update(); // marks the value seen
//   bool open = co_await rx.changed();  // false once closed with nothing unseen
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/wait_list.h"

namespace corvanta::runtime::watch {

namespace detail {

template <class T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  runtime::detail::WaitList waiters;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

  // Replaces the value and wakes every receiver.
  void send(T value) {
    send_if_modified([&](T& v) {
      v = std::move(value);
      return true;
    });
  }

  // Calls `modify` on the value under the lock; wakes receivers only when it
  // returns true (the value counts as changed).
  template <class F>
  bool send_if_modified(F&& modify) {
    std::vector<runtime::detail::WaitHandler> waiters;
    {
      std::lock_guard lock(s_->mu);
      if (!std::invoke(modify, s_->value)) return false;
      ++s_->version;
      waiters = s_->waiters.take_all();
    }
    runtime::detail::wake_all(std::move(waiters));
    return true;
  }

  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }

  // A receiver for which the current value counts as seen.
  Receiver<T> subscribe() const;

 private:
  runtime::detail::SenderRef<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }

  void mark_seen() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
  }

  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }

  // Waits for a value not yet seen and marks it seen: true. False when the
  // channel closed with nothing unseen.
  asio::awaitable<bool> changed() {
    auto s = s_;
    const std::uint64_t seen = seen_;
    // Named locals: GCC 12 mishandles temporaries inside co_await expressions.
    auto is_ready = [s, seen] { return s->version != seen || s->senders == 0; };
    auto wait = runtime::detail::async_wait_until(s, std::move(is_ready), asio::use_awaitable);
    co_await std::move(wait);
    std::lock_guard lock(s->mu);
    if (s->version != seen_) {
      seen_ = s->version;
      co_return true;
    }
    co_return false;
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
  std::uint64_t seen_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(s_->mu);
  return Receiver<T>(s_.shared(), s_->version);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
  Receiver<T> rx(s, 0);
  return {Sender<T>(std::move(s)), std::move(rx)};
}

}  // namespace corvanta::runtime::watch
