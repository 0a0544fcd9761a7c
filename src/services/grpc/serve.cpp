#include "src/services/grpc/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/server_posix.h>

#include "base/log.h"
#include "base/open_files.h"
#include "src/services/grpc/call_bridge.h"
#include "src/services/grpc/connection_relay.h"
#include "src/services/grpc/uds_listener.h"

namespace corvanta::daemon {

namespace {

constexpr const char* kGrpcCoreTarget = "grpc";

GrpcServerError io_error(const base::IoError& e) {
  return GrpcServerError(grpc_server_error::Io{e});
}

GrpcServerError transport_error() {
  return GrpcServerError(
      grpc_server_error::Transport{"transport error", "Error(\"transport error\")"});
}

// Server::Shutdown blocks until every call's state is gone, and those need
// our workers and the call queue's thread to end: so it runs on a thread of
// its own while the caller waits, not cancellable, for it to return; then
// the same thread closes the call queue.
asio::awaitable<void> shutdown_on_own_thread(grpc::Server& server, grpc_bridge::CallQueue& calls,
                                             std::chrono::system_clock::time_point deadline) {
  auto token = asio::use_awaitable;
  auto initiate = [&server, &calls, deadline](auto handler) {
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    auto thread = std::make_shared<std::thread>();
    auto started = std::make_shared<std::mutex>();
    std::lock_guard lock(*started);
    *thread = std::thread(
        [&server, &calls, deadline, ex, thread, started, h = std::move(handler)]() mutable {
          server.Shutdown(deadline);
          calls.close();
          { std::lock_guard wait_for_assignment(*started); }
          asio::post(ex, [h = std::move(h), thread]() mutable {
            thread->join();
            std::move(h)();
          });
        });
  };
  co_await asio::async_initiate<decltype(token), void()>(std::move(initiate), token);
}

asio::awaitable<void> shutdown_and_note(grpc::Server& server, grpc_bridge::CallQueue& calls,
                                        std::chrono::system_clock::time_point deadline,
                                        bool& finished) {
  co_await shutdown_on_own_thread(server, calls, deadline);
  finished = true;
}

// Server::Shutdown waits until every transport has closed, and the transport
// of a client that reads nothing never gets its writes out: at the force
// point (this wait cancelled) every client connection is closed, so that
// gRPC sees each one end.
asio::awaitable<void> close_connections_when_forced(ConnectionTasks& connections,
                                                    const bool& finished) {
  try {
    co_await runtime::until_cancelled();
  } catch (const boost::system::system_error&) {
    if (!finished) connections.abort_all();
    throw;
  }
}

// The shutdown, to its end even when forced: the server and the call queue
// must outlive the shutdown's thread.
asio::awaitable<void> shut_down(grpc::Server& server, grpc_bridge::CallQueue& calls,
                                std::chrono::system_clock::time_point deadline,
                                ConnectionTasks& connections) {
  bool done = false;
  auto shutting = shutdown_and_note(server, calls, deadline, done);
  auto forced = close_connections_when_forced(connections, done);
  co_await runtime::race(std::move(shutting), std::move(forced));
}

// `from` + `grace`, or the end of time when that lies beyond the clock.
std::chrono::system_clock::time_point deadline_after(std::chrono::system_clock::time_point from,
                                                     std::chrono::nanoseconds grace) {
  using TimePoint = std::chrono::system_clock::time_point;
  if (grace >= TimePoint::max() - from) return TimePoint::max();
  return from + std::chrono::duration_cast<TimePoint::duration>(grace);
}

// A listening TCP socket at `addr`, or the errno of the failure.
std::expected<int, int> bind_tcp(const SocketAddr& addr) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (addr.is_v6()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(addr.port());
    std::memcpy(&in6->sin6_addr, addr.bytes().data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(addr.port());
    std::memcpy(&in4->sin_addr, addr.bytes().data(), 4);
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

void log_from_grpc(gpr_log_func_args* args) {
  using base::log::Level;
  Level level = Level::Info;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::Debug;
  if (args->severity == GPR_LOG_SEVERITY_ERROR) level = Level::Error;
  base::log::emit(level, nullptr, kGrpcCoreTarget, args->message);
}

// gRPC's last shutdown joins its executor, where 1.51 polls for up to 10 s
// at a time once one of its writes had to wait for a socket (the TCP backup
// poller): a stop must not wait for that. So gRPC, once started, ends with
// the process.
void keep_grpc_to_the_end() {
  static std::once_flag once;
  std::call_once(once, [] { grpc_init(); });
}

}  // namespace

void install_grpc_log_function() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&log_from_grpc); });
}

