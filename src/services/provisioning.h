// The "provisioning" service: the provisioning state's one writer to disk,
// and, while the device is a shelf device, the poll for its registry.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "runtime/runtime.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/utils/store.h"

namespace corvanta::daemon {

inline constexpr const char* kProvisioningTarget = "corvanta_edge_daemon::services::provisioning";

// The wait between two registry checks (tests shorten it).
using PollSleep = std::function<asio::awaitable<void>(std::chrono::seconds)>;
PollSleep steady_poll_sleep();

struct ProvisioningService {
  std::filesystem::path state_dir;
  Store<ProvisioningState> store;
  runtime::watch::Sender<ProvisioningState> state;
  // Taken when the service is built, so that no change made before its task
  // first runs goes unsaved.
  runtime::watch::Receiver<ProvisioningState> changes;
  PollSleep poll_sleep = steady_poll_sleep();
};

// The delay before the next registry check: 60 s while less than 900 whole
// seconds have passed since the first check, then 3600 s.
std::chrono::seconds recheck_delay(std::chrono::seconds elapsed);
std::chrono::seconds recheck_interval(std::chrono::steady_clock::time_point first_check);

// Checks until the cloud assigns a registry and returns the Provisioned state.
// When no device token can be made it never returns (only cancellation ends it).
asio::awaitable<ProvisioningState> poll_shelf_registry(ShelfState shelf,
                                                       std::filesystem::path state_dir,
                                                       PollSleep sleep);

ProvisioningService provisioning_service_new(std::filesystem::path state_dir,
                                             Store<ProvisioningState> store,
                                             runtime::watch::Sender<ProvisioningState> state);

// A new receiver of the provisioning state (the MQTT service's).
runtime::watch::Receiver<ProvisioningState> provisioning_receiver(const ProvisioningService& svc);

// After every change of the state: log it and save "provisioning.json"; for a
// Shelf state, poll for the registry. Ends only when `shutdown` is cancelled,
// always with success.
asio::awaitable<void> provisioning_service_run(ProvisioningService svc,
                                               runtime::CancellationToken shutdown);

}  // namespace corvanta::daemon
