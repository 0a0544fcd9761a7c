#include "sdk_mqtt/service_error.h"

#include <fmt/format.h>

#include "base/debug.h"

namespace corvanta::sdk_mqtt {

namespace {

std::string_view variant_name(MqttServiceError::Kind kind) {
  using K = MqttServiceError::Kind;
  switch (kind) {
    case K::SdkMqtt:
      return "SdkMqtt";
    case K::SecurityBuilder:
      return "SecurityBuilder";
    case K::ClientUnavailable:
      return "ClientUnavailable";
    case K::Receiver:
      return "Receiver";
    case K::ClientStatus:
      return "ClientStatus";
  }
  return "Unknown";
}

}  // namespace

std::string MqttServiceError::display() const {
  const auto inner = [this]() -> std::string {
    if (const auto* e = std::get_if<sdk_mqtt::MqttSdkError>(&payload)) return e->display();
    if (const auto* e = std::get_if<sdk_mqtt::InnerError>(&payload)) return e->display();
    if (const auto* e = std::get_if<runtime::broadcast::RecvError>(&payload)) return e->display();
    if (const auto* s = std::get_if<std::string>(&payload)) return *s;
    return {};
  };
  switch (kind) {
    case Kind::SdkMqtt:
      return fmt::format("Mqtt SDK error: {}", inner());
    case Kind::SecurityBuilder:
      return fmt::format("Security builder error: {}", inner());
    case Kind::ClientUnavailable:
      return fmt::format("Mqtt client is unavailable: {}", inner());
    case Kind::Receiver:
      return fmt::format("Failed to receive from mqtt receiver: {}", inner());
    // The failure text shows only in the debug form.
    case Kind::ClientStatus:
      return "Client status error.";
  }
  return {};
}

std::string debug(const MqttServiceError& e) {
  std::string inner;
  if (const auto* x = std::get_if<sdk_mqtt::MqttSdkError>(&e.payload))
    inner = sdk_mqtt::debug(*x);
  else if (const auto* x = std::get_if<sdk_mqtt::InnerError>(&e.payload))
    inner = sdk_mqtt::debug(*x);
  else if (const auto* x = std::get_if<runtime::broadcast::RecvError>(&e.payload))
    inner = runtime::broadcast::debug(*x);
  else if (const auto* s = std::get_if<std::string>(&e.payload))
    inner = base::debug_quote(*s);
  return base::debug_tuple(variant_name(e.kind), {inner});
}

}  // namespace corvanta::sdk_mqtt
