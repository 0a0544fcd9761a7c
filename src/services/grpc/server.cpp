#include "src/services/grpc/server.h"

namespace corvanta::daemon {

asio::awaitable<std::expected<void, GrpcServerError>> grpc_server_run(
    GrpcServerInputs /*inputs*/, runtime::CancellationToken shutdown) {
  co_await shutdown.cancelled();
  co_return std::expected<void, GrpcServerError>{};
}

}  // namespace corvanta::daemon
