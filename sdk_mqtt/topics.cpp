#include "sdk_mqtt/topics.h"

#include <fmt/format.h>

namespace corvanta::sdk_mqtt {

namespace {

std::string device_topic(std::uint32_t registry_id, std::string_view serial_number,
                         std::string_view leaf) {
  return fmt::format("registries/{}/devices/{}/{}", registry_id, serial_number, leaf);
}

}  // namespace

std::string events_topic(std::uint32_t registry_id, std::string_view serial_number,
                         std::optional<std::string_view> sub_topic) {
  std::string topic = device_topic(registry_id, serial_number, "events");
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

}  // namespace corvanta::sdk_mqtt
