/*
 * Small checks that turn raw request values and the connection's state into a usable value or an
 * error. Each returns std::expected, so a handler has to deal with the refusal before it can use
 * the result.
 */
#include "src/services/grpc/request_checks.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "sdk_api/serial_number.h"
#include "src/services/mqtt.h"

namespace corvanta::daemon {

namespace {

constexpr std::string_view kUnknownEnumValue = "unknown enumeration value {}";

}  // namespace

std::string UnknownEnumValue::display() const {
  return fmt::format(kUnknownEnumValue, value);
}
std::string debug(const UnknownEnumValue& e) {
  return base::debug_tuple("UnknownEnumValue", {base::debug(e.value)});
}

// An absent value and an explicit 2 give the same level, while an explicit 0 stays AtMostOnce. For
// 3 or -1 the error keeps the raw number for its text.
std::expected<sdk_mqtt::QoS, UnknownEnumValue> resolve_qos(std::optional<std::int32_t> raw) {
  if (!raw) return sdk_mqtt::QoS::ExactlyOnce;
  switch (*raw) {
    case 0:
      return sdk_mqtt::QoS::AtMostOnce;
    case 1:
      return sdk_mqtt::QoS::AtLeastOnce;
    case 2:
      return sdk_mqtt::QoS::ExactlyOnce;
    default:
      return std::unexpected(UnknownEnumValue{*raw});
  }
}

std::expected<std::string, std::string> validate_serial_number(std::string_view serial) {
  return sdk_api::validate_serial_number(std::string(serial));
}

// Any failure to get a client becomes UNAVAILABLE, the status gRPC clients commonly treat as worth
// retrying.
std::expected<sdk_mqtt::ClientPtr, grpc::Status> guard_mqtt_client(
    const sdk_mqtt::ClientWatch& clients) {
  auto client = require_mqtt_client(clients);
  if (!client)
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, client.error().display()));
  return std::move(*client);
}

}  // namespace corvanta::daemon
