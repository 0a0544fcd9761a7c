// The "reboot" service. (Its work comes with the device services; for now it
// runs until the supervisor stops it.)
#pragma once

#include <expected>
#include <string>

#include "runtime/runtime.h"
#include "src/app_core/supervisor.h"

namespace corvanta::daemon {

struct RebootError {
  enum class Kind { FailedToReboot, RebootStateFile } kind;
  std::string inner;
  std::string inner_debug;
  std::string display() const {
    return (kind == Kind::FailedToReboot ? "Could not reboot the system: "
                                         : "Fail to handle reboot state file: ") +
           inner;
  }
};
inline std::string debug(const RebootError& e) {
  return (e.kind == RebootError::Kind::FailedToReboot ? "FailedToReboot(" : "RebootStateFile(") +
         e.inner_debug + ")";
}

asio::awaitable<std::expected<void, RebootError>> reboot_run(ClientPtr client);

}  // namespace corvanta::daemon
