// What the two Telemetry methods share.
#pragma once

#include <string>
#include <string_view>

#include "sdk_mqtt/client.h"
#include "src/services/grpc/service/local_services.h"

namespace corvanta::daemon {

// The first 64 bytes as lower-case hex, then "..." when there were more.
std::string payload_hex_preview(std::string_view payload);

// QoS, the DEBUG line and the publication of one request, through a client
// the guard already gave.
asio::awaitable<grpc::Status> publish_telemetry_request(const sdk_mqtt::MqttClient& client,
                                                        edge::TelemetryRequest request);

}  // namespace corvanta::daemon
