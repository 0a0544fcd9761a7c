/*
 * Gives each kind of service error a readable text and a debug form that names the kind and nests
 * the inner error. The outer display and debug functions dispatch to whichever kind the variant
 * holds.
 */
#include "sdk_mqtt/service_error.h"

#include <fmt/format.h>

#include "base/debug.h"

namespace corvanta::sdk_mqtt {

using E = MqttServiceError;

std::string E::SdkMqtt::display() const {
  return fmt::format("Mqtt SDK error: {}", inner.display());
}
std::string E::SdkMqtt::debug() const {
  // The namespace is spelled out because the member debug() would otherwise hide the free
  // function.
  return base::debug_tuple("SdkMqtt", {sdk_mqtt::debug(inner)});
}

std::string E::SecurityBuilder::display() const {
  return fmt::format("Security builder error: {}", inner.display());
}
std::string E::SecurityBuilder::debug() const {
  return base::debug_tuple("SecurityBuilder", {sdk_mqtt::debug(inner)});
}

std::string E::ClientUnavailable::display() const {
  return fmt::format("Mqtt client is unavailable: {}", why);
}
std::string E::ClientUnavailable::debug() const {
  return base::debug_tuple("ClientUnavailable", {base::debug_quote(why)});
}

std::string E::Receiver::display() const {
  return fmt::format("Failed to receive from mqtt receiver: {}", inner.display());
}
std::string E::Receiver::debug() const {
  return base::debug_tuple("Receiver", {runtime::broadcast::debug(inner)});
}

std::string E::ClientStatus::display() const {
  return "Client status error.";
}
std::string E::ClientStatus::debug() const {
  return base::debug_tuple("ClientStatus", {base::debug_quote(failure)});
}

std::string E::display() const {
  // The lambda is instantiated for each alternative, so a new kind without display() fails to
  // compile.
  return std::visit([](const auto& e) { return e.display(); }, value_);
}

// A free function has no access to the private variant, so it goes through value().
std::string debug(const MqttServiceError& e) {
  return std::visit([](const auto& v) { return v.debug(); }, e.value());
}

}  // namespace corvanta::sdk_mqtt
