// The local API's connections: each one accepted is served by gRPC through
// the wire guard (wire_guard.h), gRPC holding one end of a socket pair and
// the relay the other. Both socket forms go through the one accept loop.
#pragma once

#include <memory>
#include <variant>

#include <grpcpp/grpcpp.h>

#include "runtime/runtime.h"
#include "runtime/task_set.h"
#include "src/services/grpc/wire_guard.h"

namespace corvanta::daemon {

using ListenAcceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using ConnectionTasks = runtime::TaskSet<std::monostate>;

// Accepts connections until cancelled and hands each to gRPC, its relay
// becoming a task of `connections`. An accept that fails for want of
// descriptors or memory is retried after a pause (10 ms, doubling up to 1 s,
// cut short when a connection ends), with one WARN per episode; any other
// failed accept skips that connection only.
asio::awaitable<void> serve_connections(ListenAcceptor& acceptor, grpc::Server& server,
                                        std::shared_ptr<const MethodTable> methods,
                                        ConnectionTasks& connections);

}  // namespace corvanta::daemon
