#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/worker_executor.h"
#include "runtime/workers.h"

namespace corvanta::runtime {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using namespace asio::experimental::awaitable_operators;

// Lambda coroutines must not capture: the closure is gone once the call
// returns the awaitable. Tasks take their inputs as parameters.
asio::awaitable<int> wait_then_return(CancellationToken token, int value) {
  co_await token.cancelled();
  co_return value;
}

asio::awaitable<int> report_exit_then_wait(CancellationToken token, watch::Sender<int> tx) {
  struct OnExit {
    watch::Sender<int>& tx;
    ~OnExit() { tx.send(1); }
  } on_exit{tx};
  co_await token.cancelled();
  co_return 0;
}

asio::awaitable<int> throw_boom() {
  throw std::runtime_error("boom");
  co_return 0;
}

asio::awaitable<int> return_seven() {
  co_return 7;
}

asio::awaitable<int> signal_then_return(watch::Sender<int> tx, int value) {
  tx.send(value);
  co_return value;
}

// Runs a job that ignores cancellation until `gate` opens.
asio::awaitable<int> blocked_until(std::shared_future<void> gate) {
  auto job = [gate] {
    gate.wait_for(10s);
    return 2;
  };
  co_return co_await run_blocking_to_end(std::move(job));
}

// Cancels the caller's token, then takes two steps that each wait: long
// enough that the race's cancellation reaches a plain step before its wait
// ends, even on a loaded machine under a sanitizer.
asio::awaitable<void> cancel_then_two_steps(CancellationToken stop,
                                            std::shared_ptr<std::vector<int>> steps) {
  stop.cancel();
  for (int i = 1; i <= 2; ++i) {
    co_await sleep_for(100ms);
    steps->push_back(i);
  }
}

// Whether `op` completed before a handler posted just ahead of it ran: an op
// that takes a trip through the event loop lets that handler run first. The
// loop has one thread, so nothing else runs in between.
asio::awaitable<bool> completes_in_place(std::function<asio::awaitable<bool>()> start,
                                         std::shared_ptr<bool> outcome) {
  auto other_ran = std::make_shared<bool>(false);
  auto mark = [other_ran] { *other_ran = true; };
  auto ex = co_await asio::this_coro::executor;
  asio::post(ex, std::move(mark));
  auto op = start();
  *outcome = co_await std::move(op);
  co_return !*other_ran;
}

template <class T>
asio::awaitable<bool> succeeds(asio::awaitable<std::expected<void, T>> op) {
  auto r = co_await std::move(op);
  co_return r.has_value();
}

asio::awaitable<bool> locks(AsyncMutex& mutex) {
  co_await mutex.lock();
  co_return true;
}

asio::awaitable<bool> has_room(broadcast::Gauge<int> gauge) {
  co_await gauge.wait_for_room();
  co_return true;
}

asio::awaitable<bool> lock_then_unlock(std::shared_ptr<AsyncMutex> mutex) {
  co_await mutex->lock();
  mutex->unlock();
  co_return true;
}

TEST(Watch, WakesOnlyOnChangeAndMarksSeen) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel<int>(0);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
    EXPECT_FALSE(rx.has_changed());
    tx.send(5);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_FALSE(rx.has_changed());

    auto rx2 = tx.subscribe();
    EXPECT_FALSE(rx2.has_changed());  // the current value counts as seen
    tx.send(6);
    EXPECT_EQ(rx2.borrow_and_update(), 6);
    EXPECT_FALSE(rx2.has_changed());
  });
}

TEST(Watch, WaiterOnAnotherStrandIsWokenBySend) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel<int>(0);
    auto ex = co_await asio::this_coro::executor;
    auto waiter = asio::co_spawn(
        asio::make_strand(task_executor(ex)),
        [rx = std::move(rx)]() mutable -> asio::awaitable<int> {
          co_await rx.changed();
          co_return rx.borrow();
        },
        asio::use_awaitable);
    asio::post(ex, [tx = std::move(tx)]() mutable { tx.send(42); });
    EXPECT_EQ(co_await std::move(waiter), 42);
  });
}

TEST(Watch, ClosesWhenLastSenderGoesAfterUnseenValue) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel<int>(0);
    {
      auto tx2 = tx;
      auto drop = std::move(tx);
      drop.send(1);
    }
    EXPECT_TRUE(co_await rx.changed());  // the unseen value first
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_TRUE(rx.is_closed());
  });
}

TEST(Broadcast, LaggingReceiverGetsOneErrorThenOldestHeld) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = broadcast::channel<int>(3);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i).has_value());
    auto r = co_await rx.recv();
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "channel lagged by 2");
    // (no initializer_list temporaries across co_await: GCC 12 loses them)
    const std::vector<int> wanted{2, 3, 4};
    for (int want : wanted) {
      auto v = co_await rx.recv();
      CO_ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, want);
    }
    EXPECT_FALSE(rx.try_recv().has_value());
  });
}

