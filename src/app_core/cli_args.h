// The parsed command line of `corvanta-edge`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "src/app_core/config/socket_addr.h"

namespace corvanta::daemon {

struct CliArgs {
  // CliCore: files and configuration overrides.
  std::filesystem::path config;
  std::optional<std::filesystem::path> state_dir;
  bool heartbeat = false;
  bool no_heartbeat = false;
  std::optional<std::uint64_t> heartbeat_interval;  // minutes, 1 to u64::MAX / 60
  bool pfwd = false;
  bool no_pfwd = false;
  std::optional<SocketAddr> grpc_tcp;
  std::optional<std::filesystem::path> grpc_uds;
  // Verbosity.
  std::uint8_t verbose = 0;
  std::uint8_t quiet = 0;
  // Subcommand.
  bool update_config = false;
};

}  // namespace corvanta::daemon
