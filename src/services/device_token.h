// Token settings of the provisioned device, and the failure of getting a
// device token out of them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "sdk_mqtt/error.h"
#include "sdk_mqtt/security/security.h"
#include "src/app_core/state/provisioning_state.h"

namespace corvanta::daemon {

// Settings whose key fetcher reads the certificate's private key file, taken
// under `state_dir` unless its path is absolute. Touches no file. Without a
// certificate there is no fetcher: UninitializedField "fetcher".
std::expected<sdk_mqtt::Security, sdk_mqtt::SecurityBuilderError> build_device_security(
    std::uint32_t project_id, const std::optional<Cert>& certificate,
    const std::filesystem::path& state_dir);

struct DeviceTokenError {
  enum class Kind { SecurityBuilder, Jwt };
  Kind kind;
  std::variant<sdk_mqtt::SecurityBuilderError, sdk_mqtt::MqttSdkError> payload;

  static DeviceTokenError security_builder(sdk_mqtt::SecurityBuilderError e) {
    return {Kind::SecurityBuilder, std::move(e)};
  }
  static DeviceTokenError jwt(sdk_mqtt::MqttSdkError e) { return {Kind::Jwt, std::move(e)}; }

  std::string display() const;
};
std::string debug(const DeviceTokenError& e);

}  // namespace corvanta::daemon
