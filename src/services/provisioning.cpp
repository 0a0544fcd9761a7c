#include "src/services/provisioning.h"

#include "base/log.h"

namespace corvanta::daemon {
namespace {

asio::awaitable<void> save_changes(ProvisioningService svc) {
  auto& changes = svc.changes;
  for (;;) {
    const bool open = co_await changes.changed();
    if (!open) co_return;
    base::log::info(kProvisioningTarget, "Provisioning state changed");
    const ProvisioningState state = changes.borrow_and_update();
    auto saved = co_await store_save(svc.store, state);
    if (saved)
      base::log::debug(kProvisioningTarget, "Provisioning state file written: {}",
                       provisioning_state_debug(state));
    else
      base::log::error(kProvisioningTarget, "Error saving provisioning state file: {}",
                       saved.error().display());
  }
}

}  // namespace

ProvisioningService provisioning_service_new(std::filesystem::path state_dir,
                                             Store<ProvisioningState> store,
                                             runtime::watch::Sender<ProvisioningState> state) {
  auto changes = state.subscribe();
  return ProvisioningService{std::move(state_dir), std::move(store), std::move(state),
                             std::move(changes)};
}

runtime::watch::Receiver<ProvisioningState> provisioning_receiver(const ProvisioningService& svc) {
  return svc.state.subscribe();
}

asio::awaitable<void> provisioning_service_run(ProvisioningService svc,
                                               runtime::CancellationToken shutdown) {
  auto saving = save_changes(std::move(svc));
  auto stop = shutdown.cancelled();
  co_await runtime::race(std::move(saving), std::move(stop));
}

}  // namespace corvanta::daemon
