/*
 * Turns requests and broker reason codes into log text, and picks out the refusals that count as
 * final among connection errors. The functions keep no state and only read their arguments, so
 * they need no order of calls.
 */
#include <mosquitto.h>

#include <fmt/format.h>

#include "base/debug.h"
#include "sdk_mqtt/event_loop.h"

namespace corvanta::sdk_mqtt {

std::string debug(const Request& request) {
  if (const auto* p = std::get_if<PublishRequest>(&request)) {
    base::DebugStruct s("Publish");
    // The QoS is the one held now: submit may already have lowered it to the broker's maximum. The
    // payload shows as its size, not its content.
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

// Errors other than Refused, such as Timeout, give false, and so does an unlisted code: 0x88
// (server unavailable) reaches the default.
bool is_final_refusal(const ConnectionError& e) {
  const auto* refused = e.get_if<connection_error::Refused>();
  if (!refused) return false;
  switch (refused->reason_code) {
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

// The prefix brings its own separator; code 0x95 ends the text with "(reason code 0x95)".
std::string connection_error::reason_code_text(std::string_view prefix, std::uint8_t reason_code) {
  return fmt::format("{}{} (reason code 0x{:02X})", prefix, mosquitto_reason_string(reason_code),
                     reason_code);
}

}  // namespace corvanta::sdk_mqtt
