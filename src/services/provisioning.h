// The "provisioning" service: the provisioning state's one writer to disk.
// (The shelf-device poll comes with the device services.)
#pragma once

#include <filesystem>

#include "runtime/runtime.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/utils/store.h"

namespace corvanta::daemon {

inline constexpr const char* kProvisioningTarget = "corvanta_edge_daemon::services::provisioning";

struct ProvisioningService {
  std::filesystem::path state_dir;
  Store<ProvisioningState> store;
  runtime::watch::Sender<ProvisioningState> state;
  // Taken when the service is built, so that no change made before its task
  // first runs goes unsaved.
  runtime::watch::Receiver<ProvisioningState> changes;
};

ProvisioningService provisioning_service_new(std::filesystem::path state_dir,
                                             Store<ProvisioningState> store,
                                             runtime::watch::Sender<ProvisioningState> state);

// A new receiver of the provisioning state (the MQTT service's).
runtime::watch::Receiver<ProvisioningState> provisioning_receiver(const ProvisioningService& svc);

// After every change of the state: log it and save "provisioning.json". Ends
// only when `shutdown` is cancelled, always with success.
asio::awaitable<void> provisioning_service_run(ProvisioningService svc,
                                               runtime::CancellationToken shutdown);

}  // namespace corvanta::daemon
