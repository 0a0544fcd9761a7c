/*
 * Supplies the default API endpoint and chooses the state directory.
 */
#include "src/app_core/config/app_config.h"

#include <system_error>

#include "base/io_error.h"

namespace corvanta::daemon {

std::string api_base_url_default() {
  return "https://device-api.corvanta.example";
}

std::expected<std::filesystem::path, std::string> resolve_state_dir(const AppConfig& config) {
  if (config.state_dir) return *config.state_dir;
  // With an error_code, a working directory that cannot be determined comes back as an error text
  // instead of an exception.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec)
    return std::unexpected("Failed to get current directory: " +
                           base::IoError::from_error_code(ec).display());
  return cwd;
}

}  // namespace corvanta::daemon