// The gauge is what keeps a burst from overrunning a slow receiver: room is
// counted for the slowest receiver that has lost nothing yet.
TEST(Broadcast, GaugeCountsRoomOfTheSlowestReceiver) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, fast] = broadcast::channel<int>(3);
    auto slow = tx.subscribe();
    auto gauge = tx.gauge();
    EXPECT_EQ(gauge.room(), 3u);
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(fast.try_recv().has_value());
    EXPECT_TRUE(fast.try_recv().has_value());
    EXPECT_EQ(gauge.room(), 1u) << "the slow receiver still holds both";
    tx.send(3);
    EXPECT_EQ(gauge.room(), 0u);

    // A receiver that moves wakes whoever waits for room.
    auto ex = co_await asio::this_coro::executor;
    auto waiter = asio::co_spawn(asio::make_strand(task_executor(ex)), gauge.wait_for_room(),
                                 asio::use_awaitable);
    asio::post(ex, [&slow] { (void)slow.try_recv(); });
    co_await std::move(waiter);
    EXPECT_EQ(gauge.room(), 1u);

    // Overrun, the slow receiver holds nobody back until it has had its lag.
    EXPECT_TRUE(fast.try_recv().has_value());
    tx.send(4);
    tx.send(5);
    EXPECT_EQ(gauge.room(), 1u) << "only the fast receiver counts";
    auto lag = slow.try_recv();
    CO_ASSERT_TRUE(lag && !lag->has_value());
    EXPECT_EQ(lag->error().display(), "channel lagged by 1");
    EXPECT_EQ(gauge.room(), 0u) << "back at the oldest value held";

    // A slow receiver that goes away makes room too, and so does a copy
    // that starts where its original stands.
    auto copy = slow;
    { auto gone = std::move(slow); }
    EXPECT_EQ(gauge.room(), 0u);
    { auto gone = std::move(copy); }
    EXPECT_EQ(gauge.room(), 1u);
  });
}

// A receiver that lags holds no sender back, even one that never reads: a
// sender that waits for room goes on as the holding receivers read, and the
// lagging one gets its lag error, then the oldest value held.
TEST(Broadcast, ALaggingReceiverHoldsNoSenderBack) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, held] = broadcast::channel<int>(3);
    auto lagging = tx.subscribe(broadcast::Backpressure::Lags);
    auto copy = lagging;
    auto gauge = tx.gauge();
    for (int i = 0; i < 5; ++i) {
      co_await gauge.wait_for_room();
      EXPECT_TRUE(tx.send(i).has_value());
      auto v = held.try_recv();
      CO_ASSERT_TRUE(v && v->has_value());
      EXPECT_EQ(gauge.room(), 3u) << "only the holding receiver counts";
    }
    { auto gone = std::move(held); }
    EXPECT_EQ(gauge.room(), 3u) << "with no holding receiver the ring is all room";
    const std::array<broadcast::Receiver<int>*, 2> receivers{&lagging, &copy};
    for (broadcast::Receiver<int>* rx : receivers) {
      auto lag = co_await rx->recv();
      CO_ASSERT_FALSE(lag.has_value());
      EXPECT_EQ(lag.error().display(), "channel lagged by 2");
      const std::vector<int> wanted{2, 3, 4};
      for (int want : wanted) {
        auto v = co_await rx->recv();
        CO_ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, want);
      }
    }
  });
}

TEST(Broadcast, LateSubscriberAndCloseAndNoReceiver) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx0] = broadcast::channel<int>(4);
    { auto drop = std::move(rx0); }
    auto none = tx.send(1);
    CO_ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().value, 1);
    EXPECT_EQ(none.error().display(), "channel closed");

    auto rx = tx.subscribe();
    tx.send(2);
    { auto drop = std::move(tx); }
    auto v = co_await rx.recv();
    CO_ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 2);
    auto end = co_await rx.recv();
    CO_ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().display(), "channel closed");
  });
}

TEST(CancellationToken, TreeCancelsDownwardsOnly) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto other = root.child_token();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  root.cancel();
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());
}

TEST(CancellationToken, WaitersWakeOnCancelAndAtOnceWhenAlreadyCancelled) {
  run_async([]() -> asio::awaitable<void> {
    CancellationToken token;
    auto child = token.child_token();
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [token] { token.cancel(); });
    co_await child.cancelled();
    co_await token.cancelled();
    EXPECT_TRUE(child.is_cancelled());
  });
}

template <class T>
asio::awaitable<void> ignore_result(asio::awaitable<T> op) {
  co_await std::move(op);
}

// Every wait of ours must end when it loses a race.
TEST(Cancellation, EveryWaitEndsInsideARace) {
  run_async([]() -> asio::awaitable<void> {
    auto [wtx, wrx] = watch::channel<int>(0);
    auto [btx, brx] = broadcast::channel<int>(2);
    auto [qtx, qrx] = mpsc::channel<int>(1);
    EXPECT_TRUE(qtx.try_send(1).has_value());  // full
    auto [etx, erx] = mpsc::channel<int>(1);   // empty
    CancellationToken never;
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn(wait_then_return(never, 1));
    AsyncMutex mutex;
    co_await mutex.lock();
    AsyncMutex::Unlock unlock{mutex};

    struct Case {
      const char* wait;
      std::function<asio::awaitable<void>()> start;
    };
    const std::vector<Case> cases = {
        {"watch change", [&] { return ignore_result(wrx.changed()); }},
        {"broadcast receive", [&] { return ignore_result(brx.recv()); }},
        {"room in a full broadcast",
         [&] {
           btx.send(1);
           btx.send(2);
           return btx.gauge().wait_for_room();
         }},
        {"send into a full channel", [&] { return ignore_result(qtx.send(2)); }},
        {"receive from an empty channel", [&] { return ignore_result(erx.ready()); }},
        {"token cancelled", [&] { return never.cancelled(); }},
        {"task set join", [&] { return ignore_result(set.join_next()); }},
        {"held mutex", [&] { return mutex.lock(); }},
        {"blocking job",
         [] {
           auto slow_job = [] { std::this_thread::sleep_for(50ms); };
           return spawn_blocking(std::move(slow_job));
         }},
        {"timer", [] { return sleep_for(1h); }},
    };
    auto ex = co_await asio::this_coro::executor;
    for (const Case& c : cases) {
      CancellationToken stop;
      asio::post(ex, [stop] { stop.cancel(); });
      auto wait = c.start();
      auto r = co_await (std::move(wait) || stop.cancelled());
      EXPECT_EQ(r.index(), 1u) << c.wait;
    }
    // The losers left nothing behind: the channels still work.
    wtx.send(1);
    EXPECT_TRUE(co_await wrx.changed());
    EXPECT_TRUE(qrx.try_recv().has_value());
    EXPECT_TRUE((co_await qtx.send(3)).has_value());
  });
}

