// TaskSet<T>: tasks spawned on their own strands, spread over the workers of
// the runtime (runtime/workers.h), each with a unique 64-bit id; join_next()
// yields how each ended (returned, cancelled, or an escaped exception with its
// message). shutdown() cancels every task and waits until each has ended;
// join_all() only waits. Dropping the set cancels its tasks but does not wait:
// they end on their strands afterwards (or are destroyed with their event
// loop). A set made with Exits::Dropped only tracks its tasks: it keeps no
// record of a task that has ended, and its joins only wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/wait_list.h"
#include "runtime/workers.h"

namespace corvanta::runtime {

struct TaskId {
  std::uint64_t value = 0;
  std::string display() const { return std::to_string(value); }
  friend bool operator==(TaskId, TaskId) = default;
};
inline std::string debug(TaskId id) {
  return "Id(" + std::to_string(id.value) + ")";
}

// A fresh id, unique among the tasks of the process.
TaskId next_task_id();

// The executor tasks are spawned on: `ex` itself, or the executor under it
// when `ex` is a strand (so that each task gets a strand of its own).
asio::any_io_executor task_executor(const asio::any_io_executor& ex);

template <class T>
struct TaskExit {
  enum class Kind { Returned, Cancelled, Panicked };
  TaskId id;
  Kind kind = Kind::Returned;
  std::optional<T> value;                    // Returned
  std::optional<std::string> panic_message;  // Panicked, when the failure carried a text
};

namespace detail {

struct RawOutcome {
  enum class Kind { Returned, Aborted, Panicked } kind = Kind::Returned;
  std::optional<std::string> message;
};

// What escaped a task, as text.
RawOutcome classify_exception(std::exception_ptr ep);

}  // namespace detail

class TaskHandle {
 public:
  TaskHandle(TaskId id, std::function<void()> abort) : id_(id), abort_(std::move(abort)) {}
  TaskId id() const { return id_; }
  void abort() const { abort_(); }

