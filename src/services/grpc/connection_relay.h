// The local API's connections: each one accepted is served by gRPC through
// the wire guard (wire_guard.h), gRPC holding one end of a socket pair and
// the relay the other. Both socket forms go through the one accept loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <variant>

#include <grpcpp/grpcpp.h>

#include "runtime/runtime.h"
#include "runtime/task_set.h"
#include "src/services/grpc/wire_guard.h"

namespace corvanta::daemon {

using ListenAcceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using ConnectionTasks = runtime::TaskSet<std::monostate>;

// Each open connection holds three descriptors: the client's socket and both
// ends of its pair to gRPC.
inline constexpr std::size_t kDescriptorsPerConnection = 3;
// Kept for the daemon's own work whatever local clients do: the broker
// connection and its name look-ups, the REST client's connections, state
// files being saved, terminal sessions, gRPC's and the runtime's own (about
// 60 at rest). Under a limit below twice this, half the limit is kept, so
// that local clients are still served.
inline constexpr std::size_t kReservedDescriptors = 256;
// At most this many, whatever the limit: a local control API has a few
// clients, and each open connection holds gRPC's transport as well as ours.
inline constexpr std::size_t kMostConnections = 1024;
// A connection on which no stream has been open for this long is told to go
// away (GOAWAY), and closed when the client closes it or a grace of 1 s ends.
// gRPC clients keep an idle connection for 30 minutes and open a new one at
// their next call when the server closed it, so a client that calls now and
// then only pays a new connection; one that holds a stream, or calls more
// often than this, keeps its connection.
inline constexpr std::chrono::milliseconds kIdleClose{30'000};

struct ConnectionLimits {
  std::size_t most_open = kMostConnections;
  std::chrono::milliseconds idle_close = kIdleClose;
};

// The limits under an open-file limit of `open_files`.
ConnectionLimits connection_limits(std::size_t open_files);

// Accepts connections until cancelled and hands each to gRPC, its relay
// becoming a task of `connections`. While `limits.most_open` are open, the
// one on which no stream has been open for longest is told to go away, as
// when idle, to make room for a new one; the new one is closed as soon as it
// is accepted when a stream is open on every one (or a sixteenth of the cap
// more are open while those told close). One WARN until one gets in below the
// cap again. An accept that fails for want of descriptors or memory is retried
// after a pause (10 ms, doubling up to 1 s, cut short when a connection ends),
// with one WARN per episode; any other failed accept skips that connection
// only. The heap's free pages go back to the system once most of the
// connections of a peak have ended.
asio::awaitable<void> serve_connections(ListenAcceptor& acceptor, grpc::Server& server,
                                        std::shared_ptr<const MethodTable> methods,
                                        ConnectionTasks& connections, ConnectionLimits limits);

}  // namespace corvanta::daemon