// A waiter woken for a condition that someone else used up first waits
// again; a race still ends that second wait, and so does the close of the
// channel.
TEST(Cancellation, AWaiterThatLostItsWakeUpStillEnds) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex;
    co_await mutex.lock();
    auto [tx, rx] = mpsc::channel<int>(1);
    EXPECT_TRUE(tx.try_send(1).has_value());  // full

    struct Case {
      const char* wait;
      std::function<asio::awaitable<bool>()> start;
      // Makes the waiter's condition hold and takes it away again at once.
      std::function<void()> take_over;
      // Ends the second wait: a cancellation, or the wait's own failure.
      bool by_cancellation;
    };
    const std::vector<Case> cases = {
        {"mutex retaken", [&] { return locks(mutex); },
         [&] {
           mutex.unlock();
           EXPECT_TRUE(mutex.try_lock());
         },
         true},
        {"channel refilled", [&] { return succeeds(tx.send(2)); },
         [&] {
           EXPECT_EQ(rx.try_recv(), 1);
           EXPECT_TRUE(tx.try_send(1).has_value());
         },
         true},
        {"channel refilled, then closed", [&] { return succeeds(tx.send(2)); },
         [&] {
           EXPECT_EQ(rx.try_recv(), 1);
           EXPECT_TRUE(tx.try_send(1).has_value());
           auto close = [&] { rx.close(); };
           asio::post(ex, std::move(close));
         },
         false},
    };
    for (const Case& c : cases) {
      CancellationToken stop;
      // After the waiter has parked: its wake-up finds the condition gone.
      auto later = [&c, stop, ex] {
        auto take_over = [&c, stop, ex] {
          c.take_over();
          if (c.by_cancellation) asio::post(ex, [stop] { stop.cancel(); });
        };
        asio::post(ex, std::move(take_over));
      };
      asio::post(ex, std::move(later));
      auto wait = c.start();
      auto stopped = stop.cancelled();
      auto r = co_await (std::move(wait) || std::move(stopped));
      EXPECT_EQ(r.index(), c.by_cancellation ? 1u : 0u) << c.wait;
      if (r.index() == 0) {
        EXPECT_FALSE(std::get<0>(r)) << c.wait << ": the send failed";
      }
    }
  });
}

// A wait whose condition holds already completes in the handler that
// started it, and with the same outcome it has after a wait.
TEST(FastPath, AWaitThatNeedNotWaitTakesNoTripThroughTheLoop) {
  AsyncMutex mutex;
  auto [qtx, qrx] = mpsc::channel<int>(2);
  EXPECT_TRUE(qtx.try_send(1).has_value());  // one place left
  auto [closed_tx, closed_rx] = mpsc::channel<int>(1);
  closed_rx.close();
  auto [btx, brx] = broadcast::channel<int>(2);
  struct Case {
    const char* wait;
    std::function<asio::awaitable<bool>()> start;
    bool outcome;
  };
  const std::vector<Case> cases = {
      {"free mutex", [&] { return locks(mutex); }, true},
      {"channel with room", [&] { return succeeds(qtx.send(2)); }, true},
      {"queued request", [&] { return qrx.ready(); }, true},
      {"send into a closed channel", [&] { return succeeds(closed_tx.send(1)); }, false},
      {"ready on a closed channel", [&] { return closed_rx.ready(); }, false},
      {"room in a broadcast", [&] { return has_room(btx.gauge()); }, true},
  };
  for (const Case& c : cases) {
    auto outcome = std::make_shared<bool>(!c.outcome);
    EXPECT_TRUE(test::run(completes_in_place(c.start, outcome))) << c.wait;
    EXPECT_EQ(*outcome, c.outcome) << c.wait;
  }
  EXPECT_FALSE(mutex.try_lock()) << "the free mutex was taken";
  EXPECT_EQ(qrx.size(), 2u);
}

// A branch that throws ends the race at once (Asio's `||` would wait for the
// other branch to succeed).
TEST(Race, ThrowingBranchWinsAndCancelsTheOther) {
  run_async([]() -> asio::awaitable<void> {
    CancellationToken never;
    bool thrown = false;
    try {
      auto boom = throw_boom();
      auto wait = never.cancelled();
      co_await race(std::move(boom), std::move(wait));
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(thrown);
    auto seven = return_seven();
    auto wait = never.cancelled();
    auto r = co_await race(std::move(wait), std::move(seven));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 7);

    auto w0 = never.cancelled();
    auto w1 = never.cancelled();
    auto third = return_seven();
    auto w3 = wait_then_return(never, 0);
    auto r4 = co_await race(std::move(w0), std::move(w1), std::move(third), std::move(w3));
    EXPECT_EQ(r4.index(), 2u);
    EXPECT_EQ(std::get<2>(r4), 7);
  });
}

