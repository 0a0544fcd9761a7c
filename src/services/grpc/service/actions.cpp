/*
 * Carries actions both ways between the MQTT client and local callers. For a subscription,
 * broadcast messages are filtered down to client actions, converted and written out until the
 * server stops, the messages end or a write fails. For a status update, the response must pass the
 * client check, the QoS check and the conversion, in that order, before it is published. Failures
 * on that path become the gRPC status of the call.
 */
#include "src/services/grpc/service/actions.h"

#include <fmt/format.h>

#include "base/log.h"
#include "sdk_mqtt/client.h"
#include "src/services/grpc/request_checks.h"
#include "src/services/grpc/stream_log.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

namespace {

constexpr std::string_view kActionsSubscribeMethod = "com.corvanta.edge.v1.Actions.Subscribe";
constexpr std::string_view kActionRequestsLagged = "Error while processing action requests: {}";
// Filled with the text below, a response without a status is refused with "Failed to parse action
// response: The response status can't be empty."
constexpr std::string_view kActionResponseInvalid = "Failed to parse action response: {}";
constexpr std::string_view kActionStatusMissing = "The response status can't be empty.";

using Received = std::expected<sdk_mqtt::SharedCloudMessage, runtime::broadcast::RecvError>;

// The next entry of the broadcast, or nothing once the server is stopping.
asio::awaitable<std::optional<Received>> next_message(ActionsStream& stream) {
  // Tested before the queue, so a stop wins over a backlog: entries still waiting are not
  // delivered.
  if (stream.stream_shutdown.is_closed()) co_return std::nullopt;
  // An entry that is already there is taken without setting up a race.
  if (auto ready = stream.messages.try_recv()) co_return std::move(*ready);
  auto stopping = stream_shutdown_fired(stream.stream_shutdown);
  auto received = stream.messages.recv();
  auto first = co_await runtime::race(std::move(stopping), std::move(received));
  // The index follows the order of the race's arguments: 0 is the stop signal, 1 the received
  // entry. Reordering them would change what this test means.
  if (first.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(first));
}

// Maps the status the caller set to the cloud's type. Only an ongoing status carries a value, its
// progress, which is handed on as given; an unset status yields nothing, which the caller turns
// into an error.
std::optional<sdk_mqtt::CloudActionResponse::Status> convert_status(
    const edge::ActionResponse& response) {
  using Cloud = sdk_mqtt::CloudActionResponse;
  // Without a default label, the compiler can warn when the message gains a status that has no
  // case here.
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

std::shared_ptr<ActionsService> new_actions_service(sdk_mqtt::ClientWatch clients,
                                                    StreamShutdownListener stream_shutdown) {
  return std::make_shared<ActionsService>(
      ActionsService{std::move(clients), std::move(stream_shutdown)});
}

std::string ActionConversionError::display() const {
  return std::string(kActionStatusMissing);
}

std::string debug(const ActionConversionError&) {
  return "MissingStatus";
}

// Takes the response by value so that its strings can be moved into the result instead of copied.
std::expected<sdk_mqtt::CloudActionResponse, ActionConversionError> convert_action_response(
    edge::ActionResponse response) {
  // Read first, while the response is still whole; a missing status returns before anything has
  // been moved.
  auto status = convert_status(response);
  if (!status) return std::unexpected(ActionConversionError{});
  sdk_mqtt::CloudActionResponse out;
  out.id = response.id();
  out.status = *status;
  for (std::string& serial : *response.mutable_serial_numbers())
    out.serial_numbers.push_back(std::move(serial));
  out.message = std::move(*response.mutable_message());
  out.payload = std::move(*response.mutable_payload());
  return out;
}

asio::awaitable<CallResult<Empty>> actions_update_status(std::shared_ptr<ActionsService> service,
                                                         edge::ActionResponse request) {
  // The client stays held in this coroutine until the publish has finished.
  auto client = guard_mqtt_client(service->clients);
  if (!client) co_return std::unexpected(client.error());
  // Must come before the conversion, which moves the request away. It also means that a request
  // with both a bad QoS and no status is refused for its QoS.
  const auto qos = resolve_qos(raw_qos_of(request));
  if (!qos)
    co_return std::unexpected(
        invalid_argument(fmt::format(texts::kQosInvalid, qos.error().display())));
  auto response = convert_action_response(std::move(request));
  if (!response)
    co_return std::unexpected(
        invalid_argument(fmt::format(kActionResponseInvalid, response.error().display())));
  sdk_mqtt::PublishOptions options;
  options.qos = *qos;
  auto published = co_await sdk_mqtt::publish_action_response(**client, std::move(*response),
                                                              std::move(options));
  // The request was valid by this point, so a failed publish is reported as INTERNAL and not as
  // INVALID_ARGUMENT.
  if (!published)
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, published.error().display()));
  co_return Empty{};
}

std::optional<edge::ActionRequest> client_action_to_request(const sdk_mqtt::CloudMessage& message) {
  const auto* action = message.get_if<sdk_mqtt::CloudMessage::Action>();
  if (!action) return std::nullopt;
  const auto* client = std::get_if<sdk_mqtt::ClientAction>(&action->request.action);
  // An action can hold other kinds too; those give nothing here and the stream passes over them.
  if (!client) return std::nullopt;
  edge::ActionRequest out;
  out.set_id(action->request.id);
  for (const std::string& device : action->request.target_devices) out.add_target_devices(device);
  out.set_version(client->version);
  out.set_type(client->type);
  out.set_payload(client->payload);
  return out;
}

asio::awaitable<std::optional<edge::ActionRequest>> actions_stream_next(ActionsStream& stream) {
  for (;;) {
    std::optional<Received> next = co_await next_message(stream);
    if (!next) co_return std::nullopt;
    if (!*next) {
      // Falling behind is not the end: the loss is logged and reading goes on. Only a closed
      // broadcast ends the stream.
      const runtime::broadcast::RecvError& e = next->error();
      if (e.kind == runtime::broadcast::RecvError::Kind::Closed) co_return std::nullopt;
      base::log::error(texts::kActionsTarget, kActionRequestsLagged, e.display());
      continue;
    }
    // The three dereferences open the optional, the expected and the shared message. A message
    // that is no client action sends the loop round again.
    if (auto request = client_action_to_request(***next)) co_return std::move(*request);
  }
}

asio::awaitable<grpc::Status> actions_subscribe(std::shared_ptr<ActionsService> service, Empty,
                                                ResponseWriter<edge::ActionRequest>& responses) {
  auto client = guard_mqtt_client(service->clients);
  if (!client) co_return client.error();
  // A local client never holds the cloud link back: a stream that falls
  // behind loses the oldest.
  ActionsStream stream{
      sdk_mqtt::subscribe_messages(**client, runtime::broadcast::Backpressure::Lags),
      service->stream_shutdown};
  // Must follow the subscription, which needs the client, and precede the loop: a reference kept
  // here would hold the client alive and the stream would not see its messages end.
  client->reset();
  // Named so that it lives as long as the stream and not just for this statement.
  const StreamConnectionLog connection(texts::kActionsTarget, std::string(kActionsSubscribeMethod));
  // Sent before the first action, which may be long in coming, so that the caller learns at once
  // that the call was accepted.
  responses.send_headers();
  for (;;) {
    std::optional<edge::ActionRequest> request = co_await actions_stream_next(stream);
    if (!request) co_return grpc::Status::OK;
    const bool sent = co_await responses.write(*request);
    // A failed write ends the call, and the action just taken from the broadcast is not kept for
    // another try.
    if (!sent) co_return grpc::Status::OK;
  }
}

}  // namespace corvanta::daemon
