/*
 * Pins the two text forms of the SDK's error values. A table pairs each value with its expected
 * display and debug text, and one loop compares them. Display text is read both through the method
 * and through fmt, so the two routes must agree.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sdk_mqtt/error.h"

namespace corvanta::sdk_mqtt {
namespace {

struct ErrorCase {
  const char* name;
  MqttSdkError error;
  std::string display;
  std::string debug;
};

// Leaves the second member empty. Rows built this way expect the message itself, quoted, as debug
// text: inner("x") gives MqttBytesError("x"), while InnerError{"bad key", "InvalidKey"} gives
// Jwt(InvalidKey) without quotes.
InnerError inner(std::string text) {
  return InnerError{std::move(text), {}};
}

TEST(MqttSdkError, DisplayAndDebugOfEveryVariant) {
  // Rows are filled by position, so reordering the fields of ErrorCase breaks them. The two
  // eventloop rows share their display text and differ only in debug, where the request text
  // replaces the quoted message. The reason inside InvalidRequest likewise appears only in debug.
  // The io row depends on the platform's number and wording for ENOENT.
  const std::vector<ErrorCase> cases = {
      {"jwt", mqtt_sdk_error::Jwt{InnerError{"bad key", "InvalidKey"}},
       "Failed to serialize/deserialize JWT: bad key", "Jwt(InvalidKey)"},
      {"connection", mqtt_sdk_error::Connection{inner("Connection refused: NotAuthorized")},
       "Mqtt Connection Error: Connection refused: NotAuthorized",
       R"(ConnectionError("Connection refused: NotAuthorized"))"},
      {"eventloop gone", eventloop_gone(),
       "Mqtt Client Error: Failed to send mqtt requests to eventloop",
       R"(ClientError("Failed to send mqtt requests to eventloop"))"},
      {"eventloop gone with request", eventloop_gone("Publish(Publish { qos: 2 })"),
       "Mqtt Client Error: Failed to send mqtt requests to eventloop",
       "ClientError(Publish(Publish { qos: 2 }))"},
      {"bytes", mqtt_sdk_error::MqttBytes{inner("x")},
       "Failed to serialize/deserialize Mqtt option: x", R"(MqttBytesError("x"))"},
      {"io", mqtt_sdk_error::Io{base::IoError::from_errno(ENOENT)},
       "I/O Error: No such file or directory (os error 2)",
       R"(IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {"sending",
       mqtt_sdk_error::SendingIncomingEvent{InnerError{"channel closed", "Config(null)"}},
       "Error while sending packet inside incoming sender event: channel closed",
       "ErrorSendingIncomingEvent(Config(null))"},
      {"no properties", mqtt_sdk_error::FailedToFindProperties{},
       "Failed to find properties inside packet", "FailedToFindProperties"},
      {"no version", mqtt_sdk_error::FailedToFindPortForwardingVersionProperties{},
       "Failed to get version, portforward message invalid",
       "FailedToFindPortForwardingVersionProperties"},
      {"json", mqtt_sdk_error::Json{inner("expected value at line 1 column 1")},
       "Failed to deserialize json: expected value at line 1 column 1",
       R"(FailedToDeserializeJson("expected value at line 1 column 1"))"},
      {"proto", mqtt_sdk_error::ProtoDecode{inner("invalid wire type")},
       "Could not decode MQTT proto data: invalid wire type",
       R"(ProtoDecode("invalid wire type"))"},
      {"invalid request", mqtt_sdk_error::InvalidRequest{"Hash cannot be empty"},
       "Request received from cloud is invalid", R"(InvalidRequest("Hash cannot be empty"))"},
      {"int", mqtt_sdk_error::IntConversion{inner("out of range")},
       "Failed to convert integer value: out of range", R"(IntConversion("out of range"))"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report, since the checks share the same source lines for the
    // whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace corvanta::sdk_mqtt
