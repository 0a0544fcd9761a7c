// The MQTT service: follows the provisioning state, builds one cloud client
// per provisioned value, publishes the current one on `mqtt_client_watch` and
// runs it until the provisioning state changes or the client fails.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/one_of.h"
#include "runtime/broadcast.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/error.h"
#include "sdk_mqtt/message.h"
#include "src/app_core/config/app_config.h"
#include "src/app_core/state/provisioning_state.h"

namespace corvanta::daemon {

using sdk_mqtt::ClientPtr;
using sdk_mqtt::ClientWatch;

inline constexpr const char* kMqttServiceTarget = "corvanta_edge_daemon::services::mqtt";

// Error of the MQTT service and of the guard that hands its client to callers.
namespace mqtt_service_error {
using base::Detailed;
using base::Wraps;

using SdkMqtt = Wraps<sdk_mqtt::MqttSdkError, "SdkMqtt", "Mqtt SDK error: ">;
// The token settings builder's error.
using SecurityBuilder = Wraps<sdk_mqtt::InnerError, "SecurityBuilder", "Security builder error: ">;
// Why no client can be used.
using ClientUnavailable = Wraps<std::string, "ClientUnavailable", "Mqtt client is unavailable: ">;
using Receiver =
    Wraps<runtime::broadcast::RecvError, "Receiver", "Failed to receive from mqtt receiver: ">;
// A Failed connection status; its text shows only in the debug form.
using ClientStatus = Detailed<"ClientStatus", "Client status error.">;
}  // namespace mqtt_service_error

using MqttServiceError =
    base::OneOf<mqtt_service_error::SdkMqtt, mqtt_service_error::SecurityBuilder,
                mqtt_service_error::ClientUnavailable, mqtt_service_error::Receiver,
                mqtt_service_error::ClientStatus>;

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
