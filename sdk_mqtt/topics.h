// Device topics under "registries/{registry}/devices/{serial}". Ids are
// written in decimal; the serial number and sub-topic go in unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk_mqtt/client_fwd.h"

namespace corvanta::sdk_mqtt {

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

}  // namespace corvanta::sdk_mqtt
