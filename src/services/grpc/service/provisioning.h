// Provisioning: the device registered with the cloud from a local request,
// into a registry (Provision) or on a shelf (RegisterShelfDevice); with what
// the two methods share, the steps around their REST call and the statuses
// that device API failures become.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "provisioning.pb.h"
#include "runtime/runtime.h"
#include "sdk_api/client.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/services/grpc/service/local_api.h"
#include "src/utils/crypto.h"

namespace corvanta::daemon {

struct LocalProvisioningService {
  std::filesystem::path state_dir;
  std::string default_api_base_url;
  runtime::watch::Sender<ProvisioningState> provisioning;
  // Held by a call from its key pair to its state hand-over: two calls at once
  // must not register different keys or interleave their key files.
  runtime::AsyncMutex calls;
};

std::shared_ptr<LocalProvisioningService> new_provisioning_service(
    std::filesystem::path state_dir, std::string default_api_base_url,
    runtime::watch::Sender<ProvisioningState> provisioning);

asio::awaitable<CallResult<edge::ProvisionResponse>> provision_device(
    std::shared_ptr<LocalProvisioningService> service, edge::ProvisionRequest request);
asio::awaitable<CallResult<edge::RegisterShelfResponse>> register_shelf_device(
    std::shared_ptr<LocalProvisioningService> service, edge::RegisterShelfRequest request);

// The standard reason phrase of an HTTP status code, none for a code without one.
std::optional<std::string_view> http_reason_phrase(std::uint16_t code);

// The gRPC status of a failed answer with HTTP status `code`; `message` is
// kept except for codes without a row of their own.
grpc::Status http_status_to_grpc_status(std::uint16_t code, std::string message);

grpc::Status api_error_to_status(const sdk_api::DeviceApiError& e);

// FAILED_PRECONDITION when the state directory is no directory, else INTERNAL.
grpc::Status keypair_status(const CryptoError& e);

// The method's own REST call: given the client and the device's public key
// (PEM), the state to hand over, or the status to answer.
using RegisterDevice =
    std::function<asio::awaitable<std::expected<ProvisioningState, grpc::Status>>(
        sdk_api::DeviceApiClient client, std::string public_pem)>;

struct ProvisioningCall {
  std::string api_base_url;  // the request's; empty takes the configured default
  std::optional<std::string> bearer_token;
  std::string serial_number;
  RegisterDevice register_device;
};

// Key pair, client, serial number, the method's REST call, key files, state
// hand-over; the first failure ends the call. One call at a time per service.
asio::awaitable<std::expected<void, grpc::Status>> run_provisioning_call(
    std::shared_ptr<LocalProvisioningService> service, ProvisioningCall call);

// The key files of the state directory, as the identities name them.
Cert device_key_files();

}  // namespace corvanta::daemon