TEST(Mpsc, BoundedSendWaitsAndCloseFailsWaiters) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    EXPECT_FALSE(tx.try_send(3).has_value());

    auto ex = co_await asio::this_coro::executor;
    auto tx2 = tx;
    auto blocked = asio::co_spawn(
        asio::make_strand(task_executor(ex)),
        [tx2]() mutable -> asio::awaitable<bool> { co_return (co_await tx2.send(3)).has_value(); },
        asio::use_awaitable);
    EXPECT_EQ(rx.try_recv(), 1);  // makes room
    EXPECT_TRUE(co_await std::move(blocked));
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 3);

    EXPECT_TRUE(tx.try_send(4).has_value());
    EXPECT_TRUE(tx.try_send(5).has_value());
    auto failing = asio::co_spawn(
        asio::make_strand(task_executor(ex)),
        [tx2]() mutable -> asio::awaitable<bool> { co_return (co_await tx2.send(6)).has_value(); },
        asio::use_awaitable);
    asio::post(ex, [&rx] { rx.close(); });
    EXPECT_FALSE(co_await std::move(failing));
    EXPECT_FALSE((co_await tx.send(7)).has_value());
  });
}

// A receiver assigned over another closes the channel it replaces, so its
// senders fail instead of queueing into a channel nobody reads.
TEST(Mpsc, AssigningOverAReceiverClosesItsChannel) {
  run_async([]() -> asio::awaitable<void> {
    auto [old_tx, rx] = mpsc::channel<int>(2);
    auto [new_tx, new_rx] = mpsc::channel<int>(2);
    rx = std::move(new_rx);
    EXPECT_FALSE(old_tx.try_send(1).has_value());
    EXPECT_FALSE((co_await old_tx.send(2)).has_value());
    EXPECT_TRUE(new_tx.try_send(3).has_value());
    EXPECT_EQ(rx.try_recv(), 3);
  });
}

TEST(TaskSet, ReportsHowEachTaskEnded) {
  run_async([]() -> asio::awaitable<void> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    EXPECT_FALSE((co_await set.join_next()).has_value());

    CancellationToken never;
    auto ok = set.spawn(return_seven());
    auto boom = set.spawn(throw_boom());
    auto stuck = set.spawn(wait_then_return(never, 0));
    EXPECT_NE(ok.id(), boom.id());
    EXPECT_EQ(debug(ok.id()), "Id(" + ok.id().display() + ")");
    stuck.abort();

    int seen = 0;
    for (;;) {
      auto e = co_await set.join_next();
      if (!e) break;
      ++seen;
      if (e->id == ok.id()) {
        EXPECT_EQ(e->kind, TaskExit<int>::Kind::Returned);
        EXPECT_EQ(e->value, 7);
      } else if (e->id == boom.id()) {
        EXPECT_EQ(e->kind, TaskExit<int>::Kind::Panicked);
        EXPECT_EQ(e->panic_message, "boom");
      } else {
        EXPECT_EQ(e->id, stuck.id());
        EXPECT_EQ(e->kind, TaskExit<int>::Kind::Cancelled);
      }
    }
    EXPECT_EQ(seen, 3);
    EXPECT_TRUE(set.empty());
  });
}

TEST(TaskSet, DroppingTheSetCancelsItsTasksAndRunsTheirCleanUp) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel<int>(0);
    CancellationToken never;
    {
      TaskSet<int> set(co_await asio::this_coro::executor);
      set.spawn(report_exit_then_wait(never, tx));
    }
    { auto drop = std::move(tx); }
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 1);
  });
}

// Assigning over a set drops it: its tasks are cancelled and clean up.
TEST(TaskSet, AssigningOverASetCancelsItsTasks) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel<int>(0);
    CancellationToken never;
    auto ex = co_await asio::this_coro::executor;
    TaskSet<int> set(ex);
    set.spawn(report_exit_then_wait(never, tx));
    set = TaskSet<int>(ex);
    { auto drop = std::move(tx); }
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 1);
    EXPECT_TRUE(set.empty());
  });
}

TEST(TaskSet, ShutdownCancelsEveryTaskAndWaitsForItsEnd) {
  run_async([]() -> asio::awaitable<void> {
    auto [done_tx, done_rx] = watch::channel<int>(0);
    auto [exit_tx, exit_rx] = watch::channel<int>(0);
    CancellationToken never;
    TaskSet<int> set(co_await asio::this_coro::executor);
    auto finished = set.spawn(signal_then_return(std::move(done_tx), 7));
    set.spawn(report_exit_then_wait(never, std::move(exit_tx)));
    set.spawn(wait_then_return(never, 0));
    EXPECT_TRUE(co_await done_rx.changed());  // ended, not joined

    auto exits = co_await set.shutdown();
    EXPECT_EQ(exit_rx.borrow(), 1);  // the clean-up ran before shutdown returned
    EXPECT_TRUE(set.empty());
    CO_ASSERT_TRUE(exits.size() == 3u);
    for (const auto& e : exits) {
      if (e.id == finished.id()) {
        EXPECT_EQ(e.kind, TaskExit<int>::Kind::Returned);
        EXPECT_EQ(e.value, 7);
      } else {
        EXPECT_EQ(e.kind, TaskExit<int>::Kind::Cancelled);
      }
    }
    EXPECT_TRUE((co_await set.shutdown()).empty());
  });
}

