/*
 * Builds the MQTT topic strings of one device, all under registries/{registry}/devices/{serial}.
 * Each topic has one overload that works from plain ids and one that takes a client, reads its
 * registry id and serial number, and forwards to the first. The layout is therefore decided in the
 * plain overloads alone. Ids and names are inserted as given, without escaping or checking for
 * MQTT wildcards.
 */
#include "sdk_mqtt/topics.h"

#include <fmt/format.h>

#include "sdk_mqtt/client.h"

namespace corvanta::sdk_mqtt {

namespace {

// Adds the slash before `leaf` itself, so a leaf is passed without one: registry 7, serial "A1"
// and "states" give registries/7/devices/A1/states.
std::string device_topic(std::uint32_t registry_id, std::string_view serial_number,
                         std::string_view leaf) {
  return fmt::format("registries/{}/devices/{}/{}", registry_id, serial_number, leaf);
}

std::uint32_t topic_registry(const MqttClient& client) {
  // Registry ids come from the 32-bit provisioned identity.
  return static_cast<std::uint32_t>(client.registry_id());
}

}  // namespace

std::array<std::string, 4> subscribed_topics(std::uint32_t registry_id,
                                             std::string_view serial_number) {
  std::array<std::string, 4> topics;
  // The order here fixes the order of the result, so a caller that picks a topic by index depends
  // on it.
  const std::array<std::string_view, 4> suffixes = {kActionsSuffix, kCommandsSuffix, kConfigSuffix,
                                                    kPfwdTxSuffix};
  // Unlike device_topic, the format puts nothing between serial number and suffix, so the
  // separating slash has to come from the suffix.
  for (std::size_t i = 0; i < topics.size(); ++i)
    topics[i] = fmt::format("registries/{}/devices/{}{}", registry_id, serial_number, suffixes[i]);
  return topics;
}

std::string pfwd_rx_topic(std::uint32_t registry_id, std::string_view serial_number) {
  return device_topic(registry_id, serial_number, "pfwd/rx");
}

std::string events_topic(std::uint32_t registry_id, std::string_view serial_number,
                         std::optional<std::string_view> sub_topic) {
  std::string topic = device_topic(registry_id, serial_number, "events");
  // Tests presence, not content: no sub-topic gives ".../events", "door" gives ".../events/door",
  // and a present but empty one leaves a trailing slash.
  if (sub_topic) {
    topic.push_back('/');
    topic.append(*sub_topic);
  }
  return topic;
}

std::string command_topic(std::uint32_t registry_id, std::string_view serial_number,
                          std::uint64_t command_id) {
  return fmt::format("registries/{}/devices/{}/commands/{}", registry_id, serial_number,
                     command_id);
}

// The id sits in the middle of the path, so action 12 of device "A1" in registry 7 gives
// registries/7/devices/A1/actions/12/response.
std::string action_response_topic(std::uint32_t registry_id, std::string_view serial_number,
                                  std::uint64_t action_id) {
  return fmt::format("registries/{}/devices/{}/actions/{}/response", registry_id, serial_number,
                     action_id);
}

std::string states_topic(std::uint32_t registry_id, std::string_view serial_number) {
  return device_topic(registry_id, serial_number, "states");
}

std::string heartbeat_topic(std::uint32_t registry_id, std::string_view serial_number) {
  return device_topic(registry_id, serial_number, "heartbeat");
}

// The differing first parameter selects the three-argument overload here, so this is forwarding
// and not recursion; the overloads below work the same way.
std::string events_topic(const MqttClient& client, std::optional<std::string_view> sub_topic) {
  return events_topic(topic_registry(client), client.serial_number(), sub_topic);
}

std::string command_topic(const MqttClient& client, std::uint64_t command_id) {
  return command_topic(topic_registry(client), client.serial_number(), command_id);
}

std::string action_response_topic(const MqttClient& client, std::uint64_t action_id) {
  return action_response_topic(topic_registry(client), client.serial_number(), action_id);
}

std::string states_topic(const MqttClient& client) {
  return states_topic(topic_registry(client), client.serial_number());
}

std::string heartbeat_topic(const MqttClient& client) {
  return heartbeat_topic(topic_registry(client), client.serial_number());
}

std::array<std::string, 4> subscribed_topics(const MqttClient& client) {
  return subscribed_topics(topic_registry(client), client.serial_number());
}

std::string pfwd_rx_topic(const MqttClient& client) {
  return pfwd_rx_topic(topic_registry(client), client.serial_number());
}

}  // namespace corvanta::sdk_mqtt
