/*
 * Runs the two ways of giving the device a cloud identity, direct provisioning and shelf
 * registration, through one shared sequence. Each handler fills a ProvisioningCall with its own
 * registration step; run_provisioning_call then takes the lock, gets a key pair, checks the
 * serial, registers, writes the keys and hands the new state to the watch. Failures come back as
 * gRPC statuses, with helpers mapping crypto errors and HTTP codes. The stored state is touched
 * last, so a failed call leaves it as it was.
 */
#include "src/services/grpc/service/provisioning.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "base/overload.h"
#include "sdk_api/serial_number.h"

namespace corvanta::daemon {
namespace {

using grpc::StatusCode;

constexpr std::string_view kKeypairFailed = "Error while generating RSA keypair: {}";
constexpr std::string_view kUnknownHttpStatus = "Unknown error: {} {} - {}";
constexpr std::string_view kNoReasonPhrase = "<unknown status code>";
constexpr std::string_view kAnsweredSerialInvalid =
    "The registration answer holds an invalid serial number: {}";

struct Reason {
  std::uint16_t code;
  std::string_view phrase;
};

// The registered reason phrases, by code.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

struct Mapped {
  std::uint16_t http;
  StatusCode grpc;
};

// 422 reads as 429 and 502 as FAILED_PRECONDITION, not as the usual
// INVALID_ARGUMENT and UNAVAILABLE: local clients act on these codes.
constexpr Mapped kStatusTable[] = {
    {400, StatusCode::INVALID_ARGUMENT},
    {401, StatusCode::UNAUTHENTICATED},
    {403, StatusCode::PERMISSION_DENIED},
    {404, StatusCode::NOT_FOUND},
    {408, StatusCode::DEADLINE_EXCEEDED},
    {409, StatusCode::ALREADY_EXISTS},
    {422, StatusCode::RESOURCE_EXHAUSTED},
    {429, StatusCode::RESOURCE_EXHAUSTED},
    {500, StatusCode::INTERNAL},
    {501, StatusCode::UNIMPLEMENTED},
    {502, StatusCode::FAILED_PRECONDITION},
    {503, StatusCode::UNAVAILABLE},
    {504, StatusCode::DEADLINE_EXCEEDED},
};

// An empty URL in the request picks the service's default; any other text is used as given.
std::string call_base_url(const LocalProvisioningService& service, std::string requested) {
  return requested.empty() ? service.default_api_base_url : std::move(requested);
}

// The request comes first so that bind_front can fix it, leaving the client and the public key for
// run_provisioning_call to supply.
asio::awaitable<std::expected<ProvisioningState, grpc::Status>> provision_in_registry(
    edge::ProvisionRequest request, sdk_api::DeviceApiClient client, std::string public_pem) {
  sdk_api::ProvisionBody body;
  body.project_id = request.project_id();
  body.region_id = request.region_id();
  body.registry_id = request.registry_id();
  body.serial_number = request.serial_number();
  body.access_token = request.access_token();
  body.secret = std::move(public_pem);
  body.asset_type_id = request.asset_type_id();
  auto call =
      sdk_api::api_provision(std::move(client), std::move(body), request.replace_existing());
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(api_error_to_status(answer.error()));

  ProvisionedState provisioned;
  // The identity repeats the request's own values; only the MQTT host and port come from the
  // answer.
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

asio::awaitable<std::expected<ProvisioningState, grpc::Status>> register_on_shelf(
    edge::RegisterShelfRequest request, sdk_api::DeviceApiClient client, std::string public_pem) {
  // Copied before the client is moved into the call. The client was built from the resolved URL,
  // so the stored state gets the default when the request named none.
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
    co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL,
                                           fmt::format(kAnsweredSerialInvalid, serial.error())));

  ShelfState shelf;
  // Serial, asset type and project come from the answer, while the region is kept from the
  // request.
  shelf.identity.serial = std::move(*serial);
  shelf.identity.asset_type = answer->asset_type_id;
  shelf.identity.project = answer->project_id;
  shelf.identity.region = request.region_id();
  shelf.identity.certificate = device_key_files();
  shelf.api_base_url = std::move(api_base_url);
  ProvisioningState state;
  state.kind = std::move(shelf);
  co_return state;
}

}  // namespace

std::shared_ptr<LocalProvisioningService> new_provisioning_service(
    std::filesystem::path state_dir, std::string default_api_base_url,
    runtime::watch::Sender<ProvisioningState> provisioning) {
  return std::make_shared<LocalProvisioningService>(LocalProvisioningService{
      std::move(state_dir), std::move(default_api_base_url), std::move(provisioning), {}});
}

// Compares codes exactly and returns nothing for one that is not listed, such as 306 or 599.
std::optional<std::string_view> http_reason_phrase(std::uint16_t code) {
  const auto* it = std::find_if(std::begin(kReasons), std::end(kReasons),
                                [code](const Reason& r) { return r.code == code; });
  if (it == std::end(kReasons)) return std::nullopt;
  return it->phrase;
}

grpc::Status http_status_to_grpc_status(std::uint16_t code, std::string message) {
  const auto* it = std::find_if(std::begin(kStatusTable), std::end(kStatusTable),
                                [code](const Mapped& m) { return m.http == code; });
  if (it != std::end(kStatusTable)) return grpc::Status(it->grpc, std::move(message));
  return grpc::Status(StatusCode::UNKNOWN,
                      fmt::format(kUnknownHttpStatus, code,
                                  http_reason_phrase(code).value_or(kNoReasonPhrase), message));
}

