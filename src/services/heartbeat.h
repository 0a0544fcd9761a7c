// The "heartbeat" service. (Its work comes with the device services; for now it
// runs until its token is cancelled.)
#pragma once

#include <expected>
#include <string>

#include "base/one_of.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"

namespace corvanta::daemon {

// The system uptime could not be read.
struct UptimeSysinfo {
  std::string display() const { return "sysinfo failed"; }
};
inline std::string debug(const UptimeSysinfo&) {
  return "Sysinfo";
}
using UptimeError = base::OneOf<UptimeSysinfo>;

namespace heartbeat_error {
struct Uptime {
  UptimeError error;
  std::string display() const { return "Error while fetching system uptime: " + error.display(); }
};
inline std::string debug(const Uptime& e) {
  return "Uptime(" + debug(e.error) + ")";
}
}  // namespace heartbeat_error

using HeartbeatError = base::OneOf<heartbeat_error::Uptime>;

struct HeartbeatInputs {
  sdk_mqtt::ClientPtr client;
};

asio::awaitable<std::expected<void, HeartbeatError>> heartbeat_run(
    HeartbeatInputs inputs, runtime::CancellationToken token);

}  // namespace corvanta::daemon
