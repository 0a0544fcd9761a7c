#include "src/services/grpc/serve.h"

#include <fcntl.h>

#include <mutex>
#include <thread>

#include <grpc/compression.h>
#include <grpc/support/log.h>
#include <grpcpp/server_posix.h>

#include "base/log.h"
#include "src/services/grpc/call_bridge.h"
#include "src/services/grpc/texts.h"
#include "src/services/grpc/uds_listener.h"

namespace corvanta::daemon {

namespace {

using Local = asio::local::stream_protocol;

GrpcServerError io_error(const base::IoError& e) {
  return GrpcServerError(grpc_server_error::Io{e});
}

GrpcServerError transport_error() {
  return GrpcServerError(
      grpc_server_error::Transport{"transport error", "Error(\"transport error\")"});
}

// Server::Shutdown blocks until every call's OnDone, and those need our
// workers to run: so it runs on a thread of its own while the caller waits,
// not cancellable, for it to return.
asio::awaitable<void> shutdown_on_own_thread(grpc::Server& server,
                                             std::chrono::system_clock::time_point deadline) {
  auto token = asio::use_awaitable;
  auto initiate = [&server, deadline](auto handler) {
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    auto thread = std::make_shared<std::thread>();
    auto started = std::make_shared<std::mutex>();
    std::lock_guard lock(*started);
    *thread =
        std::thread([&server, deadline, ex, thread, started, h = std::move(handler)]() mutable {
          server.Shutdown(deadline);
          { std::lock_guard wait_for_assignment(*started); }
          asio::post(ex, [h = std::move(h), thread]() mutable {
            thread->join();
            std::move(h)();
          });
        });
  };
  co_await asio::async_initiate<decltype(token), void()>(std::move(initiate), token);
}

// `from` + `grace`, or the end of time when that lies beyond the clock.
std::chrono::system_clock::time_point deadline_after(std::chrono::system_clock::time_point from,
                                                     std::chrono::nanoseconds grace) {
  using TimePoint = std::chrono::system_clock::time_point;
  if (grace >= TimePoint::max() - from) return TimePoint::max();
  return from + std::chrono::duration_cast<TimePoint::duration>(grace);
}

void make_blocking_flags_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Hands every accepted connection to the server; an accept error skips that
// connection only.
asio::awaitable<void> accept_connections(Local::acceptor& acceptor, grpc::Server& server) {
  for (;;) {
    auto accept = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accept);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    const int fd = socket.release();
    make_blocking_flags_nonblocking(fd);
    grpc::AddInsecureChannelFromFd(&server, fd);
  }
}

void log_from_grpc(gpr_log_func_args* args) {
  using base::log::Level;
  Level level = Level::Info;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::Debug;
  if (args->severity == GPR_LOG_SEVERITY_ERROR) level = Level::Error;
  if (!base::log::enabled(level)) return;
  base::log::emit(level, nullptr, texts::kGrpcCoreTarget, args->message);
}

}  // namespace

void install_grpc_log_function() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&log_from_grpc); });
}

asio::awaitable<std::expected<void, GrpcServerError>> grpc_serve(
    ServerSocketAddr socket, std::vector<grpc::Service*> routes,
    runtime::CancellationToken shutdown, std::chrono::nanoseconds grace) {
  std::optional<UdsListener> uds;
  if (const auto* path = socket.as_uds()) {
    auto bound = co_await bind_uds(*path);
    if (!bound) co_return std::unexpected(io_error(bound.error()));
    uds = std::move(*bound);
  }

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(grpc_bridge::kServerReceiveLimit);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // Else a TCP address already in use is shared instead of refused.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int tcp_port = 0;
  if (const auto* addr = socket.as_tcp())
    builder.AddListeningPort(addr->to_string(), grpc::InsecureServerCredentials(), &tcp_port);
  for (grpc::Service* route : routes) builder.RegisterService(route);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || (socket.is_tcp() && tcp_port == 0)) {
    if (uds) ::close(uds->fd);
    co_return std::unexpected(transport_error());
  }

  const auto ex = co_await asio::this_coro::executor;
  bool dropped = false;
  try {
    if (uds) {
      Local::acceptor acceptor(ex, Local(), uds->fd);
      auto accepting = accept_connections(acceptor, *server);
      auto stopping = shutdown.cancelled();
      co_await runtime::race(std::move(accepting), std::move(stopping));
    } else {
      co_await shutdown.cancelled();
    }
  } catch (const boost::system::system_error&) {
    dropped = true;
  }
  // Dropped: the run ends another way (the health loop, a failure), so no
  // grace and nothing more to wait for.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) dropped = true;
  co_await asio::this_coro::reset_cancellation_state();

  const auto started = std::chrono::system_clock::now();
  const auto deadline = dropped ? started : deadline_after(started, grace);
  co_await shutdown_on_own_thread(*server, deadline);
  server.reset();
  if (dropped) co_return std::expected<void, GrpcServerError>{};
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
