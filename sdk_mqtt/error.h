// Errors of the MQTT link component.
#pragma once

#include <string>

#include "base/io_error.h"
#include "base/one_of.h"

namespace corvanta::sdk_mqtt {

// A text-carrying inner error (library, signer, decoder): display text plus
// its debug form.
struct InnerError {
  std::string text;
  std::string debug_form;
  std::string display() const { return text; }
};
std::string debug(const InnerError& e);

namespace mqtt_sdk_error {
using base::Bare;
using base::Detailed;
using base::Wraps;

using Jwt = Wraps<InnerError, "Jwt", "Failed to serialize/deserialize JWT: ">;
// The library's connection error.
using Connection = Wraps<InnerError, "ConnectionError", "Mqtt Connection Error: ">;
// A request not accepted.
using Client = Wraps<InnerError, "ClientError", "Mqtt Client Error: ">;
// Reserved.
using MqttBytes =
    Wraps<InnerError, "MqttBytesError", "Failed to serialize/deserialize Mqtt option: ">;
using Io = Wraps<base::IoError, "IoError", "I/O Error: ">;
// A decoded message that no receiver took: text "channel closed", debug form
// of the unsent message.
using SendingIncomingEvent = Wraps<InnerError, "ErrorSendingIncomingEvent",
                                   "Error while sending packet inside incoming sender event: ">;
using FailedToFindProperties =
    Bare<"FailedToFindProperties", "Failed to find properties inside packet">;
// Reserved.
using FailedToFindPortForwardingVersionProperties =
    Bare<"FailedToFindPortForwardingVersionProperties",
         "Failed to get version, portforward message invalid">;
// The JSON reader or writer.
using Json = Wraps<InnerError, "FailedToDeserializeJson", "Failed to deserialize json: ">;
using ProtoDecode = Wraps<InnerError, "ProtoDecode", "Could not decode MQTT proto data: ">;
using InvalidRequest = Detailed<"InvalidRequest", "Request received from cloud is invalid">;
using IntConversion = Wraps<InnerError, "IntConversion", "Failed to convert integer value: ">;
}  // namespace mqtt_sdk_error

using MqttSdkError =
    base::OneOf<mqtt_sdk_error::Jwt, mqtt_sdk_error::Connection, mqtt_sdk_error::Client,
                mqtt_sdk_error::MqttBytes, mqtt_sdk_error::Io, mqtt_sdk_error::SendingIncomingEvent,
                mqtt_sdk_error::FailedToFindProperties,
                mqtt_sdk_error::FailedToFindPortForwardingVersionProperties, mqtt_sdk_error::Json,
                mqtt_sdk_error::ProtoDecode, mqtt_sdk_error::InvalidRequest,
                mqtt_sdk_error::IntConversion>;

// The client library's text for a request that could not be queued, as a
// Client error. A given `request_debug` (the refused request's debug form)
// is the debug text.
MqttSdkError eventloop_gone(std::string request_debug = {});

}  // namespace corvanta::sdk_mqtt
