#include "src/services/heartbeat.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "sdk_mqtt/client.h"

namespace corvanta::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using sdk_mqtt::ConnectionStatus;

asio::awaitable<void> wait_until(Clock::time_point due) {
  asio::steady_timer timer(co_await asio::this_coro::executor, due);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ends at the first status other than Connected, the current one included;
// a stream that ends yields nothing, so the wait then lasts until cancelled.
asio::awaitable<void> wait_connection_lost(const sdk_mqtt::MqttClient& client) {
  auto stream = sdk_mqtt::client_status_stream(client);
  for (;;) {
    auto status = co_await sdk_mqtt::next_client_status(stream);
    if (!status) break;
    if (status->kind != ConnectionStatus::Kind::Connected) co_return;
  }
  co_await runtime::until_cancelled();
}

// Until the client reports Connected, or its status stream ends.
asio::awaitable<void> wait_connected(const sdk_mqtt::MqttClient& client) {
  auto stream = sdk_mqtt::client_status_stream(client);
  for (;;) {
    auto status = co_await sdk_mqtt::next_client_status(stream);
    if (!status || status->kind == ConnectionStatus::Kind::Connected) co_return;
  }
}

}  // namespace

std::chrono::nanoseconds heartbeat_period(std::uint64_t interval_min) {
  std::uint64_t minute_ms = 60'000;
  if (const char* text = std::getenv(kTestMinuteEnv)) {
    const std::uint64_t v = std::strtoull(text, nullptr, 10);
    if (v > 0) minute_ms = v;
  }
  constexpr std::uint64_t kMaxMs = std::chrono::nanoseconds::max().count() / 1'000'000;
  if (interval_min > kMaxMs / minute_ms) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(interval_min * minute_ms);
}

namespace {

std::expected<std::chrono::seconds, UptimeError> system_uptime() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::unexpected(UptimeError{UptimeSysinfo{}});
  return std::chrono::seconds(std::max<long>(info.uptime, 0));
}

asio::awaitable<std::expected<void, HeartbeatError>> beat(HeartbeatInputs service) {
  const auto period =
      std::max<std::chrono::nanoseconds>(service.interval, std::chrono::milliseconds(1));
  // The first beat is due at once. A beat delivered late (it came due while
  // the service was not waiting) moves the schedule: the next one is due a
  // full period after it, so an outage never ends in a burst.
  Clock::time_point due = Clock::now();
  co_await runtime::sleep_for(std::chrono::seconds(1));
  for (;;) {
    const bool late = Clock::now() >= due;
    auto tick = wait_until(due);
    auto lost = wait_connection_lost(*service.client);
    auto first = co_await runtime::race(std::move(tick), std::move(lost));
    if (first.index() == 1) {
      base::log::warn(kHeartbeatTarget,
                      "Halting heartbeat transmission while MQTT connection is unavailable.");
      co_await wait_connected(*service.client);
      continue;
    }
    due = late ? Clock::now() + period : due + period;
    base::log::info(kHeartbeatTarget, "Sending heartbeat");
    auto uptime = service.uptime ? service.uptime() : system_uptime();
    if (!uptime) co_return std::unexpected(HeartbeatError{heartbeat_error::Uptime{uptime.error()}});
    sdk_mqtt::HeartBeat beat;
    beat.uptime = static_cast<std::uint64_t>(uptime->count());
    auto published = co_await sdk_mqtt::publish_heartbeat(*service.client, beat);
    if (!published)
      base::log::error(kHeartbeatTarget, "Failed to publish heartbeat: {}", published.error());
  }
}

}  // namespace

asio::awaitable<std::expected<void, HeartbeatError>> heartbeat_run(
    HeartbeatInputs inputs, runtime::CancellationToken token) {
  co_return co_await runtime::run_until_cancelled(token, beat(std::move(inputs)));
}

}  // namespace corvanta::daemon
