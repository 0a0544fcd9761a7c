// The records of the six local services, each built once by the server and
// shared by every call. Each handler lives in a file of its own beside this.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <google/protobuf/empty.pb.h>

#include "actions.pb.h"
#include "configuration.pb.h"
#include "provisioning.pb.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "src/app_core/config/app_config.h"
#include "src/app_core/state/device_configuration.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/services/commands_dispatcher.h"
#include "src/services/firmware/pending_commands.h"
#include "src/services/grpc/call_bridge.h"
#include "src/services/grpc/stream_shutdown.h"
#include "states.pb.h"
#include "telemetry.pb.h"
#include "update.pb.h"

namespace corvanta::daemon {

namespace edge = com::corvanta::edge::v1;
using Empty = google::protobuf::Empty;
using grpc_bridge::CallResult;
using grpc_bridge::RequestStream;
using grpc_bridge::ResponseWriter;

// Filled by position in its factory: moving a field here changes which value it receives there.
struct LocalProvisioningService {
  // Where run_provisioning_call makes and writes the device's key pair; the calls mutex keeps two
  // calls from doing so at once.
  std::filesystem::path state_dir;
  // Used when a request's own base URL is empty.
  std::string default_api_base_url;
  // Gets the new state as the last step of a successful call, once the key files are written.
  runtime::watch::Sender<ProvisioningState> provisioning;
  // Held by a call from its key pair to its state hand-over: two calls at once
  // must not register different keys or interleave their key files.
  runtime::AsyncMutex calls;
};
struct ActionsService {
  sdk_mqtt::ClientWatch clients;
  StreamShutdownListener stream_shutdown;
};
struct TelemetryService {
  sdk_mqtt::ClientWatch clients;
};
struct ConfigurationService {
  runtime::watch::Sender<DeviceConfiguration> device_config;
  StreamShutdownListener stream_shutdown;
};
struct StatesEventService {
  sdk_mqtt::ClientWatch clients;
};
struct FirmwareUpdateService {
  // Its max_batch_size and batch_timeout_ms set the limits for the batches of each Subscribe call.
  FirmwareUpdateConfig config;
  // UpdateStatus takes its client from here on each call and returns the guard's error when there
  // is none to use; Subscribe hands the watch to its subscription.
  sdk_mqtt::ClientWatch clients;
  // Each Subscribe call opens its own firmware subscription on this dispatcher.
  DispatcherHandle dispatcher;
  StreamShutdownListener stream_shutdown;
  // Leads from a request ID and a serial number to the cloud's command ID. Each subscription
  // shares it; UpdateStatus removes an entry after publishing its final status.
  std::shared_ptr<PendingFirmwareCommands> pending;
};

std::shared_ptr<LocalProvisioningService> new_provisioning_service(
    std::filesystem::path state_dir, std::string default_api_base_url,
    runtime::watch::Sender<ProvisioningState> provisioning);
std::shared_ptr<ActionsService> new_actions_service(sdk_mqtt::ClientWatch clients,
                                                    StreamShutdownListener stream_shutdown);
std::shared_ptr<TelemetryService> new_telemetry_service(sdk_mqtt::ClientWatch clients);
std::shared_ptr<ConfigurationService> new_configuration_service(
    runtime::watch::Sender<DeviceConfiguration> device_config,
    StreamShutdownListener stream_shutdown);
std::shared_ptr<StatesEventService> new_states_event_service(sdk_mqtt::ClientWatch clients);
// Takes no pending table: the factory makes a new one, so two services built here do not share
// commands.
std::shared_ptr<FirmwareUpdateService> new_firmware_update_service(
    FirmwareUpdateConfig config, sdk_mqtt::ClientWatch clients, DispatcherHandle dispatcher,
    StreamShutdownListener stream_shutdown);

// The handlers, one file each.
asio::awaitable<CallResult<edge::ProvisionResponse>> provision_device(
    std::shared_ptr<LocalProvisioningService> service, edge::ProvisionRequest request);
// The token goes to the API client as its bearer token, while provision_device sends it in the
// request body. The answered serial, not the requested one, becomes the stored identity.
asio::awaitable<CallResult<edge::RegisterShelfResponse>> register_shelf_device(
    std::shared_ptr<LocalProvisioningService> service, edge::RegisterShelfRequest request);

// The writer is taken by reference and must outlive the coroutine; the service pointer is taken by
// value, so that the record lives as long as the call.
asio::awaitable<grpc::Status> actions_subscribe(std::shared_ptr<ActionsService> service,
                                                Empty request,
                                                ResponseWriter<edge::ActionRequest>& responses);
asio::awaitable<CallResult<Empty>> actions_update_status(std::shared_ptr<ActionsService> service,
                                                         edge::ActionResponse request);

asio::awaitable<CallResult<Empty>> telemetry_publish_one(std::shared_ptr<TelemetryService> service,
                                                         edge::TelemetryRequest request);
// The request stream is borrowed too: it must stay alive until the coroutine ends.
asio::awaitable<CallResult<Empty>> telemetry_publish(
    std::shared_ptr<TelemetryService> service, RequestStream<edge::TelemetryRequest>& requests);

asio::awaitable<CallResult<edge::ConfigData>> configuration_get(
    std::shared_ptr<ConfigurationService> service, Empty request);
asio::awaitable<grpc::Status> configuration_update_stream(
    std::shared_ptr<ConfigurationService> service, Empty request,
    ResponseWriter<edge::UpdateData>& responses);

asio::awaitable<CallResult<Empty>> states_publish_json(std::shared_ptr<StatesEventService> service,
                                                       edge::StateJsonData request);

asio::awaitable<grpc::Status> firmware_update_subscribe(
    std::shared_ptr<FirmwareUpdateService> service, Empty request,
    ResponseWriter<edge::FirmwareUpdateRequest>& responses);
// Takes the request by value, since it is read again after each awaited publish.
asio::awaitable<CallResult<Empty>> firmware_update_status(
    std::shared_ptr<FirmwareUpdateService> service, edge::FirmwareUpdateResponse request);

}  // namespace corvanta::daemon
