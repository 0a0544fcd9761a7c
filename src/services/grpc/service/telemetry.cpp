/*
 * Publishes telemetry over MQTT in two ways. The waiting form resolves the QoS, writes a DEBUG
 * line, awaits the publication and answers with a status; the other form only tries, and gives no
 * reason when it cannot. Each unary entry point wraps one of them behind the client guard. The
 * client stream uses both: it registers the trying form with the request stream and awaits the
 * messages that still reach its loop.
 */
#include "src/services/grpc/service/telemetry.h"

#include <fmt/format.h>

#include "base/log.h"
#include "sdk_mqtt/client.h"
#include "src/services/grpc/request_checks.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

namespace {

constexpr const char* kTelemetryTarget = "corvanta_edge_daemon::services::grpc::service::telemetry";

}  // namespace

std::shared_ptr<TelemetryService> new_telemetry_service(sdk_mqtt::ClientWatch clients) {
  return std::make_shared<TelemetryService>(TelemetryService{std::move(clients)});
}

std::string payload_hex_preview(std::string_view payload) {
  static constexpr char kDigits[] = "0123456789abcdef";
  constexpr std::size_t kShown = 64;
  std::string out;
  // Room for two digits per byte and the three dots, 131 characters at most, so the string is
  // allocated once.
  out.reserve(2 * kShown + 3);
  for (const char c : payload.substr(0, kShown)) {
    // Plain char may be signed: without the cast 0xff would be -1, and its shift would index
    // before the table. A byte 0xab gives 'a' from the high half, then 'b' from the low one.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  if (payload.size() > kShown) out += "...";
  return out;
}

namespace {

// Moves the payload and the sub-topic out of the request, so whatever else needs them must run
// before. An empty sub-topic leaves the message's field at its default.
sdk_mqtt::TelemetryMessage telemetry_message(edge::TelemetryRequest& request, sdk_mqtt::QoS qos) {
  sdk_mqtt::TelemetryMessage message;
  message.payload = std::move(*request.mutable_payload());
  if (!request.sub_topic().empty()) message.sub_topic = std::move(*request.mutable_sub_topic());
  message.options.qos = qos;
  return message;
}

}  // namespace

asio::awaitable<grpc::Status> publish_telemetry_request(const sdk_mqtt::MqttClient& client,
                                                        edge::TelemetryRequest request) {
  const auto qos = resolve_qos(raw_qos_of(request));
  if (!qos)
    co_return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                           fmt::format(texts::kQosInvalid, qos.error().display()));
  // Has to stand before telemetry_message, which empties the payload that both fields read.
  base::log::with_fields(
      base::log::Level::Debug, kTelemetryTarget, "sending telemetry payload",
      base::log::field("payload", [&] { return payload_hex_preview(request.payload()); }),
      base::log::field("length", request.payload().size()));
  sdk_mqtt::TelemetryMessage message = telemetry_message(request, *qos);
  auto published = co_await sdk_mqtt::publish_telemetry(client, std::move(message));
  if (!published) co_return grpc::Status(grpc::StatusCode::INTERNAL, published.error().display());
  co_return grpc::Status::OK;
}

bool try_publish_telemetry_request(const sdk_mqtt::MqttClient& client,
                                   edge::TelemetryRequest& request) {
  // The DEBUG line is written by the waiting path only, so that what is
  // logged does not depend on which path a message took.
  if (base::log::enabled(base::log::Level::Debug)) return false;
  const auto qos = resolve_qos(raw_qos_of(request));
  if (!qos) return false;
  return sdk_mqtt::try_publish_telemetry(client, telemetry_message(request, *qos));
}

asio::awaitable<CallResult<Empty>> telemetry_publish_one(std::shared_ptr<TelemetryService> service,
                                                         edge::TelemetryRequest request) {
  auto client = guard_mqtt_client(service->clients);
  if (!client) co_return std::unexpected(client.error());
  const grpc::Status published = co_await publish_telemetry_request(**client, std::move(request));
  if (!published.ok()) co_return std::unexpected(published);
  co_return Empty{};
}

std::optional<Empty> telemetry_try_publish_one(const std::shared_ptr<TelemetryService>& service,
                                               edge::TelemetryRequest& request) {
  auto client = guard_mqtt_client(service->clients);
  // The guard's error is dropped here: to the caller, no client and a failed try look the same.
  if (!client || !try_publish_telemetry_request(**client, request)) return std::nullopt;
  return Empty{};
}

asio::awaitable<CallResult<Empty>> telemetry_publish(
    std::shared_ptr<TelemetryService> service, RequestStream<edge::TelemetryRequest>& requests) {
  // The guard is asked once, so the whole stream goes through the client it gave at the start.
  auto client = guard_mqtt_client(service->clients);
  if (!client) co_return std::unexpected(client.error());
  // The callback holds its own copy of the client handle and does not refer to a local of this
  // coroutine.
  requests.take_without_waiting([client = *client](edge::TelemetryRequest& request) {
    return try_publish_telemetry_request(*client, request);
  });
  for (;;) {
    auto next = co_await requests.next();
    // No value means that the client finished its stream, which is the success case; a value
    // holding an error ends the call with that error. A failed publication ends it too, and what
    // was published before stays published.
    if (!next) co_return Empty{};
    if (!*next) co_return std::unexpected(next->error());
    const grpc::Status published = co_await publish_telemetry_request(**client, std::move(**next));
    if (!published.ok()) co_return std::unexpected(published);
  }
}

}  // namespace corvanta::daemon
