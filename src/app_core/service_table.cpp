/*
 * Holds the fixed table that pairs a service's name and scope with a function starting it from the
 * shared AppCore. Top-level entries may move their service object out of the core, so they are
 * good for one start. The supervisor is itself an entry: it walks the same table, picks the
 * enabled per-client entries and passes them on as callbacks that take a client. Table order is
 * start order, so moving an entry changes when it starts.
 */
#include "src/app_core/service_table.h"

#include <utility>

#include "pfwd/cloud_adapter.h"
#include "src/app_core/supervisor.h"
#include "src/services/cloud_config.h"
#include "src/services/grpc/server.h"
#include "src/services/heartbeat.h"
#include "src/services/reboot.h"

namespace corvanta::daemon {
namespace {

using runtime::CancellationToken;
using Entry = ServiceEntry<AppCore>;

// Moves the object out and leaves the optional empty. The optional must hold a value: a second
// start from the same core would dereference an empty one.
template <class T>
T take(std::optional<T>& once) {
  T value = std::move(*once);
  once.reset();
  return value;
}

// Declared ahead because the table needs its address and its body walks the table.
asio::awaitable<ServiceOutcome> supervisor_run(AppCore& core, ClientPtr, CancellationToken token);

const Entry kServices[] = {
    {"commands dispatcher", ServiceScope::TopLevel, nullptr,
     [](AppCore& core, ClientPtr, CancellationToken token) {
       return as_service<app_error::CommandsDispatcher>(
           commands_dispatcher_run(take(core.dispatcher), std::move(token)));
     }},
    {"gRPC server", ServiceScope::TopLevel, nullptr,
     [](AppCore& core, ClientPtr, CancellationToken token) {
       GrpcServerInputs inputs{
           core.config.grpc,         core.state_dir,         core.provisioning_state_watch,
           core.device_config_watch, new_client_watch(core), core.dispatcher_state};
       return as_service<app_error::GrpcServer>(
           grpc_server_run(std::move(inputs), std::move(token)));
     }},
    // The supervisor: a task of its own, without start and stop lines.
    {"", ServiceScope::TopLevel, nullptr, &supervisor_run},
    {"provisioning", ServiceScope::TopLevel, nullptr,
     [](AppCore& core, ClientPtr, CancellationToken token) {
       return as_service(provisioning_service_run(take(core.provisioning), std::move(token)));
     }},
    {"mqtt", ServiceScope::TopLevel, nullptr,
     [](AppCore& core, ClientPtr, CancellationToken token) {
       return as_service<app_error::Mqtt>(mqtt_service_run(take(core.mqtt), std::move(token)));
     }},

    {"cloud config", ServiceScope::PerClient, nullptr,
     [](AppCore& core, ClientPtr client, CancellationToken token) {
       CloudConfigInputs inputs{core.device_config_store, core.device_config_watch,
                                std::move(client), core.dispatcher_state,
                                core.device_config_unsaved};
       return as_service<app_error::CloudConfig>(
           cloud_config_run(std::move(inputs), std::move(token)));
     }},
    {"heartbeat", ServiceScope::PerClient,
     [](const AppCore& core) { return core.config.heartbeat.enabled; },
     [](AppCore& core, ClientPtr client, CancellationToken token) {
       HeartbeatInputs inputs{heartbeat_period(core.config.heartbeat.interval_min.as_mins()),
                              std::move(client)};
       return as_service<app_error::Heartbeat>(heartbeat_run(std::move(inputs), std::move(token)));
     }},
    {"port forwarding", ServiceScope::PerClient,
     [](const AppCore& core) { return core.config.pfwd.enabled; },
     [](AppCore&, ClientPtr client, CancellationToken token) {
       return as_service(pfwd::run_pfwd_service(std::move(client), std::move(token)));
     }},
    {"reboot", ServiceScope::PerClient, nullptr,
     [](AppCore& core, ClientPtr client, CancellationToken token) {
       // The facility is looked up from the environment at each start, since this body runs anew
       // for each client.
       RebootInputs inputs{core.state_dir, core.config.reboot, std::move(client),
                           core.dispatcher_state, reboot_facility_from_env()};
       return as_service<app_error::Reboot>(reboot_run(std::move(inputs), std::move(token)));
     }},
};

// An ordinary function returning an awaitable, not a coroutine: the list is built during the call,
// before anything awaits the result.
asio::awaitable<ServiceOutcome> supervisor_run(AppCore& core, ClientPtr, CancellationToken token) {
  SupervisorInputs inputs = supervisor_inputs(new_client_watch(core), std::move(token));
  for (const Entry& entry : kServices) {
    if (entry.scope != ServiceScope::PerClient || !entry_enabled(entry, core)) continue;
    // `core` is held by reference and must outlive the supervisor. The per-client entries use the
    // core without `take`, so a callback can run again for the next client.
    inputs.services.push_back(
        {std::string(entry.name), [&core, run = entry.run](ClientPtr client, CancellationToken t) {
           return run(core, std::move(client), std::move(t));
         }});
  }
  return run_mqtt_dependent_services(std::move(inputs));
}

}  // namespace

ClientWatch new_client_watch(const AppCore& core) {
  // Works on a copy, as the core is const here. After the mark, a wait on the copy ends with the
  // next client and not with the one already there.
  ClientWatch rx = core.mqtt_client_watch;
  rx.mark_seen();
  return rx;
}

std::span<const ServiceEntry<AppCore>> service_table() {
  return kServices;
}

}  // namespace corvanta::daemon
