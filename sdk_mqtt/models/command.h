// Cloud commands: one JSON array per message on the commands topic, each
// element a configuration update, a firmware update or a reboot. The model is
// strict (every declared member required, one JSON type per member, no
// numbers as strings) and one bad element rejects the whole message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace corvanta::sdk_mqtt {

namespace config_update {

struct TargetDeviceConfig {
  std::string serial_number{};
  nlohmann::json actual_configuration{};
  nlohmann::json new_configuration{};

  bool operator==(const TargetDeviceConfig&) const = default;
};

}  // namespace config_update

namespace firmware_update {

struct TargetDeviceConfig {
  std::string serial_number{};

  bool operator==(const TargetDeviceConfig&) const = default;
};

}  // namespace firmware_update

struct ConfigUpdateParameters {
  bool deep_update = false;
  std::uint32_t retry_timeout = 0;
  config_update::TargetDeviceConfig target_device{};

  bool operator==(const ConfigUpdateParameters&) const = default;
};

struct VersionConfig {
  std::uint32_t id = 0;
  std::string name{};
  std::string identifier{};
  std::vector<std::string> urls{};  // JSON "configuration_file_url"
  nlohmann::json metadata{};        // JSON "configuration"

  bool operator==(const VersionConfig&) const = default;
};

struct FirmwareUpdateParameters {
  firmware_update::TargetDeviceConfig target_device{};
  VersionConfig version{};

  bool operator==(const FirmwareUpdateParameters&) const = default;
};

struct RebootParameters {
  bool operator==(const RebootParameters&) const = default;
};

struct CommandParameters {
  struct CustomConfigurationUpdate {
    ConfigUpdateParameters parameters;
    bool operator==(const CustomConfigurationUpdate&) const = default;
  };
  struct FirmwareUpdate {
    FirmwareUpdateParameters parameters;
    bool operator==(const FirmwareUpdate&) const = default;
  };
  struct Reboot {
    RebootParameters parameters;
    bool operator==(const Reboot&) const = default;
  };

  std::variant<CustomConfigurationUpdate, FirmwareUpdate, Reboot> kind;

  bool operator==(const CommandParameters&) const = default;
};

struct Command {
  std::uint64_t device_command_id = 0;
  CommandParameters parameters{};

  bool operator==(const Command&) const = default;
};

std::string debug(const config_update::TargetDeviceConfig& t);
std::string debug(const firmware_update::TargetDeviceConfig& t);
std::string debug(const ConfigUpdateParameters& p);
std::string debug(const VersionConfig& v);
std::string debug(const FirmwareUpdateParameters& p);
std::string debug(const RebootParameters& p);
std::string debug(const CommandParameters& p);
std::string debug(const Command& c);
std::string debug(const std::vector<Command>& commands);

// One commands payload into its commands, in array order; the first failure
// rejects the whole message. The error reads "{message} at line {} column {}".
std::expected<std::vector<Command>, base::json::Error> parse_commands(std::string_view payload);

}  // namespace corvanta::sdk_mqtt
