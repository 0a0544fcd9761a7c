// Publishing: what a publish carries besides its topic (the options merged
// over the defaults, command statuses, and the compact JSON payloads of
// command statuses, heartbeats and states), and the publish operations of a
// client.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/asio.h"
#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/error.h"
#include "sdk_mqtt/models/action.h"

namespace corvanta::sdk_mqtt {

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

std::string debug(QoS qos);

struct PublishOptions {
  std::optional<std::string> content_type{};  // MQTT v5 Content Type property
  std::optional<std::map<std::string, std::string>> user_properties{};
  std::optional<bool> retain{};
  std::optional<QoS> qos{};

  bool operator==(const PublishOptions&) const = default;
};

std::string debug(const PublishOptions& options);

// Starting point of every publish: no content type, no user properties,
// retain off, exactly once.
PublishOptions publish_defaults();

// `second` over `first`: QoS and retain where `second` sets them, user
// properties united with `second` winning on a shared key, and `second`'s
// content type.
PublishOptions merge_publish_options(const PublishOptions& first, const PublishOptions& second);

// The options a publish goes out with: the caller's over the defaults.
PublishOptions effective_publish_options(const PublishOptions& caller);

enum class CommandStatus : std::uint8_t { Ongoing = 0, Success = 1, Failure = 2, Retry = 3 };

// "ongoing", "success", "failure", "retry".
std::string_view command_status_text(CommandStatus status);
std::string debug(CommandStatus status);

// A status report on one cloud command.
struct CommandStatusReport {
  std::string message{};
  std::uint64_t command_id = 0;
  CommandStatus status = CommandStatus::Ongoing;
  PublishOptions options{};
};

// Bytes handed to the events topic unchanged.
struct TelemetryMessage {
  std::string payload{};
  std::optional<std::string> sub_topic{};
  PublishOptions options{};
};

struct Beacon {
  std::string identification{};  // serial number of a sub-device
  nlohmann::json states{};       // null: none
};

struct StatesReport {
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  std::vector<Beacon> beacons{};
  nlohmann::json states{};  // null: none
};

struct HeartBeat {
  std::uint64_t uptime = 0;  // seconds since boot
};

// {"status":"ongoing","message":"..."}
std::expected<std::string, MqttSdkError> command_status_json(const CommandStatusReport& report);

// {"uptime":90}
std::expected<std::string, MqttSdkError> heartbeat_json(const HeartBeat& heartbeat);

// {"timestamp":N,"beacons":[{"identification":"..","states":..}],"states":..};
// null states are left out.
std::expected<std::string, MqttSdkError> states_json(const StatesReport& report);

// The publishing procedure: options merged over the defaults, wildcard topics
// refused, queued on the request channel (waiting while it is full). Success
// means queued, not acknowledged.
asio::awaitable<std::expected<void, MqttSdkError>> mqtt_publish(const MqttClient& client,
                                                                std::string topic,
                                                                std::string payload,
                                                                PublishOptions options);

// The same without waiting, for a caller that must not wait: true when the
// publish is queued; false, and nothing queued, when the topic is refused, the
// channel is full or nobody drives the client any more (the waiting form then
// gives the answer).
bool try_mqtt_publish(const MqttClient& client, std::string topic, std::string payload,
                      const PublishOptions& options);

// The publish operations take their inputs by value: a publish may wait for
// room long after the caller's temporaries are gone.

asio::awaitable<std::expected<void, MqttSdkError>> publish_command_status(
    const MqttClient& client, CommandStatusReport report);
asio::awaitable<std::expected<void, MqttSdkError>> publish_telemetry(const MqttClient& client,
                                                                     TelemetryMessage message);
// publish_telemetry without waiting, as try_mqtt_publish.
bool try_publish_telemetry(const MqttClient& client, TelemetryMessage message);
asio::awaitable<std::expected<void, MqttSdkError>> publish_states(const MqttClient& client,
                                                                  StatesReport report,
                                                                  PublishOptions options);
asio::awaitable<std::expected<void, MqttSdkError>> publish_heartbeat(const MqttClient& client,
                                                                     HeartBeat heartbeat);
asio::awaitable<std::expected<void, MqttSdkError>> publish_action_response(
    const MqttClient& client, CloudActionResponse response, PublishOptions options);

}  // namespace corvanta::sdk_mqtt
