#include "sdk_mqtt/publish.h"

#include "base/debug.h"
#include "base/json_writer.h"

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

PublishOptions merge_publish_options(const PublishOptions& first, const PublishOptions& second) {
  PublishOptions merged;
  merged.content_type = second.content_type;
  merged.user_properties = first.user_properties.value_or(std::map<std::string, std::string>{});
  if (second.user_properties)
    for (const auto& [key, value] : *second.user_properties) (*merged.user_properties)[key] = value;
  merged.retain = second.retain ? second.retain : first.retain;
  merged.qos = second.qos ? second.qos : first.qos;
  return merged;
}

PublishOptions effective_publish_options(const PublishOptions& caller) {
  return merge_publish_options(merge_publish_options(publish_defaults(), PublishOptions{}), caller);
}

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

}  // namespace corvanta::sdk_mqtt
