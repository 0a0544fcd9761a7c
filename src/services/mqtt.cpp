#include "src/services/mqtt.h"

namespace corvanta::daemon {

MqttService new_mqtt_service(std::filesystem::path state_dir, MqttConfig config,
                             runtime::watch::Receiver<ProvisioningState> provisioning) {
  auto [tx, rx] = runtime::watch::channel<ClientPtr>(nullptr);
  return MqttService{std::move(state_dir), std::move(config), std::move(provisioning),
                     std::move(tx)};
}

ClientWatch mqtt_client_watch_receiver(const MqttService& service) {
  return service.clients.subscribe();
}

// The cloud client comes with the live MQTT link; until then no client is
// ever published.
asio::awaitable<std::expected<void, MqttServiceError>> mqtt_service_run(MqttService) {
  runtime::CancellationToken never;
  co_await never.cancelled();
  co_return std::expected<void, MqttServiceError>{};
}

}  // namespace corvanta::daemon