// A set that only tracks its tasks keeps nothing of those that ended, while
// its joins still wait for the running ones.
TEST(TaskSet, ASetDroppingExitsHoldsOnlyItsRunningTasks) {
  run_async([]() -> asio::awaitable<void> {
    CancellationToken stop;
    TaskSet<int> set(co_await asio::this_coro::executor, Exits::Dropped);
    set.spawn(return_seven());
    EXPECT_TRUE((co_await set.join_all()).empty());
    EXPECT_TRUE(set.empty());
    set.spawn(wait_then_return(stop, 0));
    EXPECT_EQ(set.size(), 1u);
    stop.cancel();
    EXPECT_FALSE((co_await set.join_next()).has_value());  // once it has ended
    EXPECT_TRUE(set.empty());
  });
}

TEST(TaskSet, CancelledShutdownLeavesTheExitsForTheNextOne) {
  run_async([]() -> asio::awaitable<void> {
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn(blocked_until(gate));

    CancellationToken stop;
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [stop] { stop.cancel(); });
    auto shutdown = set.shutdown();
    auto r = co_await (std::move(shutdown) || stop.cancelled());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(set.empty());  // still writing

    open.set_value();
    auto exits = co_await set.shutdown();
    CO_ASSERT_TRUE(exits.size() == 1u);
    EXPECT_EQ(exits[0].kind, TaskExit<int>::Kind::Returned);
    EXPECT_EQ(exits[0].value, 2);
  });
}

TEST(AsyncMutex, UnlockHandsTheLockToAWaiterOnAnotherStrand) {
  run_async([]() -> asio::awaitable<void> {
    auto mutex = std::make_shared<AsyncMutex>();
    co_await mutex->lock();
    auto ex = co_await asio::this_coro::executor;
    auto contender = asio::co_spawn(asio::make_strand(task_executor(ex)), lock_then_unlock(mutex),
                                    asio::use_awaitable);
    asio::post(ex, [mutex] { mutex->unlock(); });
    EXPECT_TRUE(co_await std::move(contender));
    co_await mutex->lock();  // free again
    mutex->unlock();
  });
}

// Coroutines parked on a primitive that only their own frame holds: a cycle no
// wake-up will ever break. Tearing their event loop down must still end them.
asio::awaitable<void> park_on_watch(std::shared_ptr<int>) {
  auto [tx, rx] = watch::channel<int>(0);
  co_await rx.changed();
}

asio::awaitable<void> park_on_broadcast(std::shared_ptr<int>) {
  auto [tx, rx] = broadcast::channel<int>(1);
  co_await rx.recv();
}

asio::awaitable<void> park_on_channel(std::shared_ptr<int>) {
  auto [tx, rx] = mpsc::channel<int>(1);
  co_await rx.ready();
}

asio::awaitable<void> park_on_token(std::shared_ptr<int>) {
  CancellationToken token;
  co_await token.cancelled();
}

asio::awaitable<void> park_on_mutex(std::shared_ptr<int>) {
  AsyncMutex mutex;
  co_await mutex.lock();
  co_await mutex.lock();
}

asio::awaitable<int> hold_until_cancelled(std::shared_ptr<int> alive) {
  co_await park_on_token(std::move(alive));
  co_return 0;
}

TEST(Teardown, DestroysTheCoroutinesStillParkedOnItsLoop) {
  using Park = asio::awaitable<void> (*)(std::shared_ptr<int>);
  auto spawn_parked = [](Park park) {
    return [park](asio::io_context& io, std::shared_ptr<int> alive) {
      asio::co_spawn(asio::make_strand(io), park(std::move(alive)), asio::detached);
      io.poll();
    };
  };
  struct Case {
    const char* parked_on;
    std::function<void(asio::io_context&, std::shared_ptr<int>)> start;
  };
  const std::vector<Case> cases = {
      {"watch", spawn_parked(&park_on_watch)},
      {"broadcast", spawn_parked(&park_on_broadcast)},
      {"channel", spawn_parked(&park_on_channel)},
      {"token", spawn_parked(&park_on_token)},
      {"mutex", spawn_parked(&park_on_mutex)},
      // The set's abort is posted, but the loop stops before it runs.
      {"dropped task set",
       [](asio::io_context& io, std::shared_ptr<int> alive) {
         TaskSet<int> set(io.get_executor());
         set.spawn(hold_until_cancelled(std::move(alive)));
         io.poll();
       }},
  };
  for (const Case& c : cases) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> frame = alive;
    {
      asio::io_context io;
      c.start(io, std::move(alive));
      EXPECT_FALSE(frame.expired()) << c.parked_on;
    }
    EXPECT_TRUE(frame.expired()) << c.parked_on;
  }
}

