// Serving the local API on one socket until the process stops.
#pragma once

#include <chrono>
#include <expected>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "runtime/runtime.h"
#include "src/app_core/config/app_config.h"
#include "src/services/grpc/call_bridge.h"
#include "src/services/grpc/server.h"
#include "src/services/grpc/wire_guard.h"

namespace corvanta::daemon {

// Binds, serves the routes (registered in the given order) through the wire
// guard, which looks at the requests of `methods`, until `shutdown` is
// cancelled, then lets open calls finish for at most `grace`. Only an end
// within the grace period counts as graceful: then, in the `uds` form, our
// socket file is removed and the result returned. Otherwise, and when the
// wait is dropped, every remaining call is cancelled and the wait for them
// ends only by cancellation, so that the stop sequence's time-out decides.
// Dropped, or cancelled at that time-out, it closes every client connection
// and waits no longer than gRPC takes to see them end.
asio::awaitable<std::expected<void, GrpcServerError>> grpc_serve(
    ServerSocketAddr socket, std::vector<grpc_bridge::AsyncService*> routes,
    std::shared_ptr<const MethodTable> methods, runtime::CancellationToken shutdown,
    std::chrono::nanoseconds grace);

// Routes the gRPC core's log records into ours (target "grpc"); once.
void install_grpc_log_function();

}  // namespace corvanta::daemon
