// Token settings of the provisioned device, and the failure of getting a
// device token out of them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "base/one_of.h"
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

namespace device_token_error {
using SecurityBuilder =
    base::Wraps<sdk_mqtt::SecurityBuilderError, "SecurityBuilder", "Security builder error: ">;
using Jwt = base::Wraps<sdk_mqtt::MqttSdkError, "Jwt", "Failed to generate JWT: ">;
}  // namespace device_token_error

using DeviceTokenError = base::OneOf<device_token_error::SecurityBuilder, device_token_error::Jwt>;

}  // namespace corvanta::daemon
