// The "heartbeat" service: publishes the system uptime at a fixed interval
// while the MQTT connection is up, and pauses while it is down.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/one_of.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"

namespace corvanta::daemon {

inline constexpr const char* kHeartbeatTarget = "corvanta_edge_daemon::services::heartbeat";

// The system uptime could not be read.
using UptimeSysinfo = base::Bare<"Sysinfo", "sysinfo failed">;
using UptimeError = base::OneOf<UptimeSysinfo>;

namespace heartbeat_error {
using Uptime = base::Wraps<UptimeError, "Uptime", "Error while fetching system uptime: ">;
}  // namespace heartbeat_error

using HeartbeatError = base::OneOf<heartbeat_error::Uptime>;

// Seconds since boot.
using UptimeSource = std::function<std::expected<std::chrono::seconds, UptimeError>()>;

struct HeartbeatInputs {
  std::chrono::nanoseconds interval;  // positive
  sdk_mqtt::ClientPtr client;
  UptimeSource uptime = {};  // the system's when empty
};

// The period of a configured interval of whole minutes. Tests shorten the
// minute through CORVANTA_EDGE_TEST_MINUTE_MS (milliseconds per minute) so
// that no test waits a real one.
inline constexpr const char* kTestMinuteEnv = "CORVANTA_EDGE_TEST_MINUTE_MS";
std::chrono::nanoseconds heartbeat_period(std::uint64_t interval_min);

// Ends with an uptime failure, or with success once `token` is cancelled.
asio::awaitable<std::expected<void, HeartbeatError>> heartbeat_run(
    HeartbeatInputs inputs, runtime::CancellationToken token);

}  // namespace corvanta::daemon
