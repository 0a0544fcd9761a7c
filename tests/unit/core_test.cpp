/*
 * Tests for how services are started, stopped and reported when they end, from a single task up to
 * the supervisor that restarts its children with each new client. Fake children write start and
 * stop events to a shared Journal and watch a cancellation token, so a test can check order
 * without real work. The supervisor tests feed clients through a watch channel, wait for the
 * events they expect, cancel the shutdown token and then join the task. The last two tests run
 * real service bodies, one set through the service table and one that saves a provisioning change
 * to disk. Log lines are captured too, because some rules show only there.
 */
#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "sdk_mqtt/client.h"
#include "src/app_core/app_error.h"
#include "src/app_core/service_table.h"
#include "src/app_core/supervisor.h"
#include "src/services/provisioning.h"
#include "src/services/service.h"
#include "tests/unit/log_capture.h"

namespace corvanta::daemon {
namespace {

using namespace std::chrono_literals;
using test::run_async;

// The supervisor never looks inside a client: a distinct fake pointer stands
// for each one.
ClientPtr fake_client(int n) {
  // The shared_ptr owns a plain int but hands out an address made from n, so client 2 is 0x2000.
  // That address is never valid to dereference; child() divides it by 0x1000 to get the number
  // back. Use offline_client() where a service body will really use its client.
  return ClientPtr(std::make_shared<int>(n), reinterpret_cast<sdk_mqtt::MqttClient*>(0x1000 * n));
}

// A client with no connection behind it, for real service bodies that
// subscribe to its messages and queue publications.
ClientPtr offline_client(int n) {
  // The client keeps one end of each channel. The other ends are locals that go when this function
  // returns, so nothing takes the queued requests and no message or status change arrives.
  auto [requests, unread] = runtime::mpsc::channel<sdk_mqtt::Request>(10);
  auto [messages, unsubscribed] = runtime::broadcast::channel<sdk_mqtt::SharedCloudMessage>(50);
  auto [status_tx, status_rx] = runtime::watch::channel(sdk_mqtt::ConnectionStatus{});
  return std::make_shared<sdk_mqtt::MqttClient>("abc", 1, 2, n, std::move(requests), nullptr,
                                                std::move(messages), std::move(status_rx));
}

// What the fake child services did, in order.
struct Journal {
  // Held for every access to events. get() returns a copy, so callers can search or count without
  // holding the lock.
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return events;
  }
  // Position of the first matching event, or the number of events when there is none. A missing
  // event therefore compares as later than all recorded ones, so an order check alone cannot prove
  // that the later event happened.
  std::size_t index_of(const std::string& e) {
    auto ev = get();
    return static_cast<std::size_t>(std::find(ev.begin(), ev.end(), e) - ev.begin());
  }
};

// How a fake service ends: on cancellation, with an error, with an early success, or by throwing.
enum class Behaviour { RunForever, Fail, ReturnEarly, Panic };

// The parameters are taken by value because the coroutine frame outlives the call that creates it.
// Nothing is written to the journal until the task first runs.
asio::awaitable<ServiceOutcome> fake_service(std::shared_ptr<Journal> journal, std::string name,
                                             int generation, Behaviour behaviour,
                                             runtime::CancellationToken wait) {
  // Records the stop from a destructor, so a return, an exception and a wake by cancellation all
  // leave exactly one stop event after the start.
  struct OnStop {
    std::shared_ptr<Journal> j;
    std::string what;
    ~OnStop() { j->add(what); }
  } on_stop{journal, "stop " + name + " " + std::to_string(generation)};
  journal->add("start " + name + " " + std::to_string(generation));
  switch (behaviour) {
    case Behaviour::Fail:
      co_return std::unexpected(app_error::TaskClosedUnexpectedly{runtime::TaskId{0}, "x"});
    case Behaviour::ReturnEarly:
      co_return ServiceOutcome{};
    case Behaviour::Panic:
      throw std::runtime_error("boom");
    case Behaviour::RunForever:
      break;
  }
  // Suspends until the token is cancelled and then returns success, so a cancelled service and one
  // that returns early give the same outcome.
  co_await wait.cancelled();
  co_return ServiceOutcome{};
}

AppError heartbeat_failure() {
  return app_error::Heartbeat{heartbeat_error::Uptime{UptimeSysinfo{}}};
}

asio::awaitable<ServiceOutcome> failing_heartbeat() {
  co_return std::unexpected(heartbeat_failure());
}

// Builds a child whose behaviour can differ by client generation. The lambda is not a coroutine
// itself: it passes copies of its captures to fake_service, so the running task does not depend on
// the ChildService staying alive.
ChildService child(std::shared_ptr<Journal> journal, std::string name,
                   std::shared_ptr<std::atomic<int>> generation,
                   std::function<Behaviour(int)> behaviour_of) {
  ChildService c;
  c.name = name;
  c.run = [=](ClientPtr client, runtime::CancellationToken token) {
    // Undoes fake_client(): 0x2000 / 0x1000 gives generation 2. This works only with those fake
    // pointers.
    const int gen = static_cast<int>(reinterpret_cast<std::uintptr_t>(client.get()) / 0x1000);
    generation->store(gen);
    return fake_service(journal, name, gen, behaviour_of(gen), std::move(token));
  };
  return c;
}

// The display form carries the reason as it is, while the debug form escapes quotes and newlines,
// so it stays on one line. The heartbeat error shows that nested errors add one prefix per level
// in both forms.
TEST(AppError, DisplayAndDebugForms) {
  const AppError e = app_error::TaskClosedUnexpectedly{runtime::TaskId{7}, "a \"q\"\nb"};
  EXPECT_EQ(e.display(), "Task with ID 7 closed unexpectedly: a \"q\"\nb");
  EXPECT_EQ(debug(e), "TaskClosedUnexpectedly(Id(7), \"a \\\"q\\\"\\nb\")");
  const auto h = heartbeat_failure();
  EXPECT_EQ(h.display(), "Heartbeat error: Error while fetching system uptime: sysinfo failed");
  EXPECT_EQ(debug(h), "Heartbeat(Uptime(Sysinfo))");
}

TEST(ServiceTask, StartAndStopLinesPairHoweverTheTaskEnds) {
  test::LogCapture cap;
  run_async([]() -> asio::awaitable<void> {
    auto journal = std::make_shared<Journal>();
    runtime::CancellationToken token;
    ServiceTaskSet set(co_await asio::this_coro::executor);
    spawn_service(set, "cancelled one",
                  fake_service(journal, "a", 1, Behaviour::RunForever, token));
    spawn_service(set, "early one", fake_service(journal, "b", 1, Behaviour::ReturnEarly, token));
    spawn_service(set, "panicking one", fake_service(journal, "c", 1, Behaviour::Panic, token));
    std::vector<std::string> reasons;
    // Only the early and the panicking task can end here, as the first one still waits for the
    // token. Even a clean return comes back as an error, because a service is expected to run
    // until stopped.
    for (int i = 0; i < 2; ++i) {
      auto exit = co_await next_service_exit(set);
      CO_ASSERT_TRUE(!exit.has_value());
      reasons.push_back(closed_reason(exit.error()));
    }
    token.cancel();
    auto last = co_await next_service_exit(set);
    CO_ASSERT_TRUE(!last.has_value());
    reasons.push_back(closed_reason(last.error()));
    EXPECT_TRUE((co_await next_service_exit(set)).has_value());  // the set is empty

    // The first two exits may come in either order. Sorting puts both "exited" reasons before the
    // one that starts with "task".
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons[0], "exited without error (expected to run indefinitely)");
    EXPECT_EQ(reasons[1], "exited without error (expected to run indefinitely)");
    EXPECT_TRUE(reasons[2].starts_with("task ")) << reasons[2];
    EXPECT_TRUE(reasons[2].ends_with(" panicked with message \"boom\"")) << reasons[2];
  });
  const auto lines = cap.messages(kServicesTarget);
  for (const char* name : {"cancelled one", "early one", "panicking one"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), fmt::format("starting {} service...", name)),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), fmt::format("{} service stopped.", name)), 1);
  }
}

