#include "sdk_mqtt/error.h"

#include <fmt/format.h>

#include "base/debug.h"

namespace corvanta::sdk_mqtt {

namespace {

constexpr std::string_view kEventloopGone = "Failed to send mqtt requests to eventloop";

std::string_view variant_name(MqttSdkError::Kind kind) {
  using K = MqttSdkError::Kind;
  switch (kind) {
    case K::Jwt:
      return "Jwt";
    case K::ConnectionError:
      return "ConnectionError";
    case K::ClientError:
      return "ClientError";
    case K::MqttBytesError:
      return "MqttBytesError";
    case K::IoError:
      return "IoError";
    case K::ErrorSendingIncomingEvent:
      return "ErrorSendingIncomingEvent";
    case K::FailedToFindProperties:
      return "FailedToFindProperties";
    case K::FailedToFindPortForwardingVersionProperties:
      return "FailedToFindPortForwardingVersionProperties";
    case K::FailedToDeserializeJson:
      return "FailedToDeserializeJson";
    case K::ProtoDecode:
      return "ProtoDecode";
    case K::InvalidRequest:
      return "InvalidRequest";
    case K::IntConversion:
      return "IntConversion";
  }
  return "Unknown";
}

std::string payload_display(const MqttSdkError& e) {
  if (const auto* inner = std::get_if<InnerError>(&e.payload)) return inner->display();
  if (const auto* io = std::get_if<base::IoError>(&e.payload)) return io->display();
  if (const auto* text = std::get_if<std::string>(&e.payload)) return *text;
  return {};
}

}  // namespace

std::string debug(const InnerError& e) {
  return e.debug_form.empty() ? base::debug_quote(e.text) : e.debug_form;
}

MqttSdkError MqttSdkError::eventloop_gone() {
  return client(InnerError{std::string(kEventloopGone), {}});
}

MqttSdkError MqttSdkError::eventloop_gone(std::string request_debug) {
  return client(InnerError{std::string(kEventloopGone), std::move(request_debug)});
}

std::string MqttSdkError::display() const {
  const std::string inner = payload_display(*this);
  switch (kind) {
    case Kind::Jwt:
      return fmt::format("Failed to serialize/deserialize JWT: {}", inner);
    case Kind::ConnectionError:
      return fmt::format("Mqtt Connection Error: {}", inner);
    case Kind::ClientError:
      return fmt::format("Mqtt Client Error: {}", inner);
    case Kind::MqttBytesError:
      return fmt::format("Failed to serialize/deserialize Mqtt option: {}", inner);
    case Kind::IoError:
      return fmt::format("I/O Error: {}", inner);
    case Kind::ErrorSendingIncomingEvent:
      return fmt::format("Error while sending packet inside incoming sender event: {}", inner);
    case Kind::FailedToFindProperties:
      return "Failed to find properties inside packet";
    case Kind::FailedToFindPortForwardingVersionProperties:
      return "Failed to get version, portforward message invalid";
    case Kind::FailedToDeserializeJson:
      return fmt::format("Failed to deserialize json: {}", inner);
    case Kind::ProtoDecode:
      return fmt::format("Could not decode MQTT proto data: {}", inner);
    // The detail stays out of the text shown to operators; the debug form has it.
    case Kind::InvalidRequest:
      return "Request received from cloud is invalid";
    case Kind::IntConversion:
      return fmt::format("Failed to convert integer value: {}", inner);
  }
  return {};
}

std::string debug(const MqttSdkError& e) {
  const std::string_view name = variant_name(e.kind);
  if (const auto* inner = std::get_if<InnerError>(&e.payload))
    return base::debug_tuple(name, {debug(*inner)});
  if (const auto* io = std::get_if<base::IoError>(&e.payload))
    return base::debug_tuple(name, {base::debug(*io)});
  if (const auto* text = std::get_if<std::string>(&e.payload))
    return base::debug_tuple(name, {base::debug_quote(*text)});
  return std::string(name);
}

}  // namespace corvanta::sdk_mqtt