// A hand-off made on a worker waits for the handler that made it and runs on
// that worker; none of the others is woken for it.
TEST(WorkerExecutor, AHandOffFromAWorkerStaysOnIt) {
  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  const auto ex = worker_executor(io);
  auto from = asio::make_strand(ex);
  auto to = asio::make_strand(ex);
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  std::thread::id poster, runner;
  std::atomic<bool> poster_returned{false};
  bool ran_early = false;
  // Posted from outside the loop: wakes a worker.
  asio::post(from, [&] {
    poster = std::this_thread::get_id();
    asio::post(to, [&] {
      runner = std::this_thread::get_id();
      ran_early = !poster_returned;
      ran.set_value();
    });
    // A second worker woken for the hand-off would run it meanwhile.
    std::this_thread::sleep_for(50ms);
    poster_returned = true;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  const auto status = ran_future.wait_for(10s);
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_FALSE(ran_early);
  EXPECT_EQ(runner, poster);
}

TEST(BlockingPool, TeardownOfTheLoopWaitsForItsRunningJobs) {
  std::atomic<bool> finished{false};
  std::promise<void> started;
  auto running = started.get_future();
  {
    asio::io_context io;
    make_blocking_pool(io, 1);
    auto job = [&] {
      started.set_value();
      std::this_thread::sleep_for(20ms);
      finished = true;
    };
    asio::co_spawn(io, spawn_blocking(std::move(job)), asio::detached);
    io.poll();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(finished);
}

TEST(BlockingPool, RunToEndIgnoresCancellation) {
  run_async([]() -> asio::awaitable<void> {
    CancellationToken stop;
    std::atomic<bool> finished{false};
    stop.cancel();
    auto write = [&] {
      std::this_thread::sleep_for(20ms);
      finished = true;
      return 5;
    };
    auto r = co_await (run_blocking_to_end(std::move(write)) || stop.cancelled());
    // The write ran to its end although the other branch was ready first.
    EXPECT_TRUE(finished);
    (void)r;
  });
}

TEST(RunToEnd, ASequenceOnceStartedOutlastsTheCancellation) {
  for (const bool to_end : {false, true}) {
    SCOPED_TRACE(to_end ? "run to its end" : "plain");
    auto steps = std::make_shared<std::vector<int>>();
    run_async([to_end, steps]() -> asio::awaitable<void> {
      CancellationToken stop;
      auto op = cancel_then_two_steps(stop, steps);
      auto whole = to_end ? run_to_end(std::move(op)) : std::move(op);
      auto stopped = stop.cancelled();
      auto first = co_await race(std::move(whole), std::move(stopped));
      EXPECT_EQ(first.index(), 1u);
    });
    EXPECT_EQ(*steps, (to_end ? std::vector<int>{1, 2} : std::vector<int>{}));
  }
}

// --- The runtime: a loop of its own for every worker ---

asio::execution_context* loop_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

asio::awaitable<asio::execution_context*> where_it_runs() {
  const auto ex = co_await asio::this_coro::executor;
  co_return loop_of(ex);
}

// The thread of each worker, once the runtime runs.
std::vector<std::thread::id> worker_threads(const Runtime& rt) {
  std::vector<std::thread::id> out;
  for (std::size_t i = 0; i < rt.workers(); ++i) {
    auto id =
        asio::post(rt.executor(i), asio::use_future([] { return std::this_thread::get_id(); }));
    out.push_back(id.wait_for(10s) == std::future_status::ready ? id.get() : std::thread::id());
  }
  return out;
}

template <class T>
T within_ten_seconds(std::future<T> f) {
  if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no end in 10 s");
  return f.get();
}

asio::awaitable<std::vector<asio::execution_context*>> spawn_from_a_task(std::size_t n) {
  TaskSet<asio::execution_context*> set(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < n; ++i) set.spawn(where_it_runs());
  auto exits = co_await set.join_all();
  std::vector<asio::execution_context*> loops;
  for (auto& e : exits) loops.push_back(e.value.value_or(nullptr));
  co_return loops;
}

// Every way a new task is placed: the daemon's first task, a task set's
// tasks, a gRPC call started on one of gRPC's threads.
TEST(Runtime, PlacementSpreadsNewTasksOverTheWorkers) {
  using Loops = std::vector<asio::execution_context*>;
  struct Case {
    const char* placed_by;
    std::function<Loops(Runtime&, std::size_t)> place;
  };
  const std::vector<Case> cases = {
      {"the runtime (the daemon's first task)",
       [](Runtime& rt, std::size_t n) {
         Loops loops;
         for (std::size_t i = 0; i < n; ++i)
           loops.push_back(within_ten_seconds(asio::co_spawn(asio::make_strand(rt.next_executor()),
                                                             where_it_runs(), asio::use_future)));
         return loops;
       }},
      {"a task set of a task on a strand",
       [](Runtime& rt, std::size_t n) {
         return within_ten_seconds(asio::co_spawn(asio::make_strand(rt.executor(1)),
                                                  spawn_from_a_task(n), asio::use_future));
       }},
      {"a thread outside the runtime, from a strand of the runtime",
       [](Runtime& rt, std::size_t n) {
         Loops loops;
         std::thread outside([&] {
           const auto server = asio::make_strand(rt.executor(2));
           for (std::size_t i = 0; i < n; ++i) {
             auto ex = next_worker(server);
             loops.push_back(within_ten_seconds(
                 asio::co_spawn(asio::make_strand(ex), where_it_runs(), asio::use_future)));
           }
         });
         outside.join();
         return loops;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placed_by);
    Runtime rt(3);
    rt.start();
    std::map<asio::execution_context*, int> per_loop;
    for (auto* loop : c.place(rt, 6)) ++per_loop[loop];
    std::map<asio::execution_context*, int> even;
    for (std::size_t i = 0; i < rt.workers(); ++i) even[loop_of(rt.executor(i))] = 2;
    EXPECT_EQ(per_loop, even);
  }
}

// Outside a runtime, a loop of its own takes every new task.
TEST(Runtime, ALoopOfItsOwnPlacesOnItself) {
  asio::io_context io;
  auto strand = asio::make_strand(worker_executor(io));
  EXPECT_EQ(loop_of(next_worker(strand)), &io);
  EXPECT_EQ(next_worker(strand), task_executor(strand));
}

// Handlers posted into strands from threads outside the runtime and from
// other workers, hopping on from strand to strand: each strand runs one at a
// time, always on the thread of the worker it was placed on.
TEST(Runtime, AStrandRunsOneHandlerAtATimeOnItsWorkersThread) {
  Runtime rt(3);
  rt.start();
  const auto threads = worker_threads(rt);
  struct Probe {
    asio::strand<asio::any_io_executor> strand;
    std::thread::id thread;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> elsewhere{0};
  };
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 6; ++i) {
    auto ex = next_worker(rt.executor(0));
    auto p = std::make_unique<Probe>(asio::make_strand(ex));
    for (std::size_t w = 0; w < rt.workers(); ++w)
      if (loop_of(ex) == loop_of(rt.executor(w))) p->thread = threads[w];
    probes.push_back(std::move(p));
  }
  constexpr int kPosters = 3, kPosts = 300, kHops = 3;
  const int total = kPosters * kPosts * static_cast<int>(probes.size()) * (kHops + 1);
  std::atomic<int> ran{0};
  std::promise<void> all_ran;
  std::function<void(std::size_t, int)> visit = [&](std::size_t at, int hops) {
    Probe& p = *probes[at];
    if (p.inside.exchange(true)) ++p.overlaps;
    if (std::this_thread::get_id() != p.thread) ++p.elsewhere;
    // A hand-off to the next strand, made while this one is held.
    if (hops > 0) {
      const std::size_t next = (at + 1) % probes.size();
      asio::post(probes[next]->strand, [&visit, next, hops] { visit(next, hops - 1); });
    }
    p.inside = false;
    if (++ran == total) all_ran.set_value();
  };
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i)
        for (std::size_t at = 0; at < probes.size(); ++at)
          asio::post(probes[at]->strand, [&visit, at] { visit(at, kHops); });
    });
  for (auto& t : posters) t.join();
  const auto status = all_ran.get_future().wait_for(10s);
  // The last handler may still be returning: the workers end before `visit`.
  rt.stop();
  rt.join();
  ASSERT_EQ(status, std::future_status::ready);
  for (const auto& p : probes) {
    EXPECT_EQ(p->overlaps, 0);
    EXPECT_EQ(p->elsewhere, 0);
  }
}

