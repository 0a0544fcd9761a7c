// The device's topics, all under "registries/{registry}/devices/{serial}".
// Ids are written in decimal; the serial number and sub-topic go in
// unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk_mqtt/client_fwd.h"

namespace corvanta::sdk_mqtt {

// What the cloud sends the device, told apart by the end of the topic.
inline constexpr std::string_view kActionsSuffix = "/actions";
inline constexpr std::string_view kCommandsSuffix = "/commands";
inline constexpr std::string_view kConfigSuffix = "/config";
inline constexpr std::string_view kPfwdTxSuffix = "/pfwd/tx";

// The device's topics ending in those four, subscribed on every new session
// in this order: actions, commands, config, pfwd/tx.
std::array<std::string, 4> subscribed_topics(std::uint32_t registry_id,
                                             std::string_view serial_number);

// Port-forwarding frames to the cloud.
std::string pfwd_rx_topic(std::uint32_t registry_id, std::string_view serial_number);

// Telemetry; "/" and the sub-topic follow when one is given, even an empty one.
std::string events_topic(std::uint32_t registry_id, std::string_view serial_number,
                         std::optional<std::string_view> sub_topic = std::nullopt);

// Status of the cloud command `command_id`.
std::string command_topic(std::uint32_t registry_id, std::string_view serial_number,
                          std::uint64_t command_id);

// Response to the cloud action `action_id`.
std::string action_response_topic(std::uint32_t registry_id, std::string_view serial_number,
                                  std::uint64_t action_id);

std::string states_topic(std::uint32_t registry_id, std::string_view serial_number);

std::string heartbeat_topic(std::uint32_t registry_id, std::string_view serial_number);

// The same topics of a client's device.
std::string events_topic(const MqttClient& client, std::optional<std::string_view> sub_topic);
std::string command_topic(const MqttClient& client, std::uint64_t command_id);
std::string action_response_topic(const MqttClient& client, std::uint64_t action_id);
std::string states_topic(const MqttClient& client);
std::string heartbeat_topic(const MqttClient& client);
std::array<std::string, 4> subscribed_topics(const MqttClient& client);
std::string pfwd_rx_topic(const MqttClient& client);

}  // namespace corvanta::sdk_mqtt
