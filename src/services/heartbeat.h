// The "heartbeat" service. (Its work comes with the device services; for now it
// runs until the supervisor stops it.)
#pragma once

#include <expected>
#include <string>

#include "runtime/runtime.h"
#include "src/app_core/supervisor.h"

namespace corvanta::daemon {

struct HeartbeatError {
  std::string uptime_error;  // the system error of the uptime query
  std::string uptime_error_debug;
  std::string display() const { return "Error while fetching system uptime: " + uptime_error; }
};
inline std::string debug(const HeartbeatError& e) {
  return "Uptime(" + e.uptime_error_debug + ")";
}

asio::awaitable<std::expected<void, HeartbeatError>> heartbeat_run(ClientPtr client);

}  // namespace corvanta::daemon