// A primitive's hand-off from a task on one worker to a task parked on
// another: `prepare` runs first, `wait` parks, `wake` (on the other worker)
// ends the wait.
struct HandOff {
  std::function<asio::awaitable<void>()> prepare;
  std::function<asio::awaitable<void>()> wait;
  std::function<void()> wake;
};

struct Resumption {
  std::thread::id parked_on, resumed_on, woken_from;
  asio::execution_context* parked_in = nullptr;
  asio::execution_context* resumed_in = nullptr;
};

asio::awaitable<void> park_and_resume(const HandOff* h, asio::any_io_executor waker,
                                      Resumption* out) {
  if (h->prepare) {
    auto prepare = h->prepare();
    co_await std::move(prepare);
  }
  const auto ex = co_await asio::this_coro::executor;
  out->parked_on = std::this_thread::get_id();
  out->parked_in = loop_of(ex);
  // Runs once this coroutine is parked: its strand runs one handler at a time.
  asio::post(ex, [h, waker, out] {
    asio::post(waker, [h, out] {
      out->woken_from = std::this_thread::get_id();
      h->wake();
    });
  });
  auto wait = h->wait();
  co_await std::move(wait);
  out->resumed_on = std::this_thread::get_id();
  const auto after = co_await asio::this_coro::executor;
  out->resumed_in = loop_of(after);
}

// A channel's two ends, shared by the waiter's and the waker's functions.
template <class Tx, class Rx>
std::pair<std::shared_ptr<Tx>, std::shared_ptr<Rx>> shared_ends(std::pair<Tx, Rx> ends) {
  return {std::make_shared<Tx>(std::move(ends.first)),
          std::make_shared<Rx>(std::move(ends.second))};
}

TEST(Runtime, AHandOffWakesTheWaiterOnItsOwnWorker) {
  struct Case {
    const char* primitive;
    std::function<HandOff()> make;
  };
  const std::vector<Case> cases = {
      {"watch",
       [] {
         auto [stx, srx] = shared_ends(watch::channel<int>(0));
         return HandOff{nullptr, [srx] { return ignore_result(srx->changed()); },
                        [stx] { stx->send(1); }};
       }},
      {"broadcast",
       [] {
         auto [stx, srx] = shared_ends(broadcast::channel<int>(2));
         return HandOff{nullptr, [srx] { return ignore_result(srx->recv()); },
                        [stx] { (void)stx->send(1); }};
       }},
      {"mpsc channel",
       [] {
         auto [stx, srx] = shared_ends(mpsc::channel<int>(2));
         return HandOff{nullptr, [srx] { return ignore_result(srx->ready()); },
                        [stx] { (void)stx->try_send(1); }};
       }},
      {"async mutex",
       [] {
         auto mutex = std::make_shared<AsyncMutex>();
         return HandOff{[mutex] { return mutex->lock(); }, [mutex] { return mutex->lock(); },
                        [mutex] { mutex->unlock(); }};
       }},
      {"cancellation token",
       [] {
         CancellationToken token;
         return HandOff{nullptr, [token] { return token.cancelled(); },
                        [token] { token.cancel(); }};
       }},
      {"blocking pool",
       [] {
         auto open = std::make_shared<std::promise<void>>();
         std::shared_future<void> gate = open->get_future().share();
         return HandOff{nullptr, [gate] { return ignore_result(blocked_until(gate)); },
                        [open] { open->set_value(); }};
       }},
  };
  Runtime rt(2);
  rt.start();
  const auto threads = worker_threads(rt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primitive);
    const HandOff h = c.make();
    Resumption r;
    auto done = asio::co_spawn(asio::make_strand(rt.executor(0)),
                               park_and_resume(&h, rt.executor(1), &r), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    EXPECT_EQ(r.woken_from, threads[1]);
    EXPECT_EQ(r.parked_on, threads[0]);
    EXPECT_EQ(r.resumed_on, threads[0]);
    EXPECT_EQ(r.parked_in, loop_of(rt.executor(0)));
    EXPECT_EQ(r.resumed_in, loop_of(rt.executor(0)));
  }
}

