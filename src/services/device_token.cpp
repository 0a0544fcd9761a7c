/*
 * Turns a project id and an optional certificate into token settings by passing one builder along
 * by move and letting build() judge whether it is complete.
 */
#include "src/services/device_token.h"

#include <memory>

#include "base/debug.h"
#include "sdk_mqtt/security/fetcher.h"

namespace corvanta::daemon {

std::expected<sdk_mqtt::Security, sdk_mqtt::SecurityBuilderError> build_device_security(
    std::uint32_t project_id, const std::optional<Cert>& certificate,
    const std::filesystem::path& state_dir) {
  auto builder = sdk_mqtt::SecurityBuilder{}.project_id(project_id);
  if (certificate) {
    // operator/ keeps an absolute key path as it is.
    const std::filesystem::path key_path = state_dir / certificate->private_key.path;
    // With state_dir /data and key path keys/a.pem, the fetcher gets /data/keys/a.pem.
    builder = std::move(builder)
                  .fetcher(std::make_unique<sdk_mqtt::FileKeyFetcher>(key_path.native()))
                  .algorithm(sdk_mqtt::JwsAlgorithm::RS256);
  }
  return std::move(builder).build();
}

}  // namespace corvanta::daemon
