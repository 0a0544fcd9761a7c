/*
 * Builds the device's outgoing messages and queues them on the client. Each specific publisher
 * forms a topic and a payload, then goes through mqtt_publish, or through try_mqtt_publish for the
 * variant that is not a coroutine. Those two refuse unusable topics, lay the caller's options over
 * the defaults, and hand a Request to detail::queue or detail::try_queue. The coroutines hold the
 * client by reference, so it must outlive them, while their other arguments are owned by the
 * coroutine frame.
 */
#include "sdk_mqtt/publish.h"

#include "base/debug.h"
#include "base/json_writer.h"
#include "sdk_mqtt/client_detail.h"
#include "sdk_mqtt/topics.h"

namespace corvanta::sdk_mqtt {

std::string debug(QoS qos) {
  switch (qos) {
    case QoS::AtMostOnce:
      return "AtMostOnce";
    case QoS::AtLeastOnce:
      return "AtLeastOnce";
    case QoS::ExactlyOnce:
      return "ExactlyOnce";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string debug(const PublishOptions& o) {
  const std::string qos = o.qos ? "Some(" + debug(*o.qos) + ")" : "None";
  const std::string props =
      o.user_properties ? "Some(" + base::debug(*o.user_properties) + ")" : "None";
  return base::DebugStruct("PublishOptions")
      .field("content_type", base::debug(o.content_type))
      .field("user_properties", props)
      .field("retain", base::debug(o.retain))
      .field("qos", qos)
      .finish();
}

PublishOptions publish_defaults() {
  return PublishOptions{
      .content_type = std::nullopt,
      .user_properties = std::map<std::string, std::string>{},
      .retain = false,
      .qos = QoS::ExactlyOnce,
  };
}

// Lays second over first. Properties merge key by key with second winning: {a:1, b:2} under {b:3}
// gives {a:1, b:3}. The content type is taken from second alone, so one set only in first does not
// carry over.
PublishOptions merge_publish_options(const PublishOptions& first, const PublishOptions& second) {
  PublishOptions merged;
  merged.content_type = second.content_type;
  // Always sets the map, even when both inputs lack one, which is what allows the loop below to
  // dereference it.
  merged.user_properties = first.user_properties.value_or(std::map<std::string, std::string>{});
  if (second.user_properties)
    for (const auto& [key, value] : *second.user_properties) (*merged.user_properties)[key] = value;
  // Tests whether a value is present, not whether it is true: an explicit false in second
  // overrides a true in first.
  merged.retain = second.retain ? second.retain : first.retain;
  merged.qos = second.qos ? second.qos : first.qos;
  return merged;
}

// The inner merge with empty options leaves the defaults as they are, so a caller who sets only
// retain still gets ExactlyOnce and an empty property map.
PublishOptions effective_publish_options(const PublishOptions& caller) {
  return merge_publish_options(merge_publish_options(publish_defaults(), PublishOptions{}), caller);
}

// The text that goes into the JSON payload, unlike the capitalised debug form below. A value
// outside the enumerators is sent as "ongoing", where debug prints "Unknown".
std::string_view command_status_text(CommandStatus status) {
  switch (status) {
    case CommandStatus::Ongoing:
      return "ongoing";
    case CommandStatus::Success:
      return "success";
    case CommandStatus::Failure:
      return "failure";
    case CommandStatus::Retry:
      return "retry";
  }
  return "ongoing";
}

std::string debug(CommandStatus status) {
  switch (status) {
    case CommandStatus::Ongoing:
      return "Ongoing";
    case CommandStatus::Success:
      return "Success";
    case CommandStatus::Failure:
      return "Failure";
    case CommandStatus::Retry:
      return "Retry";
  }
  return "Unknown";
}

// The writers below cannot fail; the result type leaves room for encoders that can.

std::expected<std::string, MqttSdkError> command_status_json(const CommandStatusReport& report) {
  // The message member is written even when empty. The command id is not part of the body, because
  // publish_command_status puts it in the topic.
  std::string out = "{\"status\":";
  base::append_json_string(out, command_status_text(report.status));
  out += ",\"message\":";
  base::append_json_string(out, report.message);
  out += '}';
  return out;
}

std::expected<std::string, MqttSdkError> heartbeat_json(const HeartBeat& heartbeat) {
  return "{\"uptime\":" + std::to_string(heartbeat.uptime) + "}";
}

// The beacons array is present even with no beacons, whereas null states are left out, both per
// beacon and for the device. A beacon "b1" with null states becomes {"identification":"b1"}; an
// empty object is not null and is written.
std::expected<std::string, MqttSdkError> states_json(const StatesReport& report) {
  std::string out = "{\"timestamp\":" + std::to_string(report.timestamp) + ",\"beacons\":[";
  bool first = true;
  for (const Beacon& beacon : report.beacons) {
    if (!first) out += ',';
    first = false;
    out += "{\"identification\":";
    base::append_json_string(out, beacon.identification);
    if (!beacon.states.is_null()) {
      out += ",\"states\":";
      base::append_json(out, beacon.states);
    }
    out += '}';
  }
  out += ']';
  if (!report.states.is_null()) {
    out += ",\"states\":";
    base::append_json(out, report.states);
  }
  out += '}';
  return out;
}

namespace {

// A topic no publish may carry: wildcards, and what the broker cannot take
// (a NUL character, more than 65,535 bytes), which would cost the connection
// if it were sent.
bool is_refused_topic(std::string_view topic) {
  // The explicit length of 3 keeps the NUL in the set; built from the literal alone, the view
  // would end before it. A topic of exactly 65,535 bytes passes and one of 65,536 is refused.
  constexpr std::string_view kRefused("+#\0", 3);
  return topic.size() > 65535 || topic.find_first_of(kRefused) != std::string_view::npos;
}

// The request a publish queues: the caller's options over the defaults.
Request publish_request(std::string topic, std::string payload, const PublishOptions& options) {
  const PublishOptions merged = effective_publish_options(options);
  PublishRequest publish;
  publish.topic = std::move(topic);
  publish.payload = std::move(payload);
  // The merge has already filled in qos and retain, so these fallbacks only repeat the defaults
  // and should stay equal to publish_defaults.
  publish.qos = merged.qos.value_or(QoS::ExactlyOnce);
  publish.retain = merged.retain.value_or(false);
  publish.content_type = merged.content_type;
  // Copied out of a std::map, so the properties are queued in key order, not in the order the
  // caller added them.
  if (merged.user_properties)
    publish.user_properties.assign(merged.user_properties->begin(), merged.user_properties->end());
  return publish;
}

// The view points into message, which must stay alive until events_topic returns. An absent
// sub-topic is passed on as absent, not as empty text.
std::string telemetry_topic(const MqttClient& client, const TelemetryMessage& message) {
  std::optional<std::string_view> sub_topic;
  if (message.sub_topic) sub_topic = *message.sub_topic;
  return events_topic(client, sub_topic);
}

}  // namespace

asio::awaitable<std::expected<void, MqttSdkError>> mqtt_publish(const MqttClient& client,
                                                                std::string topic,
                                                                std::string payload,
                                                                PublishOptions options) {
  // The request is built before the topic check because the error text shows it whole. The topic
  // has been moved by then, so the check reads it from the request.
  Request request = publish_request(std::move(topic), std::move(payload), options);
  if (is_refused_topic(std::get<PublishRequest>(request).topic))
    co_return std::unexpected(eventloop_gone(debug(request)));
  co_return co_await detail::queue(client, std::move(request));
}

// False covers both a refused topic and a request that try_queue did not take, and the caller
// cannot tell which. No error text is needed, so the topic is checked before anything is built.
bool try_mqtt_publish(const MqttClient& client, std::string topic, std::string payload,
                      const PublishOptions& options) {
  if (is_refused_topic(topic)) return false;
  return detail::try_queue(client, publish_request(std::move(topic), std::move(payload), options));
}

asio::awaitable<std::expected<void, MqttSdkError>> publish_command_status(
    const MqttClient& client, CommandStatusReport report) {
  auto payload = command_status_json(report);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // Only the payload and the options are moved from, so command_id is still intact whichever
  // argument is evaluated first.
  co_return co_await mqtt_publish(client, command_topic(client, report.command_id),
                                  std::move(*payload), std::move(report.options));
}

asio::awaitable<std::expected<void, MqttSdkError>> publish_telemetry(const MqttClient& client,
                                                                     TelemetryMessage message) {
  std::string topic = telemetry_topic(client, message);
  co_return co_await mqtt_publish(client, std::move(topic), std::move(message.payload),
                                  std::move(message.options));
}

// Shares telemetry_topic with the awaiting version, so both send a given message to the same
// topic.
bool try_publish_telemetry(const MqttClient& client, TelemetryMessage message) {
  std::string topic = telemetry_topic(client, message);
  return try_mqtt_publish(client, std::move(topic), std::move(message.payload), message.options);
}

asio::awaitable<std::expected<void, MqttSdkError>> publish_states(const MqttClient& client,
                                                                  StatesReport report,
                                                                  PublishOptions options) {
  auto payload = states_json(report);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return co_await mqtt_publish(client, states_topic(client), std::move(*payload),
                                  std::move(options));
}

// Takes no options from the caller; the QoS and retain flag come from the merge in mqtt_publish.
asio::awaitable<std::expected<void, MqttSdkError>> publish_heartbeat(const MqttClient& client,
                                                                     HeartBeat heartbeat) {
  auto payload = heartbeat_json(heartbeat);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  PublishOptions defaults;
  co_return co_await mqtt_publish(client, heartbeat_topic(client), std::move(*payload),
                                  std::move(defaults));
}

// The id selects the topic and the rest of the response becomes protobuf bytes, which may contain
// NULs; the std::string carries them by length.
asio::awaitable<std::expected<void, MqttSdkError>> publish_action_response(
    const MqttClient& client, CloudActionResponse response, PublishOptions options) {
  co_return co_await mqtt_publish(client, action_response_topic(client, response.id),
                                  encode_action_response(response), std::move(options));
}

}  // namespace corvanta::sdk_mqtt