// The journal grows to 3 events (three starts), then 9 (three stops and three starts), then 12
// (three stops). Waiting for each count before the next send makes sure that every generation has
// really started before it is replaced.
TEST(Supervisor, ClientChangeRestartsEveryChildAfterAllOldOnesStopped) {
  test::LogCapture cap;
  auto journal = std::make_shared<Journal>();
  run_async([journal]() -> asio::awaitable<void> {
    auto [tx, rx] = runtime::watch::channel<ClientPtr>(nullptr);
    auto generation = std::make_shared<std::atomic<int>>(0);
    auto forever = [](int) { return Behaviour::RunForever; };
    runtime::CancellationToken shutdown;
    SupervisorInputs in = supervisor_inputs(tx.subscribe(), shutdown);
    for (const char* name : {"cloud config", "heartbeat", "reboot"})
      in.services.push_back(child(journal, name, generation, forever));
    ServiceTaskSet top(co_await asio::this_coro::executor);
    top.spawn(run_mqtt_dependent_services(std::move(in)));

    tx.send(fake_client(1));
    while (journal->get().size() < 3) co_await runtime::sleep_for(5ms);
    tx.send(fake_client(2));
    while (journal->get().size() < 9) co_await runtime::sleep_for(5ms);
    tx.send(nullptr);  // no longer provisioned
    while (journal->get().size() < 12) co_await runtime::sleep_for(5ms);
    // No child is left by now, so this checks that the supervisor itself was still waiting for a
    // client and ends with success when told to stop.
    shutdown.cancel();
    auto end = co_await top.join_next();
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->value->has_value());  // success after shutdown
  });
  // The exact count has to hold before the order checks below mean anything, since index_of()
  // gives a missing start the highest position and would let them pass.
  const auto ev = journal->get();
  ASSERT_EQ(ev.size(), 12u) << fmt::format("{}", fmt::join(ev, ", "));
  for (const char* name : {"cloud config", "heartbeat", "reboot"}) {
    // Every stop of the old generation comes before any start of the new one.
    for (const char* other : {"cloud config", "heartbeat", "reboot"})
      EXPECT_LT(journal->index_of(fmt::format("stop {} 1", name)),
                journal->index_of(fmt::format("start {} 2", other)));
    EXPECT_LT(journal->index_of(fmt::format("start {} 2", name)),
              journal->index_of(fmt::format("stop {} 2", name)));
  }
  // The changes from client 1 to 2 and from 2 to none each warn. The first client does not,
  // because no service was running to be restarted.
  const auto warns = cap.messages(kAppCoreTarget);
  EXPECT_EQ(std::count(warns.begin(), warns.end(), "Mqtt client changed, restarting services..."),
            2);
}

