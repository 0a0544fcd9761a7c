// Telemetry: the device's measurements published as they arrive, one request
// at a time (PublishOne) or as a client stream (Publish).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk_mqtt/client_fwd.h"
#include "src/services/grpc/service/local_api.h"
#include "telemetry.pb.h"

namespace corvanta::daemon {

struct TelemetryService {
  sdk_mqtt::ClientWatch clients;
};

std::shared_ptr<TelemetryService> new_telemetry_service(sdk_mqtt::ClientWatch clients);

asio::awaitable<CallResult<Empty>> telemetry_publish_one(std::shared_ptr<TelemetryService> service,
                                                         edge::TelemetryRequest request);
// PublishOne without waiting, on gRPC's thread: Empty when the request was
// handed to the link at once; nothing when it needs telemetry_publish_one
// (no usable client, a bad QoS, the DEBUG line on, the channel full or closed).
std::optional<Empty> telemetry_try_publish_one(const std::shared_ptr<TelemetryService>& service,
                                               edge::TelemetryRequest& request);
// One publication is handed to the link before the next message is read, so
// a slow link slows the client down instead of queueing without bound. Each
// message that can be handed on without waiting is handed on right where it
// arrives (try_publish_telemetry_request); the others take the waiting path.
asio::awaitable<CallResult<Empty>> telemetry_publish(
    std::shared_ptr<TelemetryService> service, RequestStream<edge::TelemetryRequest>& requests);

// The first 64 bytes as lower-case hex, then "..." when there were more.
std::string payload_hex_preview(std::string_view payload);

// QoS, the DEBUG line and the publication of one request, through a client
// the guard already gave.
asio::awaitable<grpc::Status> publish_telemetry_request(const sdk_mqtt::MqttClient& client,
                                                        edge::TelemetryRequest request);
// The same without waiting: true when the publication was queued at once;
// false, with nothing queued and nothing logged, when only the waiting form
// can answer (a bad QoS, the DEBUG line on, the channel full or closed). May
// move from `request` either way.
bool try_publish_telemetry_request(const sdk_mqtt::MqttClient& client,
                                   edge::TelemetryRequest& request);

}  // namespace corvanta::daemon
