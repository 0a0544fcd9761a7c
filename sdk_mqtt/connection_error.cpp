#include <mosquitto.h>

#include <fmt/format.h>

#include "base/debug.h"
#include "sdk_mqtt/event_loop.h"

namespace corvanta::sdk_mqtt {

std::string debug(const Request& request) {
  if (const auto* p = std::get_if<PublishRequest>(&request)) {
    base::DebugStruct s("Publish");
    s.field("topic", base::debug_quote(p->topic))
        .field("qos", debug(p->qos))
        .field("retain", p->retain ? "true" : "false")
        .field("payload", fmt::format("{} bytes", p->payload.size()));
    if (p->content_type) s.field("content_type", base::debug_quote(*p->content_type));
    std::vector<std::string> props;
    for (const auto& [k, v] : p->user_properties)
      props.push_back(base::debug_tuple("", {base::debug_quote(k), base::debug_quote(v)}));
    s.field("user_properties", base::debug_list(props));
    return base::debug_tuple("Publish", {s.finish()});
  }
  const auto& sub = std::get<SubscribeRequest>(request);
  base::DebugStruct s("Subscribe");
  s.field("filter", base::debug_quote(sub.filter)).field("qos", debug(sub.qos));
  return base::debug_tuple("Subscribe", {s.finish()});
}

bool ConnectionError::is_final_refusal() const {
  if (kind != Kind::Refused) return false;
  switch (reason_code) {
    case 0x82:  // Protocol Error
    case 0x84:  // Unsupported Protocol Version
    case 0x85:  // Client Identifier not valid
    case 0x86:  // Bad User Name or Password
    case 0x87:  // Not authorized
    case 0x8A:  // Banned
    case 0x8C:  // Bad authentication method
    case 0x9C:  // Use another server
    case 0x9D:  // Server moved
      return true;
    default:
      return false;
  }
}

std::string ConnectionError::display() const {
  switch (kind) {
    case Kind::Refused:
      return fmt::format("Connection refused by the broker: {} (reason code 0x{:02X})",
                         mosquitto_reason_string(reason_code), reason_code);
    case Kind::Timeout:
      return "Timed out while connecting to the broker";
    case Kind::Resolve:
      return fmt::format("Failed to resolve the broker host: {}", detail);
    case Kind::Io:
      return fmt::format("I/O error: {}", detail);
    case Kind::Tls:
      return fmt::format("TLS error: {}", detail);
    case Kind::KeepAlive:
      return "The broker did not answer within the keep-alive interval";
    case Kind::Disconnected:
      return fmt::format("Disconnected by the broker: {} (reason code 0x{:02X})",
                         mosquitto_reason_string(reason_code), reason_code);
    case Kind::Closed:
      return "Connection closed by the broker";
    case Kind::Protocol:
      return fmt::format("MQTT protocol error: {}", detail);
    case Kind::Library:
      return detail;
  }
  return detail;
}

std::string debug(const ConnectionError& e) {
  using K = ConnectionError::Kind;
  switch (e.kind) {
    case K::Refused:
      return fmt::format("ConnectionRefused({})", e.reason_code);
    case K::Timeout:
      return "Timeout";
    case K::Resolve:
      return base::debug_tuple("Resolve", {base::debug_quote(e.detail)});
    case K::Io:
      return base::debug_tuple("Io", {base::debug_quote(e.detail)});
    case K::Tls:
      return base::debug_tuple("Tls", {base::debug_quote(e.detail)});
    case K::KeepAlive:
      return "KeepAliveTimeout";
    case K::Disconnected:
      return fmt::format("Disconnected({})", e.reason_code);
    case K::Closed:
      return "ConnectionClosed";
    case K::Protocol:
      return base::debug_tuple("Protocol", {base::debug_quote(e.detail)});
    case K::Library:
      return base::debug_tuple("Library", {base::debug_quote(e.detail)});
  }
  return "Library";
}

}  // namespace corvanta::sdk_mqtt
