/*
 * Builds the error for a request that could not be queued and gives inner errors their debug text.
 */
#include "sdk_mqtt/error.h"

#include "base/debug.h"

namespace corvanta::sdk_mqtt {

namespace {

constexpr std::string_view kEventloopGone = "Failed to send mqtt requests to eventloop";

}  // namespace

std::string debug(const InnerError& e) {
  return e.debug_form.empty() ? base::debug_quote(e.text) : e.debug_form;
}

// Left empty, request_debug makes debug() fall back to the quoted text.
MqttSdkError eventloop_gone(std::string request_debug) {
  return mqtt_sdk_error::Client{InnerError{std::string(kEventloopGone), std::move(request_debug)}};
}

}  // namespace corvanta::sdk_mqtt
