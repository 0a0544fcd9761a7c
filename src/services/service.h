// The common service wrapper: start and stop lines, cancellation, error
// mapping; every long-running activity of the daemon runs through it.
#pragma once

#include <expected>
#include <string>

#include "runtime/runtime.h"
#include "src/app_core/app_error.h"

namespace corvanta::daemon {

using ServiceOutcome = std::expected<void, AppError>;
using ServiceTaskSet = runtime::TaskSet<ServiceOutcome>;

inline constexpr const char* kServicesTarget = "corvanta_edge_daemon::services";

// How a service stops: the wrapper races its run against the token, or the
// service is handed the token and stops by itself (gRPC server, port
// forwarding, provisioning).
enum class StopMode { Raced, OwnToken };

// Writes "{} service stopped." when dropped, however the task ends.
class LogServiceStopped {
 public:
  explicit LogServiceStopped(std::string name) : name_(std::move(name)) {}
  LogServiceStopped(const LogServiceStopped&) = delete;
  LogServiceStopped& operator=(const LogServiceStopped&) = delete;
  ~LogServiceStopped();

 private:
  std::string name_;
};

// Runs one named service. A cancelled token ends a raced service with
// success; the run's own error arrives already wrapped in its AppError variant.
asio::awaitable<ServiceOutcome> service_task(std::string name, asio::awaitable<ServiceOutcome> run,
                                             runtime::CancellationToken token, StopMode mode);

// Starts `service_task` as a new task of `set`; the handle could cancel that
// one task.
runtime::TaskHandle spawn_service(ServiceTaskSet& set, std::string name,
                                  asio::awaitable<ServiceOutcome> run,
                                  runtime::CancellationToken token, StopMode mode);

// Runs a service's own operation and wraps its error in the AppError variant
// of that service.
template <class E>
asio::awaitable<ServiceOutcome> wrap_service(AppError::Kind kind,
                                             asio::awaitable<std::expected<void, E>> run) {
  auto r = co_await std::move(run);
  if (r) co_return ServiceOutcome{};
  co_return std::unexpected(AppError::wrap(kind, r.error()));
}

// For the services that always end with success.
inline asio::awaitable<ServiceOutcome> succeed_after(asio::awaitable<void> run) {
  co_await std::move(run);
  co_return ServiceOutcome{};
}

}  // namespace corvanta::daemon
