// The service frame: every long-running activity of the daemon is a named
// service whose body is a coroutine given its inputs and a token. The frame
// writes the start and stop lines and wraps the body's error in its AppError
// variant; the body itself ends when its token is cancelled, either dropping
// its current wait (runtime::run_until_cancelled) or after a graceful stop of
// its own. Bodies are named `<service>_run`, their constructors
// `<service>_new`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "src/app_core/app_error.h"

namespace corvanta::daemon {

using sdk_mqtt::ClientPtr;
using sdk_mqtt::ClientWatch;

using ServiceOutcome = std::expected<void, AppError>;
using ServiceTaskSet = runtime::TaskSet<ServiceOutcome>;

inline constexpr const char* kServicesTarget = "corvanta_edge_daemon::services";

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

// Runs one named service: "starting {} service...", the body, and the stop
// line however it ends. A task without a name (the supervisor) writes neither.
asio::awaitable<ServiceOutcome> service_task(std::string name, asio::awaitable<ServiceOutcome> run);

// Starts `service_task` as a new task of `set`; the handle could cancel that
// one task.
runtime::TaskHandle spawn_service(ServiceTaskSet& set, std::string name,
                                  asio::awaitable<ServiceOutcome> run);

// The one adapter from a service body to the frame: the body's error wrapped
// in the AppError variant `Variant`. Bodies that always end with success
// return void and name no variant.
template <class Variant, class E>
asio::awaitable<ServiceOutcome> as_service(asio::awaitable<std::expected<void, E>> body) {
  static_assert(std::is_constructible_v<Variant, E>, "the variant does not hold this error");
  auto r = co_await std::move(body);
  if (r) co_return ServiceOutcome{};
  co_return std::unexpected(AppError(Variant{std::move(r.error())}));
}

inline asio::awaitable<ServiceOutcome> as_service(asio::awaitable<void> body) {
  co_await std::move(body);
  co_return ServiceOutcome{};
}

// Where a service runs: once for the process, or once per MQTT client under
// the supervisor, which restarts it whenever the client changes.
enum class ServiceScope { TopLevel, PerClient };

// One row of a registration table. `Core` is the state start-up shares with
// the services; a row builds its service's inputs from it. `client` is null
// for top-level services.
template <class Core>
struct ServiceEntry {
  std::string_view name;  // empty: a task without start and stop lines
  ServiceScope scope;
  bool (*enabled)(const Core&);  // null: always
  asio::awaitable<ServiceOutcome> (*run)(Core&, ClientPtr client, runtime::CancellationToken);
};

template <class Core>
bool entry_enabled(const ServiceEntry<Core>& entry, const Core& core) {
  return entry.enabled == nullptr || entry.enabled(core);
}

}  // namespace corvanta::daemon
