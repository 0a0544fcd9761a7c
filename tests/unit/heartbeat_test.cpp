/*
 * Runs the heartbeat service against a device link whose connection status the test sends and
 * whose published messages it takes back, so that one outage can be staged and the beats around it
 * checked. Time is real and read from the steady clock, which is why gaps are tested as lower
 * bounds. The other tests give the service an uptime source that fails, compare error texts and
 * turn configured minutes into a period.
 */
#include <sys/sysinfo.h>

#include <gtest/gtest.h>

#include "src/services/heartbeat.h"
#include "tests/unit/device_link.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sdk_mqtt::ConnectionStatus;
using test::run_async;

TEST(Heartbeat, BeatsCarryTheUptimeAndPauseWhileDisconnected) {
  test::LogCapture cap;
  auto link = test::DeviceLink::make();
  auto* l = &link;
  const auto period = 300ms;
  run_async([l, period, &cap]() -> asio::awaitable<void> {
    runtime::TaskSet<std::expected<void, HeartbeatError>> tasks(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    tasks.spawn(heartbeat_run(HeartbeatInputs{period, l->client}, runtime::CancellationToken{}));

    auto first = co_await l->next_published();
    const auto first_at = Clock::now();
    EXPECT_GE(first_at - start, 1s) << "the first beat follows a pause of one second";
    EXPECT_EQ(first.topic, "registries/3/devices/abc/heartbeat");
    const auto beat = nlohmann::json::parse(first.payload);
    EXPECT_EQ(beat.size(), 1u);
    struct sysinfo info {};
    CO_ASSERT_TRUE(::sysinfo(&info) == 0);
    EXPECT_NEAR(beat.at("uptime").get<double>(), static_cast<double>(info.uptime), 2.0);
    (void)co_await l->next_published();
    // The first beat is timed when the test receives it, perhaps a little after it was sent, so
    // the gap can look short. Nine tenths of 300 ms asks for at least 270 ms.
    EXPECT_GE(Clock::now() - first_at, period * 9 / 10);

    // An outage of several periods, with every kind of status on the way.
    l->status.send(ConnectionStatus::disconnected());
    // The logged line shows that the service has noticed the disconnection. Emptying the published
    // messages any earlier could miss a beat still on its way, and the check after the outage
    // would fail.
    const bool halted = co_await test::wait_logged(
        cap, kHeartbeatTarget,
        "Halting heartbeat transmission while MQTT connection is unavailable.");
    EXPECT_TRUE(halted);
    (void)l->take_published();  // a beat may have raced the disconnection
    l->status.send(ConnectionStatus::failed("broker gone"));
    l->status.send(ConnectionStatus::disconnected());
    // Four periods are 1200 ms, long enough for several beats if the timer kept publishing.
    co_await runtime::sleep_for(4 * period);  // the outage itself
    EXPECT_TRUE(l->take_published().empty()) << "no beat while disconnected";
    l->status.send(ConnectionStatus::connected());

    // One beat at once, the next a full period later: no catch-up burst.
    (void)co_await l->next_published();
    const auto resumed_at = Clock::now();
    (void)co_await l->next_published();
    EXPECT_GE(Clock::now() - resumed_at, period * 9 / 10);
    const auto msgs = cap.messages(kHeartbeatTarget);
    // Disconnected, Failed and Disconnected again form one outage, logged once.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                         "Halting heartbeat transmission while MQTT connection is unavailable."),
              1);
    co_await test::stop_all(tasks);
  });
}

TEST(Heartbeat, AnUptimeFailureEndsTheServiceWithoutABeat) {
  auto link = test::DeviceLink::make();
  auto* l = &link;
  run_async([l]() -> asio::awaitable<void> {
    // The third member replaces the uptime source with one that fails on its first call.
    HeartbeatInputs inputs{100ms, l->client, [] {
                             return std::expected<std::chrono::seconds, UptimeError>(
                                 std::unexpected(UptimeError{UptimeSysinfo{}}));
                           }};
    runtime::CancellationToken token;
    auto run = heartbeat_run(std::move(inputs), token);
    const auto ended = co_await std::move(run);
    CO_ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(debug(ended.error()), "Uptime(Sysinfo)");
    EXPECT_TRUE(l->take_published().empty());
  });
}

TEST(Heartbeat, ErrorTexts) {
  const HeartbeatError e{heartbeat_error::Uptime{UptimeError{UptimeSysinfo{}}}};
  EXPECT_EQ(fmt::format("{}", e), "Error while fetching system uptime: sysinfo failed");
  EXPECT_EQ(debug(e), "Uptime(Sysinfo)");
}

TEST(Heartbeat, PeriodOfTheConfiguredMinutes) {
  ::unsetenv(kTestMinuteEnv);
  EXPECT_EQ(heartbeat_period(15), 15min);
  ::setenv(kTestMinuteEnv, "250", 1);
  // With the variable at 250 a configured minute lasts 250 ms, so 2 minutes give 500 ms.
  EXPECT_EQ(heartbeat_period(2), 500ms);
  ::unsetenv(kTestMinuteEnv);
}

}  // namespace
}  // namespace corvanta::daemon
