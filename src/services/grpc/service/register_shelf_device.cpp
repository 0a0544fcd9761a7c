/*
 * Registers a device on a shelf. The request becomes a ProvisioningCall whose register_device
 * callback makes the REST call, and run_provisioning_call runs the shared steps around it. The
 * callback gets the client and the public key, and gives back the shelf state or the gRPC status
 * to answer. The response message itself is left empty: success is all it tells.
 */
#include <fmt/format.h>

#include <functional>

#include "sdk_api/serial_number.h"
#include "src/services/grpc/service/local_provisioning.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {
namespace {

asio::awaitable<std::expected<ProvisioningState, grpc::Status>> register_on_shelf(
    edge::RegisterShelfRequest request, sdk_api::DeviceApiClient client, std::string public_pem) {
  // Copied before the client is moved into the call below. The state records the URL the client
  // was made with, not the request's field, which may be empty.
  std::string api_base_url = client.api_base_url;
  sdk_api::ShelfDeviceBody body{request.serial_number(), std::move(public_pem)};
  auto call = sdk_api::api_register_shelf_device(std::move(client), request.project_id(),
                                                 request.region_id(), request.asset_type_id(),
                                                 std::move(body));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(api_error_to_status(answer.error()));
  // The cloud's serial becomes the stored identity, a URL segment of the poll
  // and a topic level: it passes the same rule as a local one.
  auto serial = sdk_api::validate_serial_number(std::move(answer->serial_number));
  if (!serial)
    co_return std::unexpected(grpc::Status(
        grpc::StatusCode::INTERNAL, fmt::format(texts::kAnsweredSerialInvalid, serial.error())));

  ShelfState shelf;
  shelf.identity.serial = std::move(*serial);
  shelf.identity.asset_type = answer->asset_type_id;
  shelf.identity.project = answer->project_id;
  // The region is the request's own, while serial, asset type and project are the ones the cloud
  // answered.
  shelf.identity.region = request.region_id();
  shelf.identity.certificate = device_key_files();
  shelf.api_base_url = std::move(api_base_url);
  ProvisioningState state;
  state.kind = std::move(shelf);
  co_return state;
}

}  // namespace

asio::awaitable<CallResult<edge::RegisterShelfResponse>> register_shelf_device(
    std::shared_ptr<LocalProvisioningService> service, edge::RegisterShelfRequest request) {
  ProvisioningCall call;
  call.api_base_url = request.api_base_url();
  call.bearer_token = request.access_token();
  call.serial_number = request.serial_number();
  // Comes last, since the fields above are read from the request before it is moved into the
  // callback.
  call.register_device = std::bind_front(&register_on_shelf, std::move(request));
  auto steps = run_provisioning_call(std::move(service), std::move(call));
  auto done = co_await std::move(steps);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return edge::RegisterShelfResponse{};
}

}  // namespace corvanta::daemon
