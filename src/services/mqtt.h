// The MQTT service: owns the life of the cloud client and publishes the
// current one on `mqtt_client_watch`.
#pragma once

#include <expected>
#include <filesystem>

#include "runtime/runtime.h"
#include "src/app_core/config/app_config.h"
#include "src/app_core/supervisor.h"
#include "src/services/mqtt_error.h"

namespace corvanta::daemon {

struct MqttService {
  std::filesystem::path state_dir;
  MqttConfig config;
  runtime::watch::Sender<ClientPtr> clients;
};

MqttService new_mqtt_service(std::filesystem::path state_dir, MqttConfig config);

// A receiver for which the current value counts as seen.
ClientWatch mqtt_client_watch_receiver(const MqttService& service);

asio::awaitable<std::expected<void, MqttServiceError>> mqtt_service_run(MqttService service);

}  // namespace corvanta::daemon
