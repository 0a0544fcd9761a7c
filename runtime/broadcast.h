// Broadcast<T>: a bounded ring shared by many receivers. Sending never waits:
// when the ring is full the oldest entry is overwritten. A receiver that fell
// behind gets one lag error ("channel lagged by N") and then continues with
// the oldest value still held. The channel closes when its last sender goes.
// A sender that must not overrun its receivers asks the gauge for room first;
// a receiver made with Backpressure::Lags is never waited for.
#pragma once

#include <cstdint>
#include <expected>
#include <list>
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

// What a receiver that falls behind does to a sender that asks the gauge for
// room: holds it back, or lets it overwrite and takes a lag error later.
enum class Backpressure { Holds, Lags };

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap), ring(cap) {}
  std::mutex mu;
  std::size_t capacity;
  std::vector<std::optional<T>> ring;  // slot of sequence n is n % capacity
  std::uint64_t next_seq = 0;          // sequence of the next value sent
  std::size_t senders = 1;
  // The sequence each receiver reads next; its node is the receiver's own.
  struct Cursor {
    std::uint64_t next;
    bool holds;  // counted by room()
  };
  std::list<Cursor> cursors;
  runtime::detail::WaitList waiters;
  // Whoever waits for a slow receiver to make room (see Gauge).
  runtime::detail::WaitList room_waiters;

  std::uint64_t oldest() const { return next_seq > capacity ? next_seq - capacity : 0; }

  // Values that may still be sent before the slowest holding receiver loses
  // one. A receiver that has lost values already holds nobody back: it gets
  // its lag error whatever comes next.
  std::size_t room() const {
    const std::uint64_t held = oldest();
    std::uint64_t slowest = next_seq;
    for (const Cursor& c : cursors)
      if (c.holds && c.next >= held && c.next < slowest) slowest = c.next;
    return capacity - static_cast<std::size_t>(next_seq - slowest);
  }

  // Under `mu`, after a receiver moved on or went away.
  std::vector<runtime::detail::WaitHandler> take_room_waiters() {
    if (room_waiters.empty() || room() == 0) return {};
    return room_waiters.take_all();
  }
};

}  // namespace detail

template <class T>
class Receiver;

// A view of how much room the ring has for the channel's slowest receiver
// that holds its senders back. It does not keep the channel open.
template <class T>
class Gauge {
 public:
  explicit Gauge(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

  std::size_t room() const {
    std::lock_guard lock(s_->mu);
    return s_->room();
  }

  // Completes once there is room (at once when there is), or no receiver is
  // left to wait for. The wait holds the channel's state, not the gauge.
  asio::awaitable<void> wait_for_room() const {
    auto s = s_;
    auto has_room = [s] { return s->room() > 0; };
    return runtime::detail::wait_until(s, &detail::Shared<T>::room_waiters, std::move(has_room));
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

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
      if (s_->cursors.empty()) return std::unexpected(SendError<T>{std::move(value)});
      s_->ring[s_->next_seq % s_->capacity] = std::move(value);
      ++s_->next_seq;
      receivers = s_->cursors.size();
      waiters = s_->waiters.take_all();
    }
    runtime::detail::wake_all(std::move(waiters));
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  Receiver<T> subscribe(Backpressure backpressure = Backpressure::Holds) const;

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->cursors.size();
  }

  Gauge<T> gauge() const { return Gauge<T>(s_.shared()); }

 private:
  runtime::detail::SenderRef<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  // A receiver of `s` that sees the values sent from now on.
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s,
                    Backpressure backpressure = Backpressure::Holds)
      : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    using Cursor = typename detail::Shared<T>::Cursor;
    cursor_ = s_->cursors.insert(s_->cursors.end(),
                                 Cursor{s_->next_seq, backpressure == Backpressure::Holds});
  }
  Receiver(const Receiver& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    cursor_ = s_->cursors.insert(s_->cursors.end(), *o.cursor_);
  }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), cursor_(o.cursor_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(cursor_, o.cursor_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::vector<runtime::detail::WaitHandler> room;
    {
      std::lock_guard lock(s_->mu);
      const bool held = cursor_->holds;
      s_->cursors.erase(cursor_);
      if (held) room = s_->take_room_waiters();
    }
    runtime::detail::wake_all(std::move(room));
  }

  // Without waiting: nothing when no value is ready; else the next value, a lag
  // error, or Closed once every sender is gone and nothing is left to read.
  std::optional<std::expected<T, RecvError>> try_recv() {
    bool ready = false;
    std::vector<runtime::detail::WaitHandler> room;
    std::optional<std::expected<T, RecvError>> r;
    {
      std::lock_guard lock(s_->mu);
      auto taken = take_locked(ready, room);
      if (ready) r = std::move(taken);
    }
    runtime::detail::wake_all(std::move(room));
    return r;
  }

  // Waits for the next value, a lag error or the close of the channel.

  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto s = s_;
    // Named locals: GCC 12 mishandles temporaries inside co_await expressions.
    auto cursor = cursor_;
    auto is_ready = [s, cursor] { return s->next_seq != cursor->next || s->senders == 0; };
    auto wait = runtime::detail::async_wait_until(s, std::move(is_ready), asio::use_awaitable);
    co_await std::move(wait);
    bool ready = false;
    std::vector<runtime::detail::WaitHandler> room;
    std::optional<std::expected<T, RecvError>> r;
    {
      std::lock_guard lock(s->mu);
      r = take_locked(ready, room);
    }
    runtime::detail::wake_all(std::move(room));
    co_return std::move(*r);
  }

 private:
  std::expected<T, RecvError> take_locked(bool& ready,
                                          std::vector<runtime::detail::WaitHandler>& room) {
    ready = true;
    std::uint64_t& next = cursor_->next;
    const std::uint64_t oldest = s_->oldest();
    if (next < oldest) {
      const std::uint64_t lost = oldest - next;
      next = oldest;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, lost});
    }
    if (next < s_->next_seq) {
      T v = *s_->ring[next % s_->capacity];
      ++next;
      if (cursor_->holds) room = s_->take_room_waiters();
      return v;
    }
    if (s_->senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    ready = false;
    return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  }

  std::shared_ptr<detail::Shared<T>> s_;
  typename std::list<typename detail::Shared<T>::Cursor>::iterator cursor_;
};

template <class T>
Receiver<T> Sender<T>::subscribe(Backpressure backpressure) const {
  return Receiver<T>(s_.shared(), backpressure);
}

// The first receiver is returned with the sender; drop it when only later
// subscriptions should exist.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity);
  Receiver<T> rx(s);
  return {Sender<T>(std::move(s)), std::move(rx)};
}

}  // namespace corvanta::runtime::broadcast
