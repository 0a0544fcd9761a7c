// The "cloud config" service: keeps the device configuration in step with the
// cloud. Configuration messages and configuration-update commands are stored
// as compact JSON text in `device_config_watch` and "device_config.json";
// commands are answered with a command status.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/one_of.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/publish.h"
#include "src/app_core/state/device_configuration.h"
#include "src/services/commands_dispatcher.h"
#include "src/utils/store.h"

namespace corvanta::daemon {

inline constexpr const char* kCloudConfigTarget = "corvanta_edge_daemon::services::cloud_config";

namespace cloud_config_error {
using Store = base::Wraps<StoreError, "Store", "Error while saving the device configuration: ">;
using Serialization = base::Wraps<base::json::Error, "Serialization",
                                  "Error while deserializing the device configuration: ">;
}  // namespace cloud_config_error

// Reported through log lines and statuses; the service never ends with it.
using CloudConfigError = base::OneOf<cloud_config_error::Store, cloud_config_error::Serialization>;

// Whether the configuration in memory may be missing from the file: set before
// each save and cleared by a save that succeeded. One for the daemon, so that a
// later run (a new client replaying the same command) still writes the file.
using UnsavedConfig = std::shared_ptr<std::atomic<bool>>;

struct CloudConfigInputs {
  Store<DeviceConfiguration> store;
  mutable runtime::watch::Sender<DeviceConfiguration> device_config;  // replaced under its lock
  sdk_mqtt::ClientPtr client;
  DispatcherHandle dispatcher;
  UnsavedConfig unsaved = std::make_shared<std::atomic<bool>>(false);
};

// The outcome of applying one configuration: its text is logged and, for a
// command, published as the status message.
struct ApplyOutcome {
  bool success = false;
  std::string text;
};

asio::awaitable<std::expected<void, CloudConfigError>> cloud_config_run(
    CloudConfigInputs inputs, runtime::CancellationToken token);

asio::awaitable<ApplyOutcome> apply_device_configuration(const CloudConfigInputs& service,
                                                         nlohmann::json value);

// A failed publication is logged and otherwise ignored.
asio::awaitable<void> publish_config_status(const CloudConfigInputs& service,
                                            std::uint64_t command_id,
                                            sdk_mqtt::CommandStatus status, std::string message);

}  // namespace corvanta::daemon
