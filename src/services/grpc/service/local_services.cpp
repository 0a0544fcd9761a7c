/*
 * Builds the shared records behind the local API's handlers. Each factory moves its arguments into
 * a record and returns it as a shared pointer, so that calls running at once work on the same
 * senders, client watch and pending table.
 */
#include "src/services/grpc/service/local_services.h"

namespace corvanta::daemon {

std::shared_ptr<LocalProvisioningService> new_provisioning_service(
    std::filesystem::path state_dir, std::string default_api_base_url,
    runtime::watch::Sender<ProvisioningState> provisioning) {
  // The values follow the field order of the record, and the closing braces make a fresh mutex.
  // The record is moved into its shared storage, so its fields must allow that.
  return std::make_shared<LocalProvisioningService>(LocalProvisioningService{
      std::move(state_dir), std::move(default_api_base_url), std::move(provisioning), {}});
}

std::shared_ptr<ActionsService> new_actions_service(sdk_mqtt::ClientWatch clients,
                                                    StreamShutdownListener stream_shutdown) {
  return std::make_shared<ActionsService>(
      ActionsService{std::move(clients), std::move(stream_shutdown)});
}

std::shared_ptr<TelemetryService> new_telemetry_service(sdk_mqtt::ClientWatch clients) {
  return std::make_shared<TelemetryService>(TelemetryService{std::move(clients)});
}

std::shared_ptr<ConfigurationService> new_configuration_service(
    runtime::watch::Sender<DeviceConfiguration> device_config,
    StreamShutdownListener stream_shutdown) {
  return std::make_shared<ConfigurationService>(
      ConfigurationService{std::move(device_config), std::move(stream_shutdown)});
}

std::shared_ptr<StatesEventService> new_states_event_service(sdk_mqtt::ClientWatch clients) {
  return std::make_shared<StatesEventService>(StatesEventService{std::move(clients)});
}

std::shared_ptr<FirmwareUpdateService> new_firmware_update_service(
    FirmwareUpdateConfig config, sdk_mqtt::ClientWatch clients, DispatcherHandle dispatcher,
    StreamShutdownListener stream_shutdown) {
  // One pending table per service: Subscribe and UpdateStatus must share it, or a reported serial
  // would not find its command.
  return std::make_shared<FirmwareUpdateService>(FirmwareUpdateService{
      std::move(config), std::move(clients), std::move(dispatcher), std::move(stream_shutdown),
      std::make_shared<PendingFirmwareCommands>()});
}

}  // namespace corvanta::daemon
