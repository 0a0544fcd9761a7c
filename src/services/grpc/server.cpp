/*
 * Runs the local API as a race of three tasks: serving the socket, following the health loop and
 * timing the stop. The first to finish supplies the result and the others are cancelled. Before
 * that, the routes are built over their service records, which share the MQTT client watch and the
 * listeners of one StreamShutdown. That object then moves into the stop sequence, whose start ends
 * the open subscriptions, while the cancellation token tells the serving task to stop accepting
 * connections.
 */
#include "src/services/grpc/server.h"

#include <chrono>
#include <variant>

#include "base/debug.h"
#include "base/log.h"
#include "proto/descriptor_sets.h"
#include "src/services/grpc/health.h"
#include "src/services/grpc/reflection.h"
#include "src/services/grpc/routes.h"
#include "src/services/grpc/serve.h"
#include "src/services/grpc/stream_shutdown.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

namespace {

constexpr std::string_view kStopping = "Stopping gRPC server (timeout: {}s)...";
constexpr std::string_view kForceShutdown = "Force shutting down gRPC server";

using RunResult = std::expected<void, GrpcServerError>;

// The health loop ends the run only while the server is not stopping: once
// it is, the MQTT service closing its watch must not cut the stop short of
// its graceful end or its time-out.
asio::awaitable<RunResult> follow_health(HealthReporter reporter, sdk_mqtt::ClientWatch clients,
                                         runtime::CancellationToken shutdown) {
  co_await health_loop(std::move(reporter), std::move(clients));
  // This wait ends only by cancellation, so the branch hands the race no result and leaves the
  // outcome to the other two tasks.
  if (shutdown.is_cancelled()) co_await runtime::until_cancelled();
  co_return RunResult{};
}

// A time-out beyond the timer's range saturates: the stop then waits for the
// graceful end.
asio::awaitable<RunResult> stop_sequence(StreamShutdown stream_shutdown,
                                         runtime::CancellationToken shutdown, TimeSpan timeout) {
  // The block below destroys the moved-in object at once, so subscriptions begin to end before the
  // countdown starts, not after it.
  co_await shutdown.cancelled();
  { StreamShutdown closing = std::move(stream_shutdown); }
  base::log::info(texts::kServerTarget, kStopping, timeout.as_secs());
  // With a time-out of 0 the forced stop follows directly. The serving task then has a deadline
  // equal to its start, so it never counts as graceful and waits for this task to win.
  if (timeout != TimeSpan{}) co_await runtime::sleep_for(timeout.to_chrono());
  base::log::warn(texts::kServerTarget, kForceShutdown);
  // Winning the race cancels the serving task, which makes it close the client connections. A
  // forced stop still counts as success.
  co_return RunResult{};
}

}  // namespace

asio::awaitable<RunResult> grpc_server_run(GrpcServerInputs inputs,
                                           runtime::CancellationToken shutdown) {
  install_grpc_log_function();
  const auto ex = runtime::task_executor(co_await asio::this_coro::executor);
  // Refers into the coroutine's own parameter, so it stays valid until the run ends.
  const ServerConfig& server_config = inputs.config.server;
  const TimeSpan timeout = server_config.force_shutdown_timeout_sec;

  // Listeners are handed out below, so this must exist before the services and be moved away only
  // after them.
  StreamShutdown stream_shutdown;
  auto [health_table, health_reporter] = new_health_table();
  // A failure here ends the run before a socket is bound.
  auto reflection_index =
      build_reflection_index({proto::health_descriptor_set(), proto::local_api_descriptor_set(),
                              proto::reflection_descriptor_set()});
  if (!reflection_index)
    co_return std::unexpected(GrpcServerError(grpc_server_error::Reflection{
        reflection_index.error(), base::debug_quote(reflection_index.error())}));

  HealthRoute health(ex, health_table);
  ReflectionRoute reflection(ex, *reflection_index);
  ProvisioningRoute provisioning(
      ex, new_provisioning_service(inputs.state_dir,
                                   inputs.config.services.provisioning.default_api_base_url,
                                   inputs.provisioning));
  ActionsRoute actions(ex, new_actions_service(inputs.clients, stream_shutdown.listener()));
  TelemetryRoute telemetry(ex, new_telemetry_service(inputs.clients));
  ConfigurationRoute configuration(
      ex, new_configuration_service(inputs.device_config, stream_shutdown.listener()));
  StatesEventRoute states_event(ex, new_states_event_service(inputs.clients));
  FirmwareUpdateRoute firmware_update(
      ex, new_firmware_update_service(inputs.config.services.firmware_update, inputs.clients,
                                      inputs.dispatcher, stream_shutdown.listener()));
  // Plain pointers to locals of this coroutine: the routes must outlive the race that serves them.
  std::vector<grpc_bridge::AsyncService*> routes{&health,       &reflection,     &provisioning,
                                                 &actions,      &telemetry,      &configuration,
                                                 &states_event, &firmware_update};

  // The wire guard looks only at methods listed here, so a new route needs its service name here
  // as well.
  auto methods = std::make_shared<const MethodTable>(method_table(
      {grpc::health::v1::Health::service_full_name(),
       grpc::reflection::v1alpha::ServerReflection::service_full_name(),
       edge::Provisioning::service_full_name(), edge::Actions::service_full_name(),
       edge::Telemetry::service_full_name(), edge::Configuration::service_full_name(),
       edge::StatesEvent::service_full_name(), edge::FirmwareUpdate::service_full_name()}));
  // The three coroutines start only when the race awaits them, so the moves and copies of their
  // arguments are finished before any of them runs.
  auto serving = grpc_serve(server_config.socket, std::move(routes), std::move(methods), shutdown,
                            timeout.to_chrono());
  auto following = follow_health(std::move(health_reporter), inputs.clients, shutdown);
  auto stopping = stop_sequence(std::move(stream_shutdown), shutdown, timeout);
  auto ended =
      co_await runtime::race(std::move(serving), std::move(following), std::move(stopping));
  // The alternatives share one type, so the visitor need not know who won. Only the serving task
  // can return an error.
  co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

}  // namespace corvanta::daemon
