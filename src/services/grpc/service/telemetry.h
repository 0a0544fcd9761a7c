// Telemetry: the device's measurements published as they arrive, one request
// at a time (PublishOne) or as a client stream (Publish).
#pragma once

#include <memory>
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
// One publication is handed to the link before the next message is read, so
// a slow link slows the client down instead of queueing without bound.
asio::awaitable<CallResult<Empty>> telemetry_publish(
    std::shared_ptr<TelemetryService> service, RequestStream<edge::TelemetryRequest>& requests);

// The first 64 bytes as lower-case hex, then "..." when there were more.
std::string payload_hex_preview(std::string_view payload);

// QoS, the DEBUG line and the publication of one request, through a client
// the guard already gave.
asio::awaitable<grpc::Status> publish_telemetry_request(const sdk_mqtt::MqttClient& client,
                                                        edge::TelemetryRequest request);

}  // namespace corvanta::daemon
