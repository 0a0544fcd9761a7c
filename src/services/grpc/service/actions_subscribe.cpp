/*
 * Feeds a Subscribe call from the MQTT client's broadcast in three layers. The innermost waits for
 * an entry or the stop signal, the middle one picks out client actions and carries on after lost
 * entries, and the outer one writes them to the caller. An empty result from the wait ends the
 * stream with OK, while an empty one from the conversion only skips that message.
 */
#include "base/log.h"
#include "sdk_mqtt/client.h"
#include "src/services/grpc/request_checks.h"
#include "src/services/grpc/service/actions.h"
#include "src/services/grpc/stream_log.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

namespace {

using Received = std::expected<sdk_mqtt::SharedCloudMessage, runtime::broadcast::RecvError>;

// The next entry of the broadcast, or nothing once the server is stopping.
asio::awaitable<std::optional<Received>> next_message(ActionsStream& stream) {
  // Comes before the queue is read, so a backlog cannot delay the stop.
  if (stream.stream_shutdown.is_closed()) co_return std::nullopt;
  if (auto ready = stream.messages.try_recv()) co_return std::move(*ready);
  auto stopping = stream_shutdown_fired(stream.stream_shutdown);
  auto received = stream.messages.recv();
  auto first = co_await runtime::race(std::move(stopping), std::move(received));
  // The stop signal is the race's first argument, hence index 0.
  if (first.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(first));
}

}  // namespace

std::optional<edge::ActionRequest> client_action_to_request(const sdk_mqtt::CloudMessage& message) {
  const auto* action = message.get_if<sdk_mqtt::CloudMessage::Action>();
  if (!action) return std::nullopt;
  const auto* client = std::get_if<sdk_mqtt::ClientAction>(&action->request.action);
  if (!client) return std::nullopt;
  edge::ActionRequest out;
  // The id and the target devices come from the enclosing request, the rest from the client action
  // inside it.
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
      const runtime::broadcast::RecvError& e = next->error();
      if (e.kind == runtime::broadcast::RecvError::Kind::Closed) co_return std::nullopt;
      base::log::error(texts::kActionsTarget, texts::kActionRequestsLagged, e.display());
      // Lost entries leave a gap in the stream but do not end it.
      continue;
    }
    if (auto request = client_action_to_request(***next)) co_return std::move(*request);
  }
}

asio::awaitable<grpc::Status> actions_subscribe(std::shared_ptr<ActionsService> service, Empty,
                                                ResponseWriter<edge::ActionRequest>& responses) {
  auto client = guard_mqtt_client(service->clients);
  if (!client) co_return client.error();
  ActionsStream stream{sdk_mqtt::subscribe_messages(**client), service->stream_shutdown};
  // The subscription is in place, so the client is let go; holding it through the loop would keep
  // the broadcast open.
  client->reset();
  const StreamConnectionLog connection(texts::kActionsTarget,
                                       std::string(texts::kActionsSubscribeMethod));
  responses.send_headers();
  for (;;) {
    std::optional<edge::ActionRequest> request = co_await actions_stream_next(stream);
    if (!request) co_return grpc::Status::OK;
    const bool sent = co_await responses.write(*request);
    // False means nothing more can be delivered, so the loop stops reading.
    if (!sent) co_return grpc::Status::OK;
  }
}

}  // namespace corvanta::daemon
