#include "src/services/grpc/server.h"

namespace corvanta::daemon {

std::string GrpcServerError::display() const {
  switch (kind) {
    case Kind::UdsUnsupported:
      return "Unix Domain Sockets unsupported on this system";
    case Kind::Io:
      return "Io error in gRPC server: " + inner;
    case Kind::Transport:
      return "Transport error in gRPC server: " + inner;
    case Kind::Reflection:
      return "Error in gRPC reflection server: " + inner;
  }
  return inner;
}

std::string debug(const GrpcServerError& e) {
  switch (e.kind) {
    case GrpcServerError::Kind::UdsUnsupported:
      return "UdsUnsupported";
    case GrpcServerError::Kind::Io:
      return "Io(" + e.inner_debug + ")";
    case GrpcServerError::Kind::Transport:
      return "Transport(" + e.inner_debug + ")";
    case GrpcServerError::Kind::Reflection:
      return "Reflection(" + e.inner_debug + ")";
  }
  return {};
}

asio::awaitable<std::expected<void, GrpcServerError>> grpc_server_run(GrpcServerInputs inputs) {
  co_await inputs.shutdown.cancelled();
  co_return std::expected<void, GrpcServerError>{};
}

}  // namespace corvanta::daemon
