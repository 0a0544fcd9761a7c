// The MQTT service: follows the provisioning state, builds one cloud client
// per provisioned value, publishes the current one on `mqtt_client_watch` and
// runs it until the provisioning state changes or the client fails.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "base/display.h"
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
struct MqttServiceError {
  struct SdkMqtt {
    sdk_mqtt::MqttSdkError inner;
    std::string display() const;
    std::string debug() const;
  };
  // The token settings builder's error.
  struct SecurityBuilder {
    sdk_mqtt::InnerError inner;
    std::string display() const;
    std::string debug() const;
  };
  // Why no client can be used.
  struct ClientUnavailable {
    std::string why;
    std::string display() const;
    std::string debug() const;
  };
  struct Receiver {
    runtime::broadcast::RecvError inner;
    std::string display() const;
    std::string debug() const;
  };
  // A Failed connection status; its text shows only in the debug form.
  struct ClientStatus {
    std::string failure;
    std::string display() const;
    std::string debug() const;
  };

  using Value = std::variant<SdkMqtt, SecurityBuilder, ClientUnavailable, Receiver, ClientStatus>;

  // From any one of the kinds above.
  template <class T>
  requires base::AlternativeOf<T, Value> MqttServiceError(T value)
      : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  static MqttServiceError sdk_mqtt(sdk_mqtt::MqttSdkError e) { return SdkMqtt{std::move(e)}; }
  static MqttServiceError security_builder(sdk_mqtt::InnerError e) {
    return SecurityBuilder{std::move(e)};
  }
  static MqttServiceError client_unavailable(std::string why) {
    return ClientUnavailable{std::move(why)};
  }
  static MqttServiceError receiver(runtime::broadcast::RecvError e) { return Receiver{e}; }
  static MqttServiceError client_status(std::string failure) {
    return ClientStatus{std::move(failure)};
  }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  const Value& value() const { return value_; }

  std::string display() const;

 private:
  Value value_;
};
std::string debug(const MqttServiceError& e);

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
