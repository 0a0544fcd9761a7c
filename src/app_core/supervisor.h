// Supervision: how the end of a task becomes an outcome, the supervisor of the
// services that need a cloud connection, and the wait for a shutdown signal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "src/services/service.h"

namespace corvanta::daemon {

inline constexpr const char* kAppCoreTarget = "corvanta_edge_daemon::app_core";

// The next task of `set` to end, as TaskClosedUnexpectedly; success when the
// set holds no task.
asio::awaitable<ServiceOutcome> next_service_exit(ServiceTaskSet& set);

// Cancels every task of `set`, waits for each to end and drops their
// outcomes. An exception that escaped one of them is thrown again here.
asio::awaitable<void> drain_tasks(ServiceTaskSet& set);

// One service the supervisor starts for each client, given that client and
// the generation's token.
struct ChildService {
  std::string name;
  std::function<asio::awaitable<ServiceOutcome>(ClientPtr, runtime::CancellationToken)> run;
};

struct SupervisorInputs {
  std::vector<ChildService> services;  // in start order, the enabled ones only
  ClientWatch clients;
  runtime::CancellationToken shutdown;
};

// Builds the inputs around the client watch.
inline SupervisorInputs supervisor_inputs(ClientWatch clients,
                                          runtime::CancellationToken shutdown) {
  return SupervisorInputs{{}, std::move(clients), std::move(shutdown)};
}

// Runs one generation of child services per client: all old services have
// ended before any new one starts. Success after shutdown; the AppError of the
// first child that ended otherwise.
asio::awaitable<ServiceOutcome> run_mqtt_dependent_services(SupervisorInputs inputs);

// Installs the SIGTERM and SIGINT handlers; they stay for the life of the
// process, so a further signal during the stop is consumed. Called just before
// the top-level tasks start, so that no signal can end the process unlogged.
void install_shutdown_signals(asio::signal_set& signals);

// SIGTERM or Ctrl+C (logged, then `token` cancelled): success. Or the end of a
// top-level task: its outcome. `signals` must outlive the process's run so
// that later signals are consumed.
asio::awaitable<ServiceOutcome> wait_for_shutdown(runtime::CancellationToken token,
                                                  ServiceTaskSet& set, asio::signal_set& signals);

}  // namespace corvanta::daemon