// Chooses the gRPC code by the kind of error. Kinds that carry an HTTP status go through
// kStatusTable even when that status was a success: an InvalidJson with status 200 becomes
// UNKNOWN, with "200 OK" in its text. The other kinds have fixed codes.
grpc::Status api_error_to_status(const sdk_api::DeviceApiError& e) {
  const auto by_http = [&](std::uint16_t code) {
    return http_status_to_grpc_status(code, e.display());
  };
  return std::visit(
      base::Overload{
          [&](const sdk_api::InvalidBaseUrl&) {
            return grpc::Status(StatusCode::INVALID_ARGUMENT, e.display());
          },
          [&](const sdk_api::UrlJoin&) { return grpc::Status(StatusCode::INTERNAL, e.display()); },
          [&](const sdk_api::RequestFailed&) {
            return grpc::Status(StatusCode::UNKNOWN, e.display());
          },
          [&](const sdk_api::InvalidData&) {
            return grpc::Status(StatusCode::INTERNAL, e.display());
          },
          [&](const sdk_api::InvalidJson& v) { return by_http(v.http_status); },
          [&](const sdk_api::MissingMessage& v) { return by_http(v.http_status); },
          [&](const sdk_api::MissingStatus& v) { return by_http(v.http_status); },
          [&](const sdk_api::ApiFailure& v) {
            // The message held in the failure is passed on here, where the other kinds use the
            // error's display text.
            return http_status_to_grpc_status(v.http_status, v.message);
          },
      },
      e.value());
}

// Serves both the generating and the writing step. Path errors get FAILED_PRECONDITION, so that a
// client can tell them from other key failures, which are INTERNAL.
grpc::Status keypair_status(const CryptoError& e) {
  const StatusCode code =
      e.is<crypto_error::Path>() ? StatusCode::FAILED_PRECONDITION : StatusCode::INTERNAL;
  return grpc::Status(code, fmt::format(kKeypairFailed, e.display()));
}

// Only file locations enter the stored state, not key material, and both registration paths use
// the same pair of files.
Cert device_key_files() {
  return Cert{KeyLocation{kRsaPrivateKeyFile}, KeyLocation{kRsaPublicKeyFile}};
}

// Both parameters are taken by value: they live in the coroutine's frame, so the record and its
// mutex outlast each suspension.
asio::awaitable<std::expected<void, grpc::Status>> run_provisioning_call(
    std::shared_ptr<LocalProvisioningService> service, ProvisioningCall call) {
  co_await service->calls.lock();
  // Takes over the lock just acquired and releases it on every way out, early error returns
  // included. It is destroyed before the service parameter, so the mutex still exists then.
  runtime::AsyncMutex::Unlock unlock{service->calls};

  // The cloud has not been called yet: a failure here ends the call before any registration.
  auto keys_job = generate_rsa_keypair(service->state_dir);
  auto keys = co_await std::move(keys_job);
  if (!keys) co_return std::unexpected(keypair_status(keys.error()));

  auto client = sdk_api::device_api_client_new(call_base_url(*service, call.api_base_url),
                                               std::move(call.bearer_token));

  // Checked before the registration step, so that a serial that breaks the rule is not sent to the
  // cloud.
  auto serial = sdk_api::validate_serial_number(call.serial_number);
  if (!serial)
    co_return std::unexpected(grpc::Status(StatusCode::INVALID_ARGUMENT, serial.error()));

  // The public key is passed without a move, since the whole pair is still needed for the write
  // below.
  auto register_job = call.register_device(std::move(client), keys->public_pem);
  auto next = co_await std::move(register_job);
  if (!next) co_return std::unexpected(std::move(next.error()));

  // Written again even when just read: the files on disk are then the pair
  // the cloud was given.
  auto write_job = write_rsa_keypair(service->state_dir, *keys);
  auto written = co_await std::move(write_job);
  // The cloud already knows the device here, but the state is not replaced unless the key files
  // were written.
  if (!written) co_return std::unexpected(keypair_status(written.error()));

  // The result of replace_provisioning_state tells the watch whether the state counts as modified.
  // The new state is moved in, so next must not be used afterwards.
  service->provisioning.send_if_modified([&](ProvisioningState& current) {
    return replace_provisioning_state(current, std::move(*next));
  });
  co_return std::expected<void, grpc::Status>{};
}

asio::awaitable<CallResult<edge::ProvisionResponse>> provision_device(
    std::shared_ptr<LocalProvisioningService> service, edge::ProvisionRequest request) {
  ProvisioningCall call;
  call.api_base_url = request.api_base_url();
  call.serial_number = request.serial_number();
  // Moves the request into the bound step, so the fields above must be copied out first.
  call.register_device = std::bind_front(&provision_in_registry, std::move(request));
  auto steps = run_provisioning_call(std::move(service), std::move(call));
  auto done = co_await std::move(steps);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return edge::ProvisionResponse{};
}

// The serial in the request is checked and sent, but the stored one comes from the cloud's answer.
// The response is left empty and does not carry it.
asio::awaitable<CallResult<edge::RegisterShelfResponse>> register_shelf_device(
    std::shared_ptr<LocalProvisioningService> service, edge::RegisterShelfRequest request) {
  ProvisioningCall call;
  call.api_base_url = request.api_base_url();
  // This token goes on the API client; direct provisioning puts its token in the request body
  // instead.
  call.bearer_token = request.access_token();
  call.serial_number = request.serial_number();
  call.register_device = std::bind_front(&register_on_shelf, std::move(request));
  auto steps = run_provisioning_call(std::move(service), std::move(call));
  auto done = co_await std::move(steps);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return edge::RegisterShelfResponse{};
}

}  // namespace corvanta::daemon