asio::awaitable<std::expected<void, GrpcServerError>> grpc_serve(
    ServerSocketAddr socket, std::vector<grpc_bridge::AsyncService*> routes,
    std::shared_ptr<const MethodTable> methods, runtime::CancellationToken shutdown,
    std::chrono::nanoseconds grace) {
  keep_grpc_to_the_end();
  std::optional<UdsListener> uds;
  int listen_fd = -1;
  int family = AF_UNIX;
  if (const auto* path = socket.as_uds()) {
    auto bound = co_await bind_uds(*path);
    if (!bound) co_return std::unexpected(io_error(bound.error()));
    uds = std::move(*bound);
    listen_fd = uds->fd;
  } else {
    auto bound = bind_tcp(*socket.as_tcp());
    if (!bound) co_return std::unexpected(transport_error());
    listen_fd = *bound;
    family = socket.as_tcp()->is_v6() ? AF_INET6 : AF_INET;
  }

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(grpc_bridge::kServerReceiveLimit);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // The stream window stays at its default instead of growing with the
  // bandwidth-delay probe: a local socket has no delay to cover, and every
  // byte a client may send ahead is held in gRPC's read buffers until its
  // call reads it (1.4 MB more at the peak of a telemetry stream).
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // Every call of the routes comes through this one queue and its thread.
  grpc_bridge::CallQueue calls(builder, routes);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    ::close(listen_fd);
    co_return std::unexpected(transport_error());
  }
  calls.start();

  const auto ex = co_await asio::this_coro::executor;
  const int protocol = family == AF_UNIX ? 0 : IPPROTO_TCP;
  ListenAcceptor acceptor(ex, asio::generic::stream_protocol(family, protocol), listen_fd);
  ConnectionTasks connections(ex);
  bool dropped = false;
  try {
    auto accepting = serve_connections(acceptor, *server, std::move(methods), connections,
                                       connection_limits(base::open_files::limit()));
    auto stopping = shutdown.cancelled();
    co_await runtime::race(std::move(accepting), std::move(stopping));
  } catch (const boost::system::system_error&) {
    dropped = true;
  }
  // No new connection from here on.
  error_code ignored;
  acceptor.close(ignored);
  // Dropped: the run ends another way (the health loop, a failure), so no
  // grace and nothing more to wait for.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) dropped = true;
  co_await asio::this_coro::reset_cancellation_state();

  // Dropped, the connections still open are not waited for either.
  if (dropped) connections.abort_all();

  const auto started = std::chrono::system_clock::now();
  const auto deadline = dropped ? started : deadline_after(started, grace);
  co_await shut_down(*server, calls, deadline, connections);
  server.reset();
  if (dropped) co_return std::expected<void, GrpcServerError>{};
  // gRPC has closed its ends: each relay ends once the client has what
  // gRPC wrote last.
  co_await connections.join_all();
  const auto after = co_await asio::this_coro::cancellation_state;
  if (after.cancelled() != asio::cancellation_type::none)
    co_return std::expected<void, GrpcServerError>{};
  if (std::chrono::system_clock::now() >= deadline) {
    // Calls were still open at the time-out: the stop sequence ends the run.
    co_await runtime::until_cancelled();
    co_return std::expected<void, GrpcServerError>{};
  }
  if (uds) {
    auto removed = co_await remove_uds_if_ours(*uds);
    if (!removed) co_return std::unexpected(io_error(removed.error()));
  }
  co_return std::expected<void, GrpcServerError>{};
}

}  // namespace corvanta::daemon
