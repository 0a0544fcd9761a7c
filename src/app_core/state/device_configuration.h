// "device_config.json": the device configuration the cloud last sent, kept
// across restarts.
//
// JSON form: {"schema": {"version": 0}, "config": {"type": "undefined"}} or
// {"schema": ..., "config": {"type": "base64", "value": "<standard base64>"}}.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/utils/store_format.h"

namespace corvanta::daemon {

// The configuration itself: `Base64` holds the document as received (compact
// JSON text), `Undefined` says none was received yet.
struct Config {
  struct Base64 {
    std::string bytes;
    bool operator==(const Base64&) const = default;
  };
  struct Undefined {
    bool operator==(const Undefined&) const = default;
  };

  std::variant<Undefined, Base64> value;

  static Config undefined() { return {}; }
  static Config base64(std::string bytes) { return Config{Base64{std::move(bytes)}}; }
  bool is_undefined() const { return std::holds_alternative<Undefined>(value); }
  // The payload of `Base64`; null for `Undefined`.
  const std::string* bytes() const {
    const auto* b = std::get_if<Base64>(&value);
    return b ? &b->bytes : nullptr;
  }
  // Both undefined, or both present with the same bytes.
  bool operator==(const Config&) const = default;
};

// The default is version 0 and `Undefined`.
struct DeviceConfiguration {
  Schema schema;
  Config config;
  bool operator==(const DeviceConfiguration&) const = default;
};

std::expected<DeviceConfiguration, base::json::Error> parse_device_configuration(
    std::string_view text);
// Pretty JSON (two spaces, no final line break).
std::string serialize_device_configuration(const DeviceConfiguration& value);

// The member "config": read at the reader's place, and written.
base::json::Result<Config> parse_config_value(base::json::Reader& r);
nlohmann::ordered_json serialize_config_value(const Config& config);

// DeviceConfiguration { schema: Schema { version: 0 }, config: Base64([1, 2]) }
std::string debug(const DeviceConfiguration& value);
std::string debug(const Config& config);

template <>
struct StoreFormat<DeviceConfiguration> {
  static std::expected<DeviceConfiguration, FormatError> parse(std::string_view text);
  static std::expected<std::string, FormatError> serialize(const DeviceConfiguration& value);
  static DeviceConfiguration default_value() { return {}; }
};

}  // namespace corvanta::daemon
