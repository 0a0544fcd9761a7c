// A bounded multi-producer channel with one consumer: the request queue of
// the MQTT client. Senders wait while it is full; closing it fails waiting and
// later senders at once.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_list.h"

namespace corvanta::runtime::mpsc {

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::size_t capacity;
  std::deque<T> queue;
  bool closed = false;
  std::size_t senders = 1;
  runtime::detail::WaitList waiters;  // senders waiting for room and the receiver
};

}  // namespace detail

struct Closed {};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

  // Queues `value`, waiting while the channel is full (with room, at once in
  // the calling handler). Fails (value back) when the channel is closed, also
  // while waiting.
  asio::awaitable<std::expected<void, T>> send(T value) {
    auto s = s_.shared();
    for (;;) {
      const Push pushed = push(value);
      if (pushed == Push::Queued) co_return std::expected<void, T>{};
      if (pushed == Push::Closed) co_return std::unexpected(std::move(value));
      // Named locals: GCC 12 mishandles temporaries inside co_await expressions.
      auto is_ready = [s] { return s->closed || s->queue.size() < s->capacity; };
      auto wait = runtime::detail::async_wait_until(s, std::move(is_ready), asio::use_awaitable);
      co_await std::move(wait);
    }
  }

  // Queues without waiting; the value back when full or closed.
  std::expected<void, T> try_send(T value) {
    if (push(value) != Push::Queued) return std::unexpected(std::move(value));
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

 private:
  enum class Push { Queued, Full, Closed };

  // Queues `value` (moved from only then) and wakes the waiters.
  Push push(T& value) {
    std::vector<runtime::detail::WaitHandler> waiters;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return Push::Closed;
      if (s_->queue.size() >= s_->capacity) return Push::Full;
      s_->queue.push_back(std::move(value));
      waiters = s_->waiters.take_all();
    }
    runtime::detail::wake_all(std::move(waiters));
    return Push::Queued;
  }

  runtime::detail::SenderRef<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  // The channel replaced is closed, as if its receiver had been dropped.
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the oldest request without waiting.
  std::optional<T> try_recv() {
    std::vector<runtime::detail::WaitHandler> waiters;
    std::optional<T> out;
    {
      std::lock_guard lock(s_->mu);
      if (s_->queue.empty()) return std::nullopt;
      out = std::move(s_->queue.front());
      s_->queue.pop_front();
      waiters = s_->waiters.take_all();
    }
    runtime::detail::wake_all(std::move(waiters));
    return out;
  }

  // Waits until a request is queued (true) or every sender is gone (false);
  // at once, in the calling handler, when either holds already.
  asio::awaitable<bool> ready() {
    auto s = s_;
    // Named locals: GCC 12 mishandles temporaries inside co_await expressions.
    auto is_ready = [s] { return !s->queue.empty() || s->senders == 0 || s->closed; };
    auto wait = runtime::detail::wait_until(s, std::move(is_ready));
    co_await std::move(wait);
    std::lock_guard lock(s->mu);
    co_return !s->queue.empty();
  }

  // Closes the channel: queued requests are dropped, waiting and later senders
  // fail at once.
  void close() {
    if (!s_) return;
    std::vector<runtime::detail::WaitHandler> waiters;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      dropped.swap(s_->queue);
      waiters = s_->waiters.take_all();
    }
    runtime::detail::wake_all(std::move(waiters));
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace corvanta::runtime::mpsc
