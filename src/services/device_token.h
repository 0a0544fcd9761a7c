// Token settings of the provisioned device, and the failure of getting a
// device token out of them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/display.h"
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
  struct SecurityBuilder {
    sdk_mqtt::SecurityBuilderError inner;
    std::string display() const;
    std::string debug() const;
  };
  struct Jwt {
    sdk_mqtt::MqttSdkError inner;
    std::string display() const;
    std::string debug() const;
  };

  using Value = std::variant<SecurityBuilder, Jwt>;

  template <class T>
  requires base::AlternativeOf<T, Value> DeviceTokenError(T value)
      : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  static DeviceTokenError security_builder(sdk_mqtt::SecurityBuilderError e) {
    return SecurityBuilder{std::move(e)};
  }
  static DeviceTokenError jwt(sdk_mqtt::MqttSdkError e) { return Jwt{std::move(e)}; }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  const Value& value() const { return value_; }

  std::string display() const;

 private:
  Value value_;
};
std::string debug(const DeviceTokenError& e);

}  // namespace corvanta::daemon
