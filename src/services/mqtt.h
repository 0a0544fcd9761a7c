// The MQTT service: follows the provisioning state, builds one cloud client
// per provisioned value, publishes the current one on `mqtt_client_watch` and
// runs it until the provisioning state changes or the client fails.
#pragma once

#include <expected>
#include <filesystem>

#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/message.h"
#include "sdk_mqtt/service_error.h"
#include "src/app_core/config/app_config.h"
#include "src/app_core/state/provisioning_state.h"

namespace corvanta::daemon {

using sdk_mqtt::ClientPtr;
using sdk_mqtt::ClientWatch;
using sdk_mqtt::MqttServiceError;

inline constexpr const char* kMqttServiceTarget = "corvanta_edge_daemon::services::mqtt";

struct MqttService {
  std::filesystem::path state_dir;
  MqttConfig config;
  runtime::watch::Receiver<ProvisioningState> provisioning;
  runtime::watch::Sender<ClientPtr> clients;
};

// `mqtt_client_watch` starts with no client.
MqttService new_mqtt_service(std::filesystem::path state_dir, MqttConfig config,
                             runtime::watch::Receiver<ProvisioningState> provisioning);

// A receiver for which the current value counts as seen.
ClientWatch mqtt_client_watch_receiver(const MqttService& service);

// Runs until a client fails for good or `token` is cancelled; never returns
// success by itself.
asio::awaitable<std::expected<void, MqttServiceError>> mqtt_service_run(
    MqttService service, runtime::CancellationToken token);

// Subscribes the four device topics on the first successful CONNACK of the
// client, after every reconnection that kept no session, and after a lag
// that may have lost such a CONNACK; ends only when the broadcast closes or
// a subscription cannot be queued.
asio::awaitable<std::expected<void, MqttServiceError>> subscribe_on_connack(
    ClientPtr client, runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> messages);

// The current client, when the device is provisioned and the client reports
// itself connected.
std::expected<ClientPtr, MqttServiceError> require_mqtt_client(const ClientWatch& clients);

}  // namespace corvanta::daemon
