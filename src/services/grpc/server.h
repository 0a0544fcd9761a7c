// The local gRPC server: the "gRPC server" service body.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/io_error.h"
#include "base/one_of.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "src/app_core/config/app_config.h"
#include "src/app_core/state/device_configuration.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/services/commands_dispatcher.h"

namespace corvanta::daemon {

namespace grpc_server_error {
using UdsUnsupportedOnThisSystem =
    base::Bare<"UdsUnsupportedOnThisSystem", "Unix Domain Sockets unsupported on this system">;

// The Unix-domain socket: bind, removal of a stale file or of the socket file.
using Io = base::Wraps<base::IoError, "Io", "Io error in gRPC server: ">;

// The server framework's own failures, as its text and debug form.
struct Transport {
  std::string text;
  std::string debug_form;
  std::string display() const { return "Transport error in gRPC server: " + text; }
};
inline std::string debug(const Transport& e) {
  return "Transport(" + e.debug_form + ")";
}

struct Reflection {
  std::string text;
  std::string debug_form;
  std::string display() const { return "Error in gRPC reflection server: " + text; }
};
inline std::string debug(const Reflection& e) {
  return "Reflection(" + e.debug_form + ")";
}
}  // namespace grpc_server_error

using GrpcServerError =
    base::OneOf<grpc_server_error::UdsUnsupportedOnThisSystem, grpc_server_error::Io,
                grpc_server_error::Transport, grpc_server_error::Reflection>;

struct GrpcServerInputs {
  GrpcConfig config;
  std::filesystem::path state_dir;
  runtime::watch::Sender<ProvisioningState> provisioning;
  runtime::watch::Sender<DeviceConfiguration> device_config;
  sdk_mqtt::ClientWatch clients;
  DispatcherHandle dispatcher;
};

// Serves the local API until the token is cancelled, then stops: the open
// calls get the configured time-out to finish. Also ends, with success, when
// the MQTT service has closed its client watch while the server was not
// stopping.
asio::awaitable<std::expected<void, GrpcServerError>> grpc_server_run(
    GrpcServerInputs inputs, runtime::CancellationToken shutdown);

}  // namespace corvanta::daemon
