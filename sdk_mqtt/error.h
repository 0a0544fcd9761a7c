// Errors of the MQTT link component.
#pragma once

#include <string>
#include <utility>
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
  struct Jwt {
    InnerError inner;
    std::string display() const;
    std::string debug() const;
  };
  // The library's connection error.
  struct Connection {
    InnerError inner;
    std::string display() const;
    std::string debug() const;
  };
  // A request not accepted.
  struct Client {
    InnerError inner;
    std::string display() const;
    std::string debug() const;
  };
  struct MqttBytes {  // reserved
    InnerError inner;
    std::string display() const;
    std::string debug() const;
  };
  struct Io {
    base::IoError inner;
    std::string display() const;
    std::string debug() const;
  };
  // A decoded message that no receiver took: text "channel closed", debug
  // form of the unsent message.
  struct SendingIncomingEvent {
    InnerError inner;
    std::string display() const;
    std::string debug() const;
  };
  struct FailedToFindProperties {
    std::string display() const;
    std::string debug() const;
  };
  struct FailedToFindPortForwardingVersionProperties {  // reserved
    std::string display() const;
    std::string debug() const;
  };
  // The JSON reader or writer.
  struct Json {
    InnerError inner;
    std::string display() const;
    std::string debug() const;
  };
  struct ProtoDecode {
    InnerError inner;
    std::string display() const;
    std::string debug() const;
  };
  // The detail stays out of the text shown to operators; the debug form has it.
  struct InvalidRequest {
    std::string detail;
    std::string display() const;
    std::string debug() const;
  };
  struct IntConversion {
    InnerError inner;
    std::string display() const;
    std::string debug() const;
  };

  using Value = std::variant<Jwt, Connection, Client, MqttBytes, Io, SendingIncomingEvent,
                             FailedToFindProperties, FailedToFindPortForwardingVersionProperties,
                             Json, ProtoDecode, InvalidRequest, IntConversion>;

  // From any one of the kinds above.
  template <class T>
  requires base::AlternativeOf<T, Value> MqttSdkError(T value)
      : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  static MqttSdkError jwt(InnerError e) { return Jwt{std::move(e)}; }
  static MqttSdkError connection(InnerError e) { return Connection{std::move(e)}; }
  static MqttSdkError client(InnerError e) { return Client{std::move(e)}; }
  static MqttSdkError mqtt_bytes(InnerError e) { return MqttBytes{std::move(e)}; }
  static MqttSdkError io(base::IoError e) { return Io{std::move(e)}; }
  static MqttSdkError sending_incoming_event(InnerError e) {
    return SendingIncomingEvent{std::move(e)};
  }
  static MqttSdkError failed_to_find_properties() { return FailedToFindProperties{}; }
  static MqttSdkError failed_to_find_port_forwarding_version_properties() {
    return FailedToFindPortForwardingVersionProperties{};
  }
  static MqttSdkError json(InnerError e) { return Json{std::move(e)}; }
  static MqttSdkError proto_decode(InnerError e) { return ProtoDecode{std::move(e)}; }
  static MqttSdkError invalid_request(std::string detail) {
    return InvalidRequest{std::move(detail)};
  }
  static MqttSdkError int_conversion(InnerError e) { return IntConversion{std::move(e)}; }

  // The client library's text for a request that could not be queued. The
  // second form keeps the refused request's debug form for the debug text.
  static MqttSdkError eventloop_gone();
  static MqttSdkError eventloop_gone(std::string request_debug);

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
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
std::string debug(const MqttSdkError& e);

}  // namespace corvanta::sdk_mqtt