// Tasks parked on every worker, each holding I/O objects of another worker's
// loop (some waiting on them): the runtime's end destroys them all, and
// AddressSanitizer sees no loop touched after it went.
asio::awaitable<void> wait_on_a_timer_of(std::shared_future<void>, asio::any_io_executor other,
                                         std::shared_ptr<int>) {
  asio::steady_timer timer(other, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> read_a_socket_of(std::shared_future<void>, asio::any_io_executor other,
                                       std::shared_ptr<int>) {
  asio::local::stream_protocol::socket a(other), b(other);
  asio::local::connect_pair(a, b);
  char byte = 0;
  co_await a.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
}

asio::awaitable<void> hold_a_strand_and_timer_of(std::shared_future<void>,
                                                 asio::any_io_executor other,
                                                 std::shared_ptr<int> alive) {
  auto strand = asio::make_strand(other);
  asio::steady_timer timer(strand, 1h);
  co_await park_on_watch(std::move(alive));
}

// The frame owns a set whose tasks are on other workers: dropping it at the
// end posts their aborts into loops that may already be through theirs.
asio::awaitable<void> hold_tasks_elsewhere(std::shared_future<void>, asio::any_io_executor,
                                           std::shared_ptr<int> alive) {
  TaskSet<int> set(co_await asio::this_coro::executor);
  for (int i = 0; i < 3; ++i) set.spawn(hold_until_cancelled(alive));
  co_await park_on_token(std::move(alive));
}

// The job runs until the test lets it go, just before the runtime's end.
asio::awaitable<void> wait_on_a_blocking_job(std::shared_future<void> gate, asio::any_io_executor,
                                             std::shared_ptr<int>) {
  co_await blocked_until(std::move(gate));
}

TEST(Runtime, ItsEndDestroysTheTasksParkedOnEveryWorker) {
  using Hold = asio::awaitable<void> (*)(std::shared_future<void>, asio::any_io_executor,
                                         std::shared_ptr<int>);
  struct Case {
    const char* holding;
    Hold task;
  };
  const std::vector<Case> cases = {
      {"a timer of another loop, waited on", &wait_on_a_timer_of},
      {"a socket of another loop, read from", &read_a_socket_of},
      {"a strand and a timer of another loop", &hold_a_strand_and_timer_of},
      {"a task set with tasks on other loops", &hold_tasks_elsewhere},
      {"a wait for the blocking pool", &wait_on_a_blocking_job},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holding);
    std::vector<std::weak_ptr<int>> frames;
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    {
      Runtime rt(3);
      rt.start();
      for (std::size_t i = 0; i < rt.workers(); ++i) {
        auto alive = std::make_shared<int>(0);
        frames.push_back(alive);
        const auto other = rt.executor((i + 1) % rt.workers());
        asio::co_spawn(asio::make_strand(rt.executor(i)), c.task(gate, other, std::move(alive)),
                       asio::detached);
      }
      // Each task has reached its wait once every worker got past it.
      for (int round = 0; round < 2; ++round) worker_threads(rt);
      for (const auto& f : frames) EXPECT_FALSE(f.expired());
      open.set_value();
    }
    for (const auto& f : frames) EXPECT_TRUE(f.expired());
  }
}

// One pool for every worker: with one thread, every job runs on it, and it
// stops before the loops go, so that a running job completes into its loop.
TEST(BlockingPool, OneServesEveryWorkerAndEndsBeforeTheirLoops) {
  auto job_thread = [] { return std::this_thread::get_id(); };
  std::atomic<bool> finished{false};
  std::promise<void> started;
  auto running = started.get_future();
  {
    Runtime rt(3, 1);
    rt.start();
    std::vector<std::thread::id> ran_on;
    for (std::size_t i = 0; i < rt.workers(); ++i) {
      EXPECT_EQ(&blocking_pool(rt.executor(i)).threads(), &blocking_pool(rt.executor(0)).threads());
      ran_on.push_back(within_ten_seconds(asio::co_spawn(
          asio::make_strand(rt.executor(i)), spawn_blocking(job_thread), asio::use_future)));
    }
    EXPECT_EQ(ran_on, std::vector<std::thread::id>(rt.workers(), ran_on[0]));

    auto slow_job = [&] {
      started.set_value();
      std::this_thread::sleep_for(20ms);
      finished = true;
    };
    asio::co_spawn(asio::make_strand(rt.executor(2)), spawn_blocking(std::move(slow_job)),
                   asio::detached);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace corvanta::runtime
