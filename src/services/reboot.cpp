#include "src/services/reboot.h"

#include "base/log.h"
#include "src/app_core/state/reboot_state.h"
#include "src/services/command_status.h"
#include "src/utils/store.h"

namespace corvanta::daemon {
namespace {

using sdk_mqtt::CommandStatus;

constexpr const char* kRebootSuccessful = "Reboot successful";
constexpr const char* kDiscarded =
    "Reboot command was sent while the device was rebooting. Discarding.";
constexpr const char* kDisabled = "Reboot feature is disabled on this device.";
constexpr const char* kRebooting = "Rebooting...";

asio::awaitable<void> publish_reboot_status(const RebootInputs& service, std::uint64_t id,
                                            CommandStatus status, std::string message) {
  co_await publish_status_or_log(service.client, kRebootTarget, id, status, std::move(message));
}

asio::awaitable<void> delete_reboot_state(const Store<RebootState>& store) {
  auto deleted = co_await store_delete(store);
  if (!deleted)
    base::log::error(kRebootTarget, "Failed to delete reboot state file: {}",
                     deleted.error().display());
}

// A record left by the reboot before this start: its command succeeded.
asio::awaitable<void> report_pending_reboot(const RebootInputs& service,
                                            const Store<RebootState>& store) {
  // Loaded even when there is none: the load also clears what a save killed
  // by the reboot itself left.
  auto loaded = co_await store_load(store);
  if (!loaded && io_error_of(loaded.error()) && io_error_of(loaded.error())->is_not_found())
    co_return;
  if (!loaded) {
    // Kept for the next start: it may be readable then.
    base::log::error(kRebootTarget, "Failed to load reboot state file: {}",
                     loaded.error().display());
    co_return;
  }
  co_await publish_reboot_status(service, loaded->command_id, CommandStatus::Success,
                                 kRebootSuccessful);
  co_await delete_reboot_state(store);
}

// One attempt, from saving the record to its outcome. It is carried through
// (graceful, then forced, then on failure the record's removal and the
// status) even when the run is cancelled meanwhile: the record that the next
// run reports as "Reboot successful" must never be that of a refused reboot,
// so it is gone before the cloud hears of the failure.
asio::awaitable<void> attempt_reboot(RebootInputs service, Store<RebootState> store,
                                     std::uint64_t id) {
  RebootState state;
  state.command_id = id;
  auto saved = co_await store_save(store, state);
  if (!saved)
    base::log::error(kRebootTarget, "Failed to save reboot state file: {}",
                     saved.error().display());
  co_await publish_reboot_status(service, id, CommandStatus::Ongoing, kRebooting);
  auto rebooted = co_await reboot_system(service.facility);
  if (rebooted) co_return;  // the system is going down
  co_await delete_reboot_state(store);
  co_await publish_reboot_status(service, id, CommandStatus::Failure,
                                 "Failed to reboot: " + rebooted.error().display());
}

asio::awaitable<void> carry_out(const RebootInputs& service, const Store<RebootState>& store,
                                std::uint64_t id) {
  if (!service.config.enabled) {
    co_await publish_reboot_status(service, id, CommandStatus::Failure, kDisabled);
    co_return;
  }
  auto attempt = attempt_reboot(service, store, id);
  co_await runtime::run_to_end(std::move(attempt));
}

}  // namespace

asio::awaitable<std::expected<void, RebootError>> reboot_system(
    std::shared_ptr<RebootFacility> facility) {
  base::log::info(kRebootTarget, "Rebooting system...");
  auto graceful_job = [facility] { return facility->reboot_gracefully(); };
  auto graceful = co_await runtime::spawn_blocking(std::move(graceful_job));
  if (graceful) co_return std::expected<void, RebootError>{};
  base::log::error(kRebootTarget, "Failed to reboot gracefully: {}. Trying to force-reboot...",
                   graceful.error());
  auto forced_job = [facility] { return facility->reboot_forcefully(); };
  auto forced = co_await runtime::spawn_blocking(std::move(forced_job));
  if (forced) co_return std::expected<void, RebootError>{};
  base::log::error(kRebootTarget, "Failed to reboot: {}", forced.error());
  co_return std::unexpected(
      RebootError{reboot_error::FailedToReboot{base::IoError::custom("Other", forced.error())}});
}

namespace {

asio::awaitable<std::expected<void, RebootError>> serve(RebootInputs service) {
  // Subscribed first: the commands of the latest message are queued from here.
  auto commands = subscribe_reboots(*service.dispatcher);
  const Store<RebootState> store(service.state_dir / kRebootStateFile);
  co_await report_pending_reboot(service, store);

  co_await runtime::sleep_for(service.config.boot_grace_period_sec.to_chrono());
  // Whatever arrived during the grace period may be the cloud repeating the
  // command that caused this start: refused, enabled or not.
  for (auto id = commands.try_next(); id; id = commands.try_next()) {
    base::log::warn(kRebootTarget, "Discarding reboot command with ID {}", *id);
    co_await publish_reboot_status(service, *id, CommandStatus::Failure, kDiscarded);
  }

  base::log::debug(kRebootTarget, "Accepting reboot commands");
  for (;;) {
    auto id = co_await commands.next();
    if (!id) co_return std::expected<void, RebootError>{};
    co_await carry_out(service, store, *id);
  }
}

}  // namespace

asio::awaitable<std::expected<void, RebootError>> reboot_run(RebootInputs inputs,
                                                             runtime::CancellationToken token) {
  co_return co_await runtime::run_until_cancelled(token, serve(std::move(inputs)));
}

}  // namespace corvanta::daemon
