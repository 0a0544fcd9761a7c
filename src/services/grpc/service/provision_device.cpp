/*
 * Registers a device in a registry under the serial number the request gives. The handler packs
 * the request into a ProvisioningCall and leaves the steps to run_provisioning_call, which calls
 * back into provision_in_registry with an API client and the public key. That callback returns the
 * state to store, or the API's error as a gRPC status.
 */
#include <functional>

#include "src/services/grpc/service/local_provisioning.h"

namespace corvanta::daemon {
namespace {

asio::awaitable<std::expected<ProvisioningState, grpc::Status>> provision_in_registry(
    edge::ProvisionRequest request, sdk_api::DeviceApiClient client, std::string public_pem) {
  sdk_api::ProvisionBody body;
  body.project_id = request.project_id();
  body.region_id = request.region_id();
  body.registry_id = request.registry_id();
  body.serial_number = request.serial_number();
  body.access_token = request.access_token();
  // The cloud gets only the public half of the key pair; the state below names the key files
  // instead of holding keys.
  body.secret = std::move(public_pem);
  body.asset_type_id = request.asset_type_id();
  auto call =
      sdk_api::api_provision(std::move(client), std::move(body), request.replace_existing());
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(api_error_to_status(answer.error()));

  ProvisionedState provisioned;
  provisioned.identity.serial = request.serial_number();
  provisioned.identity.project = request.project_id();
  provisioned.identity.region = request.region_id();
  provisioned.identity.registry = request.registry_id();
  provisioned.identity.certificate = device_key_files();
  provisioned.mqtt.broker.host = std::move(answer->mqtt.host);
  provisioned.mqtt.broker.port = answer->mqtt.port;
  ProvisioningState state;
  state.kind = std::move(provisioned);
  co_return state;
}

}  // namespace

asio::awaitable<CallResult<edge::ProvisionResponse>> provision_device(
    std::shared_ptr<LocalProvisioningService> service, edge::ProvisionRequest request) {
  ProvisioningCall call;
  call.api_base_url = request.api_base_url();
  call.serial_number = request.serial_number();
  // The request is moved away here, so its URL and serial are read first.
  call.register_device = std::bind_front(&provision_in_registry, std::move(request));
  auto steps = run_provisioning_call(std::move(service), std::move(call));
  auto done = co_await std::move(steps);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return edge::ProvisionResponse{};
}

}  // namespace corvanta::daemon
