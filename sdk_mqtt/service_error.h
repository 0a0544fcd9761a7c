// Error of the MQTT service and of the guard that hands its client to callers.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "base/display.h"
#include "runtime/broadcast.h"
#include "sdk_mqtt/error.h"

namespace corvanta::sdk_mqtt {

struct MqttServiceError {
  struct SdkMqtt {
    MqttSdkError inner;
    std::string display() const;
    std::string debug() const;
  };
  // The token settings builder's error.
  struct SecurityBuilder {
    InnerError inner;
    std::string display() const;
    std::string debug() const;
  };
  // Why no client can be used.
  struct ClientUnavailable {
    std::string why;
    std::string display() const;
    std::string debug() const;
  };
  struct Receiver {
    runtime::broadcast::RecvError inner;
    std::string display() const;
    std::string debug() const;
  };
  // A Failed connection status; its text shows only in the debug form.
  struct ClientStatus {
    std::string failure;
    std::string display() const;
    std::string debug() const;
  };

  using Value = std::variant<SdkMqtt, SecurityBuilder, ClientUnavailable, Receiver, ClientStatus>;

  // From any one of the kinds above.
  template <class T>
  requires base::AlternativeOf<T, Value> MqttServiceError(T value)
      : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  static MqttServiceError sdk_mqtt(MqttSdkError e) { return SdkMqtt{std::move(e)}; }
  static MqttServiceError security_builder(InnerError e) { return SecurityBuilder{std::move(e)}; }
  static MqttServiceError client_unavailable(std::string why) {
    return ClientUnavailable{std::move(why)};
  }
  static MqttServiceError receiver(runtime::broadcast::RecvError e) { return Receiver{e}; }
  static MqttServiceError client_status(std::string failure) {
    return ClientStatus{std::move(failure)};
  }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  const Value& value() const { return value_; }

  std::string display() const;

 private:
  Value value_;
};
std::string debug(const MqttServiceError& e);

}  // namespace corvanta::sdk_mqtt