TEST(Supervisor, NoWarningWhenNothingRuns) {
  test::LogCapture cap;
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = runtime::watch::channel<ClientPtr>(nullptr);
    runtime::CancellationToken shutdown;
    SupervisorInputs in = supervisor_inputs(tx.subscribe(), shutdown);
    ServiceTaskSet top(co_await asio::this_coro::executor);
    top.spawn(run_mqtt_dependent_services(std::move(in)));
    tx.send(nullptr);
    tx.send(nullptr);
    // Gives the supervisor time to act on the null clients; with an immediate shutdown a wrong
    // warning might never get the chance to appear.
    co_await runtime::sleep_for(20ms);
    shutdown.cancel();
    auto end = co_await top.join_next();
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->value->has_value());
  });
  EXPECT_TRUE(cap.messages(kAppCoreTarget).empty());
}

// A child that ends, cleanly or not, ends the supervisor as well. The text then has two levels:
// the supervisor's task on the outside and the child's task, with its own reason, inside.
TEST(Supervisor, FailingChildEndsItWithTheNestedTaskText) {
  struct Case {
    Behaviour behaviour;
    std::string reason_suffix;
  };
  const std::vector<Case> cases = {
      {Behaviour::ReturnEarly, "exited without error (expected to run indefinitely)"},
      {Behaviour::Panic, "panicked with message \"boom\""},
  };
  for (const auto& c : cases) {
    auto journal = std::make_shared<Journal>();
    std::string text;
    run_async([&]() -> asio::awaitable<void> {
      // The channel already holds client 1, so the children start without a send.
      auto [tx, rx] = runtime::watch::channel<ClientPtr>(fake_client(1));
      auto generation = std::make_shared<std::atomic<int>>(0);
      runtime::CancellationToken shutdown;
      SupervisorInputs in = supervisor_inputs(tx.subscribe(), shutdown);
      in.services.push_back(
          child(journal, "cloud config", generation, [](int) { return Behaviour::RunForever; }));
      const Behaviour b = c.behaviour;
      in.services.push_back(child(journal, "heartbeat", generation, [b](int) { return b; }));
      ServiceTaskSet top(co_await asio::this_coro::executor);
      top.spawn(run_mqtt_dependent_services(std::move(in)));
      auto exit = co_await next_service_exit(top);
      CO_ASSERT_TRUE(!exit.has_value());
      text = exit.error().display();
    });
    EXPECT_TRUE(text.starts_with("Task with ID ")) << text;
    EXPECT_NE(text.find(" closed unexpectedly: Task with ID "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(c.reason_suffix)) << text;
    // The other child was stopped before the supervisor ended.
    EXPECT_NE(journal->index_of("stop cloud config 1"), journal->get().size());
  }
}

// Unlike a panic or an early return, this child returns an error of its own, whose full text must
// come through both task levels unchanged.
TEST(Supervisor, ChildErrorTextReachesStartUpWhole) {
  std::string text;
  run_async([&]() -> asio::awaitable<void> {
    auto [tx, rx] = runtime::watch::channel<ClientPtr>(fake_client(1));
    SupervisorInputs in = supervisor_inputs(tx.subscribe(), runtime::CancellationToken());
    ChildService hb;
    hb.name = "heartbeat";
    hb.run = [](ClientPtr, runtime::CancellationToken) { return failing_heartbeat(); };
    in.services.push_back(std::move(hb));
    ServiceTaskSet top(co_await asio::this_coro::executor);
    top.spawn(run_mqtt_dependent_services(std::move(in)));
    auto exit = co_await next_service_exit(top);
    CO_ASSERT_TRUE(!exit.has_value());
    text = exit.error().display();
  });
  EXPECT_TRUE(text.ends_with(
      " closed unexpectedly: Heartbeat error: Error while fetching system uptime: sysinfo failed"))
      << text;
  // The heartbeat text has no capital T, so the count equals the number of task levels: one for
  // the supervisor and one for the child. A further wrapper would make it 3.
  EXPECT_EQ(std::count(text.begin(), text.end(), 'T'), 2) << text;  // two "Task with ID"
}

// The supervisor's row of the service table starts, for each client, the
// per-client services that the configuration enables, and only those.
TEST(ServiceTable, PerClientServicesFollowTheConfiguration) {
  // The names in started are in alphabetical order, because the names found in the log are sorted
  // before they are compared.
  struct Case {
    bool heartbeat;
    bool pfwd;
    std::vector<std::string> started;
  };
  const std::vector<Case> cases = {
      {true, false, {"cloud config", "heartbeat", "reboot"}},
      {false, true, {"cloud config", "port forwarding", "reboot"}},
      {false, false, {"cloud config", "reboot"}},
  };
  // The supervisor's row is recognised by its empty name.
  const auto supervisor =
      std::find_if(service_table().begin(), service_table().end(),
                   [](const ServiceEntry<AppCore>& e) { return e.name.empty(); });
  ASSERT_NE(supervisor, service_table().end());
  // The reboot service starts here: never with the real facility.
  ::setenv("CORVANTA_EDGE_REBOOT_FACILITY", "fake-fail", 1);
  for (const auto& c : cases) {
    test::LogCapture cap;
    run_async([&]() -> asio::awaitable<void> {
      auto [tx, rx] = runtime::watch::channel<ClientPtr>(nullptr);
      // The core gets the receiving end of the client channel, so the send further down is what
      // makes the supervisor start its children. It is declared before the task set and so
      // outlives it.
      AppCore core{AppConfig{},
                   {},
                   {},
                   Store<DeviceConfiguration>("unused"),
                   runtime::watch::channel<DeviceConfiguration>({}).first,
                   runtime::watch::channel<ProvisioningState>({}).first,
                   rx,
                   std::make_shared<DispatcherState>(16),
                   std::nullopt,
                   std::nullopt,
                   std::nullopt};
      core.config.heartbeat.enabled = c.heartbeat;
      core.config.pfwd.enabled = c.pfwd;
      runtime::CancellationToken shutdown;
      ServiceTaskSet top(co_await asio::this_coro::executor);
      spawn_service(top, std::string(supervisor->name), supervisor->run(core, nullptr, shutdown));
      // Real service bodies run here and use their client, so a fake pointer would not do.
      tx.send(offline_client(1));
      // Polls for at most 400 x 5 ms, about two seconds. Running out of time is not reported here;
      // the comparison of names then fails instead.
      for (int i = 0; i < 400 && cap.messages(kServicesTarget).size() < c.started.size(); ++i)
        co_await runtime::sleep_for(5ms);
      shutdown.cancel();
      co_await drain_tasks(top);
    });
    std::vector<std::string> started;
    // Cuts the name out of "starting NAME service...": 9 characters before it and 11 after, 20 in
    // all. "starting heartbeat service..." has 29, which leaves the 9 of "heartbeat". Stop lines
    // are skipped.
    for (const auto& line : cap.messages(kServicesTarget))
      if (line.starts_with("starting ")) started.push_back(line.substr(9, line.size() - 20));
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, c.started) << c.heartbeat << c.pfwd;
  }
}

