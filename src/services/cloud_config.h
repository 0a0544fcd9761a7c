// The "cloud config" service. (Its work comes with the device services; for now it
// runs until its token is cancelled.)
#pragma once

#include <expected>
#include <string>

#include "base/json_reader.h"
#include "base/one_of.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "src/utils/store.h"

namespace corvanta::daemon {

namespace cloud_config_error {
struct Store {
  StoreError error;
  std::string display() const {
    return "Error while saving the device configuration: " + error.display();
  }
};
inline std::string debug(const Store& e) {
  return "Store(" + debug(e.error) + ")";
}

struct Serialization {
  base::json::Error error;
  std::string display() const {
    return "Error while deserializing the device configuration: " + error.display();
  }
};
inline std::string debug(const Serialization& e) {
  return "Serialization(" + base::json::debug(e.error) + ")";
}
}  // namespace cloud_config_error

using CloudConfigError = base::OneOf<cloud_config_error::Store, cloud_config_error::Serialization>;

struct CloudConfigInputs {
  sdk_mqtt::ClientPtr client;
};

asio::awaitable<std::expected<void, CloudConfigError>> cloud_config_run(
    CloudConfigInputs inputs, runtime::CancellationToken token);

}  // namespace corvanta::daemon
