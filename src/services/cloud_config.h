// The "cloud config" service. (Its work comes with the device services; for now it
// runs until the supervisor stops it.)
#pragma once

#include <expected>
#include <string>

#include "runtime/runtime.h"
#include "src/app_core/supervisor.h"

namespace corvanta::daemon {

struct CloudConfigError {
  enum class Kind { Save, Deserialize } kind;
  std::string inner;
  std::string inner_debug;
  std::string display() const {
    return (kind == Kind::Save ? "Error while saving the device configuration: "
                               : "Error while deserializing the device configuration: ") +
           inner;
  }
};
inline std::string debug(const CloudConfigError& e) {
  return (e.kind == CloudConfigError::Kind::Save ? "Save(" : "Deserialize(") + e.inner_debug + ")";
}

asio::awaitable<std::expected<void, CloudConfigError>> cloud_config_run(ClientPtr client);

}  // namespace corvanta::daemon
