/*
 * Takes one action response from a local gRPC client and publishes it over MQTT. The request
 * passes three checks in order: a usable MQTT client, a valid QoS, then a response that converts.
 * A failure at any of them ends the call before anything is published. The conversion maps the
 * protobuf status to the SDK's own type and moves the texts across.
 */
#include <fmt/format.h>

#include "sdk_mqtt/client.h"
#include "src/services/grpc/request_checks.h"
#include "src/services/grpc/service/actions.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

namespace {

// Ongoing is the one case that carries data, its progress. A response with no status set gives
// nullopt, which convert_action_response turns into an ActionConversionError.
std::optional<sdk_mqtt::CloudActionResponse::Status> convert_status(
    const edge::ActionResponse& response) {
  using Cloud = sdk_mqtt::CloudActionResponse;
  switch (response.status_case()) {
    case edge::ActionResponse::kSuccess:
      return Cloud::Success{};
    case edge::ActionResponse::kFailure:
      return Cloud::Failure{};
    case edge::ActionResponse::kOngoing:
      return Cloud::Ongoing{response.ongoing().progress()};
    case edge::ActionResponse::kDeferred:
      return Cloud::Deferred{};
    case edge::ActionResponse::STATUS_NOT_SET:
      break;
  }
  return std::nullopt;
}

grpc::Status invalid_argument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

}  // namespace

std::string ActionConversionError::display() const {
  return std::string(texts::kActionStatusMissing);
}

std::string debug(const ActionConversionError&) {
  return "MissingStatus";
}

std::expected<sdk_mqtt::CloudActionResponse, ActionConversionError> convert_action_response(
    edge::ActionResponse response) {
  auto status = convert_status(response);
  if (!status) return std::unexpected(ActionConversionError{});
  sdk_mqtt::CloudActionResponse out;
  out.id = response.id();
  out.status = *status;
  // The response was passed by value, so its strings can be moved out through the mutable
  // accessors instead of being copied.
  for (std::string& serial : *response.mutable_serial_numbers())
    out.serial_numbers.push_back(std::move(serial));
  out.message = std::move(*response.mutable_message());
  out.payload = std::move(*response.mutable_payload());
  return out;
}

asio::awaitable<CallResult<Empty>> actions_update_status(std::shared_ptr<ActionsService> service,
                                                         edge::ActionResponse request) {
  auto client = guard_mqtt_client(service->clients);
  if (!client) co_return std::unexpected(client.error());
  // The QoS is read before the request is moved into the conversion below. A request that is wrong
  // in both respects is answered with the QoS error.
  const auto qos = resolve_qos(raw_qos_of(request));
  if (!qos)
    co_return std::unexpected(
        invalid_argument(fmt::format(texts::kQosInvalid, qos.error().display())));
  auto response = convert_action_response(std::move(request));
  if (!response)
    co_return std::unexpected(
        invalid_argument(fmt::format(texts::kActionResponseInvalid, response.error().display())));
  sdk_mqtt::PublishOptions options;
  options.qos = *qos;
  auto published = co_await sdk_mqtt::publish_action_response(**client, std::move(*response),
                                                              std::move(options));
  // Bad input is answered with INVALID_ARGUMENT above; a publish that fails is INTERNAL.
  if (!published)
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, published.error().display()));
  co_return Empty{};
}

}  // namespace corvanta::daemon
