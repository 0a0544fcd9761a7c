// Error of the MQTT service and of the guard that hands its client to callers.
#pragma once

#include <string>
#include <variant>

#include "runtime/broadcast.h"
#include "sdk_mqtt/error.h"

namespace corvanta::sdk_mqtt {

struct MqttServiceError {
  enum class Kind {
    SdkMqtt,            // MqttSdkError
    SecurityBuilder,    // InnerError: the token settings builder's error
    ClientUnavailable,  // std::string: why no client can be used
    Receiver,           // runtime::broadcast::RecvError
    ClientStatus,       // std::string: the text of a Failed connection status
  };

  Kind kind;
  std::variant<MqttSdkError, InnerError, std::string, runtime::broadcast::RecvError> payload;

  static MqttServiceError sdk_mqtt(MqttSdkError e) { return {Kind::SdkMqtt, std::move(e)}; }
  static MqttServiceError security_builder(InnerError e) {
    return {Kind::SecurityBuilder, std::move(e)};
  }
  static MqttServiceError client_unavailable(std::string why) {
    return {Kind::ClientUnavailable, std::move(why)};
  }
  static MqttServiceError receiver(runtime::broadcast::RecvError e) {
    return {Kind::Receiver, std::move(e)};
  }
  static MqttServiceError client_status(std::string failure) {
    return {Kind::ClientStatus, std::move(failure)};
  }

  std::string display() const;
};

std::string debug(const MqttServiceError& e);

}  // namespace corvanta::sdk_mqtt
