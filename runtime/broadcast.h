// Broadcast<T>: a bounded ring shared by many receivers. Sending never waits:
// when the ring is full the oldest entry is overwritten. A receiver that fell
// behind gets one lag error ("channel lagged by N") and then continues with
// the oldest value still held. The channel closes when its last sender goes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/wait_list.h"

namespace corvanta::runtime::broadcast {

struct RecvError {
  enum class Kind { Closed, Lagged } kind;
  std::uint64_t lagged = 0;
  std::string display() const {
    return kind == Kind::Closed ? "channel closed" : "channel lagged by " + std::to_string(lagged);
  }
};
inline std::string debug(const RecvError& e) {
  return e.kind == RecvError::Kind::Closed ? "Closed" : "Lagged(" + std::to_string(e.lagged) + ")";
}

// A send with no receiver gives its value back.
template <class T>
struct SendError {
  T value;
  std::string display() const { return "channel closed"; }
};

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap), ring(cap) {}
  std::mutex mu;
  std::size_t capacity;
  std::vector<std::optional<T>> ring;  // slot of sequence n is n % capacity
  std::uint64_t next_seq = 0;          // sequence of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  runtime::detail::WaitList waiters;

  std::uint64_t oldest() const { return next_seq > capacity ? next_seq - capacity : 0; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

  // Number of receivers that will see the value, or the value back when there
  // is none.
  std::expected<std::size_t, SendError<T>> send(T value) {
    std::vector<runtime::detail::WaitHandler> waiters;
    std::size_t receivers;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
      s_->ring[s_->next_seq % s_->capacity] = std::move(value);
      ++s_->next_seq;
      receivers = s_->receivers;
      waiters = s_->waiters.take_all();
    }
    runtime::detail::wake_all(std::move(waiters));
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }

 private:
  runtime::detail::SenderRef<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t next)
      : s_(std::move(s)), next_(next) {}
  Receiver(const Receiver& o) : s_(o.s_), next_(o.next_) { add_ref(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
  }

  // Without waiting: nothing when no value is ready; else the next value, a lag
  // error, or Closed once every sender is gone and nothing is left to read.
  std::optional<std::expected<T, RecvError>> try_recv() {
    bool ready = false;
    std::lock_guard lock(s_->mu);
    auto r = take_locked(ready);
    if (!ready) return std::nullopt;
    return r;
  }

  // Waits for the next value, a lag error or the close of the channel.

  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto s = s_;
    const std::uint64_t next = next_;
    // Named locals: GCC 12 mishandles temporaries inside co_await expressions.
    auto is_ready = [s, next] { return s->next_seq != next || s->senders == 0; };
    auto wait = runtime::detail::async_wait_until(s, std::move(is_ready), asio::use_awaitable);
    co_await std::move(wait);
    bool ready = false;
    std::lock_guard lock(s->mu);
    co_return take_locked(ready);
  }

 private:
  std::expected<T, RecvError> take_locked(bool& ready) {
    ready = true;
    const std::uint64_t oldest = s_->oldest();
    if (next_ < oldest) {
      const std::uint64_t lost = oldest - next_;
      next_ = oldest;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, lost});
    }
    if (next_ < s_->next_seq) {
      T v = *s_->ring[next_ % s_->capacity];
      ++next_;
      return v;
    }
    if (s_->senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    ready = false;
    return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  }

  void add_ref() {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
  }

  std::shared_ptr<detail::Shared<T>> s_;
  std::uint64_t next_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(s_->mu);
  ++s_->receivers;
  return Receiver<T>(s_.shared(), s_->next_seq);
}

// The first receiver is returned with the sender; drop it when only later
// subscriptions should exist.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity);
  s->receivers = 1;
  Receiver<T> rx(s, 0);
  return {Sender<T>(std::move(s)), std::move(rx)};
}

}  // namespace corvanta::runtime::broadcast
