// Errors of the MQTT link component.
#pragma once

#include <string>
#include <variant>

#include "base/display.h"
#include "base/io_error.h"

namespace corvanta::sdk_mqtt {

// A text-carrying inner error (library, signer, decoder): display text plus
// its debug form.
struct InnerError {
  std::string text;
  std::string debug_form;
  std::string display() const { return text; }
};
std::string debug(const InnerError& e);

struct MqttSdkError {
  enum class Kind {
    Jwt,                                          // InnerError
    ConnectionError,                              // InnerError (library connection error)
    ClientError,                                  // InnerError (request not accepted)
    MqttBytesError,                               // InnerError (reserved)
    IoError,                                      // base::IoError
    ErrorSendingIncomingEvent,                    // InnerError: text "channel closed",
                                                  // debug form of the unsent message
    FailedToFindProperties,                       // none
    FailedToFindPortForwardingVersionProperties,  // none (reserved)
    FailedToDeserializeJson,                      // InnerError (JSON reader/writer)
    ProtoDecode,                                  // InnerError (protobuf decoder)
    InvalidRequest,                               // detail text (not displayed)
    IntConversion,                                // InnerError (integer conversion)
  };

  Kind kind;
  std::variant<std::monostate, InnerError, base::IoError, std::string> payload;

  static MqttSdkError jwt(InnerError e) { return {Kind::Jwt, std::move(e)}; }
  static MqttSdkError connection(InnerError e) { return {Kind::ConnectionError, std::move(e)}; }
  static MqttSdkError client(InnerError e) { return {Kind::ClientError, std::move(e)}; }
  static MqttSdkError mqtt_bytes(InnerError e) { return {Kind::MqttBytesError, std::move(e)}; }
  static MqttSdkError io(base::IoError e) { return {Kind::IoError, std::move(e)}; }
  static MqttSdkError sending_incoming_event(InnerError e) {
    return {Kind::ErrorSendingIncomingEvent, std::move(e)};
  }
  static MqttSdkError failed_to_find_properties() { return {Kind::FailedToFindProperties, {}}; }
  static MqttSdkError failed_to_find_port_forwarding_version_properties() {
    return {Kind::FailedToFindPortForwardingVersionProperties, {}};
  }
  static MqttSdkError json(InnerError e) { return {Kind::FailedToDeserializeJson, std::move(e)}; }
  static MqttSdkError proto_decode(InnerError e) { return {Kind::ProtoDecode, std::move(e)}; }
  static MqttSdkError invalid_request(std::string detail) {
    return {Kind::InvalidRequest, std::move(detail)};
  }
  static MqttSdkError int_conversion(InnerError e) { return {Kind::IntConversion, std::move(e)}; }

  // The client library's text for a request that could not be queued. The
  // second form keeps the refused request's debug form for the debug text.
  static MqttSdkError eventloop_gone();
  static MqttSdkError eventloop_gone(std::string request_debug);

  std::string display() const;
};
std::string debug(const MqttSdkError& e);

}  // namespace corvanta::sdk_mqtt
