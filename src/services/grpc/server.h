// The local gRPC server. (Serving comes with the local API; for now it runs
// until its token is cancelled.)
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "runtime/runtime.h"
#include "src/app_core/config/app_config.h"
#include "src/app_core/state/device_configuration.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/app_core/supervisor.h"
#include "src/services/commands_dispatcher.h"

namespace corvanta::daemon {

struct GrpcServerError {
  enum class Kind { UdsUnsupported, Io, Transport, Reflection } kind;
  std::string inner;  // text of the inner error
  std::string inner_debug;
  std::string display() const;
};
std::string debug(const GrpcServerError& e);

struct GrpcServerInputs {
  GrpcConfig config;
  std::filesystem::path state_dir;
  runtime::watch::Sender<ProvisioningState> provisioning;
  runtime::watch::Sender<DeviceConfiguration> device_config;
  ClientWatch clients;
  DispatcherHandle dispatcher;
  runtime::CancellationToken shutdown;
};

// Serves until the token is cancelled, then stops and ends with success.
asio::awaitable<std::expected<void, GrpcServerError>> grpc_server_run(GrpcServerInputs inputs);

}  // namespace corvanta::daemon
