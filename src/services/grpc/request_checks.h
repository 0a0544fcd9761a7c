// The checks every local handler shares: the QoS of a publishing request,
// serial numbers, and the guard that hands a handler the cloud connection or
// an UNAVAILABLE status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/publish.h"

namespace corvanta::daemon {

// A raw enumeration value that names no member.
struct UnknownEnumValue {
  std::int32_t value = 0;
  std::string display() const;  // "unknown enumeration value -1"
};
std::string debug(const UnknownEnumValue& e);  // UnknownEnumValue(-1)

// Absent: exactly once; 0, 1, 2: that level; anything else refused.
std::expected<sdk_mqtt::QoS, UnknownEnumValue> resolve_qos(std::optional<std::int32_t> raw);

// The optional `qos` of a request as the raw value it holds.
template <class Request>
std::optional<std::int32_t> raw_qos_of(const Request& request) {
  if (!request.has_qos()) return std::nullopt;
  return static_cast<std::int32_t>(request.qos());
}

// The text unchanged, or why it is no serial number.
std::expected<std::string, std::string> validate_serial_number(std::string_view serial);

// The current usable client, or UNAVAILABLE with the guard's text. Called
// once per call, before any field of the request is looked at.
std::expected<sdk_mqtt::ClientPtr, grpc::Status> guard_mqtt_client(
    const sdk_mqtt::ClientWatch& clients);

}  // namespace corvanta::daemon
