// The daemon's services: the state start-up shares with them and the one
// table of services that start-up and the supervisor walk.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "runtime/runtime.h"
#include "src/app_core/config/app_config.h"
#include "src/app_core/state/device_configuration.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/services/cloud_config.h"
#include "src/services/commands_dispatcher.h"
#include "src/services/mqtt.h"
#include "src/services/provisioning.h"
#include "src/services/service.h"
#include "src/utils/store.h"

namespace corvanta::daemon {

// What start-up builds before the services start. The services that run once
// take their service object out of it when they start.
struct AppCore {
  AppConfig config;
  std::filesystem::path state_dir;
  runtime::CancellationToken shutdown_token;
  Store<DeviceConfiguration> device_config_store;
  runtime::watch::Sender<DeviceConfiguration> device_config_watch;
  runtime::watch::Sender<ProvisioningState> provisioning_state_watch;
  // Copied into new receivers; never waited on itself.
  ClientWatch mqtt_client_watch;
  DispatcherHandle dispatcher_state;
  std::optional<CommandsDispatcher> dispatcher;
  std::optional<ProvisioningService> provisioning;
  std::optional<MqttService> mqtt;
  // Shared by every run of the cloud configuration service.
  UnsavedConfig device_config_unsaved = std::make_shared<std::atomic<bool>>(false);
};

// A receiver of `mqtt_client_watch` for which the current value counts as seen.
ClientWatch new_client_watch(const AppCore& core);

// Every service in start order: the top-level ones as start-up starts them,
// the per-client ones as the supervisor starts them for each client.
std::span<const ServiceEntry<AppCore>> service_table();

}  // namespace corvanta::daemon