 private:
  TaskId id_;
  std::function<void()> abort_;
};

// What a set keeps of a task that has ended.
enum class Exits { Kept, Dropped };

template <class T>
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex, Exits exits = Exits::Kept)
      : ex_(task_executor(ex)), s_(std::make_shared<Shared>()) {
    s_->keep_exits = exits == Exits::Kept;
  }
  TaskSet(TaskSet&&) noexcept = default;
  // The tasks of the set replaced are aborted, as if it had been dropped.
  TaskSet& operator=(TaskSet&& o) noexcept {
    if (this != &o) {
      if (s_) abort_all();
      ex_ = std::move(o.ex_);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~TaskSet() {
    if (s_) abort_all();
  }

  TaskHandle spawn(asio::awaitable<T> task) {
    const TaskId id = next_task_id();
    auto strand = asio::make_strand(next_worker(ex_));
    auto sig = std::make_shared<asio::cancellation_signal>();
    {
      std::lock_guard lock(s_->mu);
      s_->running.emplace(id.value, Entry{sig, asio::any_io_executor(strand), false});
    }
    std::weak_ptr<Shared> weak = s_;
    auto s = s_;
    asio::co_spawn(strand, run(std::move(task)),
                   asio::bind_cancellation_slot(
                       sig->slot(), [s, id, sig](std::exception_ptr ep, Outcome out) mutable {
                         finish(s, id, ep, std::move(out));
                       }));
    return TaskHandle(id, [weak, id] {
      if (auto s = weak.lock()) abort(s, id);
    });
  }

  // The next task to end, in the order they end; nothing when the set holds no
  // task.
  asio::awaitable<std::optional<TaskExit<T>>> join_next() {
    auto s = s_;
    // Named locals: GCC 12 mishandles temporaries inside co_await expressions.
    auto is_ready = [s] { return !s->finished.empty() || s->running.empty(); };
    auto wait = runtime::detail::async_wait_until(s, std::move(is_ready), asio::use_awaitable);
    co_await std::move(wait);
    // Woken, but cancelled meanwhile (a race lost at the same moment): the
    // exit stays in the set for the next join, so that no ending is lost.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    std::lock_guard lock(s->mu);
    if (s->finished.empty()) co_return std::nullopt;
    TaskExit<T> e = std::move(s->finished.front());
    s->finished.pop_front();
    co_return e;
  }

  // Cancels every task and waits until each has ended; yields how every task
  // not yet joined ended, in the order they ended. When this wait is
  // cancelled, the tasks are still cancelled and their exits stay in the set.
  asio::awaitable<std::vector<TaskExit<T>>> shutdown() {
    abort_all();
    auto exits = co_await join_all();
    co_return exits;
  }

  // Waits, without cancelling anything, until every task has ended: for tasks
  // that were told to stop through their own token and must finish their stop
  // sequence. Yields and cancels as shutdown() does.
  asio::awaitable<std::vector<TaskExit<T>>> join_all() {
    auto s = s_;
    for (;;) {
      // Named locals: GCC 12 mishandles temporaries inside co_await expressions.
      auto none_running = [s] { return s->running.empty(); };
      auto wait =
          runtime::detail::async_wait_until(s, std::move(none_running), asio::use_awaitable);
      co_await std::move(wait);
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      std::lock_guard lock(s->mu);
      if (!s->running.empty()) continue;
      std::vector<TaskExit<T>> exits(std::make_move_iterator(s->finished.begin()),
                                     std::make_move_iterator(s->finished.end()));
      s->finished.clear();
      co_return exits;
    }
  }

  bool empty() const {
    std::lock_guard lock(s_->mu);
    return s_->running.empty() && s_->finished.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->running.size() + s_->finished.size();
  }

  void abort_all() {
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(s_->mu);
      for (auto& [id, e] : s_->running) ids.push_back(id);
    }
    for (auto id : ids) abort(s_, TaskId{id});
  }

 private:
  struct Outcome {
    detail::RawOutcome raw;
    std::optional<T> value;
  };
  struct Entry {
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::any_io_executor strand;
    bool abort_requested;
  };
  struct Shared {
    std::mutex mu;
    std::map<std::uint64_t, Entry> running;
    std::deque<TaskExit<T>> finished;
    bool keep_exits = true;
    runtime::detail::WaitList waiters;
  };

  static asio::awaitable<Outcome> run(asio::awaitable<T> task) {
    std::exception_ptr ep;
    try {
      Outcome out;
      out.value.emplace(co_await std::move(task));
      co_return out;
    } catch (...) {
      ep = std::current_exception();
    }
    co_return Outcome{detail::classify_exception(ep), std::nullopt};
  }

  static void abort(const std::shared_ptr<Shared>& s, TaskId id) {
    // Posted under the lock: the entry's executor is then never copied or
    // dropped while the task's end erases it on another thread.
    std::lock_guard lock(s->mu);
    auto it = s->running.find(id.value);
    if (it == s->running.end()) return;
    it->second.abort_requested = true;
    // The signal belongs to the task's strand.
    asio::post(it->second.strand,
               [sig = it->second.signal] { sig->emit(asio::cancellation_type::terminal); });
  }

  static void finish(const std::shared_ptr<Shared>& s, TaskId id, std::exception_ptr ep,
                     Outcome out) {
    if (ep) out.raw = detail::classify_exception(ep);
    std::vector<runtime::detail::WaitHandler> waiters;
    {
      std::lock_guard lock(s->mu);
      bool aborted = false;
      if (auto it = s->running.find(id.value); it != s->running.end()) {
        aborted = it->second.abort_requested;
        s->running.erase(it);
      }
      TaskExit<T> e;
      e.id = id;
      switch (out.raw.kind) {
        case detail::RawOutcome::Kind::Returned:
          e.kind = TaskExit<T>::Kind::Returned;
          e.value = std::move(out.value);
          break;
        case detail::RawOutcome::Kind::Aborted:
          if (aborted) {
            e.kind = TaskExit<T>::Kind::Cancelled;
            break;
          }
          [[fallthrough]];
        case detail::RawOutcome::Kind::Panicked:
          e.kind = TaskExit<T>::Kind::Panicked;
          e.panic_message = std::move(out.raw.message);
          break;
      }
      if (s->keep_exits) s->finished.push_back(std::move(e));
      waiters = s->waiters.take_all();
    }
    runtime::detail::wake_all(std::move(waiters));
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Shared> s_;
};

}  // namespace corvanta::runtime