// A change made after the service was built but before its task first ran is
// saved all the same.
TEST(ProvisioningService, SavesAChangeMadeBeforeItsTaskRuns) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("provisioning-service-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "provisioning.json";
  run_async([path]() -> asio::awaitable<void> {
    auto [tx, rx] = runtime::watch::channel<ProvisioningState>(ProvisioningState{});
    // The order matters: the service is built first, the change is sent next, and the task is
    // spawned last. A service that took its starting point only when its task ran would see
    // version 7 as nothing new and write no file.
    ProvisioningService svc =
        provisioning_service_new(path.parent_path(), Store<ProvisioningState>(path), tx);
    ProvisioningState changed;
    changed.schema.version = 7;
    tx.send(changed);
    runtime::CancellationToken stop;
    ServiceTaskSet tasks(co_await asio::this_coro::executor);
    tasks.spawn(as_service(provisioning_service_run(std::move(svc), stop)));
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i)
      co_await runtime::sleep_for(5ms);
    // The file may exist before its content is complete, so the task is stopped and drained before
    // the file is read.
    stop.cancel();
    co_await drain_tasks(tasks);
  });
  // Compares the exact bytes: two-space indentation and no newline at the end.
  EXPECT_EQ(test::read_file(path), "{\n  \"schema\": {\n    \"version\": 7\n  }\n}");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvanta::daemon
