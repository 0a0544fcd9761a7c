#include "sdk_mqtt/error.h"

#include <fmt/format.h>

#include "base/debug.h"

namespace corvanta::sdk_mqtt {

namespace {

constexpr std::string_view kEventloopGone = "Failed to send mqtt requests to eventloop";

}  // namespace

std::string debug(const InnerError& e) {
  return e.debug_form.empty() ? base::debug_quote(e.text) : e.debug_form;
}

using E = MqttSdkError;

std::string E::Jwt::display() const {
  return fmt::format("Failed to serialize/deserialize JWT: {}", inner.display());
}
std::string E::Jwt::debug() const {
  return base::debug_tuple("Jwt", {sdk_mqtt::debug(inner)});
}

std::string E::Connection::display() const {
  return fmt::format("Mqtt Connection Error: {}", inner.display());
}
std::string E::Connection::debug() const {
  return base::debug_tuple("ConnectionError", {sdk_mqtt::debug(inner)});
}

std::string E::Client::display() const {
  return fmt::format("Mqtt Client Error: {}", inner.display());
}
std::string E::Client::debug() const {
  return base::debug_tuple("ClientError", {sdk_mqtt::debug(inner)});
}

std::string E::MqttBytes::display() const {
  return fmt::format("Failed to serialize/deserialize Mqtt option: {}", inner.display());
}
std::string E::MqttBytes::debug() const {
  return base::debug_tuple("MqttBytesError", {sdk_mqtt::debug(inner)});
}

std::string E::Io::display() const {
  return fmt::format("I/O Error: {}", inner.display());
}
std::string E::Io::debug() const {
  return base::debug_tuple("IoError", {base::debug(inner)});
}

std::string E::SendingIncomingEvent::display() const {
  return fmt::format("Error while sending packet inside incoming sender event: {}",
                     inner.display());
}
std::string E::SendingIncomingEvent::debug() const {
  return base::debug_tuple("ErrorSendingIncomingEvent", {sdk_mqtt::debug(inner)});
}

std::string E::FailedToFindProperties::display() const {
  return "Failed to find properties inside packet";
}
std::string E::FailedToFindProperties::debug() const {
  return "FailedToFindProperties";
}

std::string E::FailedToFindPortForwardingVersionProperties::display() const {
  return "Failed to get version, portforward message invalid";
}
std::string E::FailedToFindPortForwardingVersionProperties::debug() const {
  return "FailedToFindPortForwardingVersionProperties";
}

std::string E::Json::display() const {
  return fmt::format("Failed to deserialize json: {}", inner.display());
}
std::string E::Json::debug() const {
  return base::debug_tuple("FailedToDeserializeJson", {sdk_mqtt::debug(inner)});
}

std::string E::ProtoDecode::display() const {
  return fmt::format("Could not decode MQTT proto data: {}", inner.display());
}
std::string E::ProtoDecode::debug() const {
  return base::debug_tuple("ProtoDecode", {sdk_mqtt::debug(inner)});
}

std::string E::InvalidRequest::display() const {
  return "Request received from cloud is invalid";
}
std::string E::InvalidRequest::debug() const {
  return base::debug_tuple("InvalidRequest", {base::debug_quote(detail)});
}

std::string E::IntConversion::display() const {
  return fmt::format("Failed to convert integer value: {}", inner.display());
}
std::string E::IntConversion::debug() const {
  return base::debug_tuple("IntConversion", {sdk_mqtt::debug(inner)});
}

MqttSdkError MqttSdkError::eventloop_gone() {
  return client(InnerError{std::string(kEventloopGone), {}});
}

MqttSdkError MqttSdkError::eventloop_gone(std::string request_debug) {
  return client(InnerError{std::string(kEventloopGone), std::move(request_debug)});
}

std::string MqttSdkError::display() const {
  return std::visit([](const auto& e) { return e.display(); }, value_);
}

std::string debug(const MqttSdkError& e) {
  return std::visit([](const auto& v) { return v.debug(); }, e.value());
}

}  // namespace corvanta::sdk_mqtt
