/*
 * Saves a watched provisioning state to its store and, for a Shelf state, asks the cloud for a
 * registry. The run loop races three waits on each pass: the poll of the current state, a change
 * of the watch and the shutdown. An assignment found by the poll goes back into the same watch
 * before it is saved, so local changes and cloud answers share one path to the file. The service's
 * receiver must be taken before the sender moves into the service, and further receivers before
 * the service moves into its run.
 */
#include "src/services/provisioning.h"

#include <utility>

#include "base/debug.h"
#include "base/log.h"
#include "sdk_api/client.h"
#include "sdk_api/serial_number.h"
#include "src/services/device_token.h"

namespace corvanta::daemon {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> save_state(const Store<ProvisioningState>& store,
                                 const ProvisioningState& state) {
  base::log::info(kProvisioningTarget, "Provisioning state changed");
  // A failed save is logged and not retried here; the state in memory stays in force.
  auto saved = co_await store_save(store, state);
  if (saved)
    base::log::debug(kProvisioningTarget, "Provisioning state file written: {}",
                     provisioning_state_debug(state));
  else
    base::log::error(kProvisioningTarget, "Error saving provisioning state file: {}",
                     saved.error().display());
}

// The poll of a Shelf state; for any other state a wait only cancellation ends.
asio::awaitable<ProvisioningState> poll_if_shelf(ProvisioningState state,
                                                 std::filesystem::path state_dir, PollSleep sleep) {
  // The pointer leads into this coroutine's own copy of the state, and the poll gets a copy of the
  // shelf, so later changes of the watch touch neither.
  if (const ShelfState* shelf = state.shelf()) {
    auto poll = poll_shelf_registry(*shelf, std::move(state_dir), std::move(sleep));
    co_return co_await std::move(poll);
  }
  // Returning at once would win the race in the run loop and make it spin, so a state with nothing
  // to poll has to wait here.
  co_await runtime::until_cancelled();
  co_return state;
}

// The Provisioned state of an answer that names registry and broker. An
// invalid serial is warned of once per poll (`warned`), not at every check.
std::optional<ProvisioningState> provisioned_from(const ShelfState& shelf,
                                                  const sdk_api::GetShelfDeviceResponse& answer,
                                                  bool& warned) {
  // All three are needed: an answer with registry and host but no port counts as not yet assigned,
  // and the caller simply checks again later.
  if (!answer.registry_id || !answer.mqtt_host || !answer.mqtt_port) return std::nullopt;
  // The serial becomes a topic level and a file name: only a valid one is used.
  auto serial = sdk_api::validate_serial_number(answer.serial_number);
  if (!serial) {
    // The exchange yields the old flag and sets it: the first bad serial reads false and logs, the
    // later ones read true and stay silent.
    if (!std::exchange(warned, true))
      base::log::warn(kProvisioningTarget,
                      "Registry assignment ignored: invalid serial number {}: {}",
                      base::debug_quote(answer.serial_number), serial.error());
    return std::nullopt;
  }
  // Serial, project, registry and broker come from the answer; region and certificate are carried
  // over from the shelf identity.
  ProvisionedState provisioned;
  provisioned.identity.serial = std::move(*serial);
  provisioned.identity.project = answer.project_id;
  provisioned.identity.region = shelf.identity.region;
  provisioned.identity.registry = *answer.registry_id;
  provisioned.identity.certificate = shelf.identity.certificate;
  provisioned.mqtt.broker.host = *answer.mqtt_host;
  provisioned.mqtt.broker.port = *answer.mqtt_port;
  ProvisioningState out;
  out.kind = std::move(provisioned);
  return out;
}

}  // namespace

PollSleep steady_poll_sleep() {
  return [](std::chrono::seconds delay) -> asio::awaitable<void> {
    // The timer lives in the coroutine frame until the wait ends, and its steady clock ignores
    // changes of the system time.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

std::chrono::seconds recheck_delay(std::chrono::seconds elapsed) {
  return elapsed < 900s ? 60s : 3600s;
}

// The cast drops fractions: 899.9 s counts as 899 and still gives 60 s, while 900.0 s gives 3600
// s.
std::chrono::seconds recheck_interval(std::chrono::steady_clock::time_point first_check) {
  return recheck_delay(std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - first_check));
}

asio::awaitable<ProvisioningState> poll_shelf_registry(ShelfState shelf,
                                                       std::filesystem::path state_dir,
                                                       PollSleep sleep) {
  // Refers into the by-value parameter, which the coroutine frame keeps alive across every
  // suspension below.
  const ShelfIdentity& id = shelf.identity;
  auto security = build_device_security(id.project, id.certificate, state_dir);
  std::optional<std::string> token;
  if (security) {
    auto made = co_await sdk_mqtt::generate_device_token(*security);
    if (made) token = std::move(*made);
  }
  // Nothing to poll with: wait for a new state or the stop.
  if (!token) {
    co_await runtime::until_cancelled();
    co_return ProvisioningState{};
  }
  const auto client = sdk_api::device_api_client_new(shelf.api_base_url, std::move(token));
  const auto first_check = std::chrono::steady_clock::now();
  bool serial_warned = false;
  // If the checks took no time, they would run at 0, 60, ... 840 and 900 s, and the one after that
  // at 4500 s.
  for (;;) {
    base::log::debug(kProvisioningTarget, "Checking if device is provisioned to a registry...");
    auto check = sdk_api::api_get_shelf_device_registry(client, id.project, id.region,
                                                        id.asset_type, id.serial);
    auto answer = co_await std::move(check);
    // A failed request is treated like an answer without an assignment: both fall through to the
    // same wait.
    if (answer) {
      if (auto provisioned = provisioned_from(shelf, *answer, serial_warned)) {
        base::log::info(kProvisioningTarget, "Device provisioned to registry {}",
                        *answer->registry_id);
        co_return std::move(*provisioned);
      }
    }
    // Measured from the first check, so time spent in the requests counts towards the 900 s too.
    const auto delay = recheck_interval(first_check);
    base::log::debug(kProvisioningTarget,
                     "Not yet provisioned to a registry. Re-checking in {}s...", delay.count());
    auto wait = sleep(delay);
    co_await std::move(wait);
  }
}

ProvisioningService provisioning_service_new(std::filesystem::path state_dir,
                                             Store<ProvisioningState> store,
                                             runtime::watch::Sender<ProvisioningState> state) {
  // Must precede the return, which moves `state` away.
  auto changes = state.subscribe();
  return ProvisioningService{std::move(state_dir), std::move(store), std::move(state),
                             std::move(changes)};
}

runtime::watch::Receiver<ProvisioningState> provisioning_receiver(const ProvisioningService& svc) {
  return svc.state.subscribe();
}

asio::awaitable<void> provisioning_service_run(ProvisioningService svc,
                                               runtime::CancellationToken shutdown) {
  auto& changes = svc.changes;
  // A change made between building the service and this first run.
  if (changes.has_changed()) {
    const ProvisioningState early = changes.borrow_and_update();
    co_await save_state(svc.store, early);
  }
  for (;;) {
    const ProvisioningState current = changes.borrow_and_update();
    auto poll = poll_if_shelf(current, svc.state_dir, svc.poll_sleep);
    auto change = changes.changed();
    auto stop = shutdown.cancelled();
    // The index follows the argument order: 0 is the poll, 1 the change, 2 the stop. Each pass
    // starts a fresh poll, so a change also restarts its 60 s phase and its serial warning.
    auto event = co_await runtime::race(std::move(poll), std::move(change), std::move(stop));
    if (event.index() == 0) {
      ProvisioningState next = std::get<0>(std::move(event));
      // The poll began from a copy that may be outdated by now, so `replace_provisioning_state`
      // has the last word; if it declines, nothing is saved and the next pass starts from the
      // current value.
      const bool replaced = svc.state.send_if_modified([&](ProvisioningState& value) {
        return replace_provisioning_state(value, std::move(next));
      });
      if (replaced) {
        // The value now current, copied as it is marked seen: a local change
        // made right after the replacement is the one written, not skipped.
        const ProvisioningState written = changes.borrow_and_update();
        co_await save_state(svc.store, written);
      }
    } else if (event.index() == 1) {
      const bool open = std::get<1>(event);
      // With the watch closed, another pass would find the wait ended at once and spin; the
      // service idles until the shutdown instead.
      if (!open) {
        co_await shutdown.cancelled();
        co_return;
      }
      const ProvisioningState changed = changes.borrow_and_update();
      co_await save_state(svc.store, changed);
    } else {
      co_return;
    }
  }
}

}  // namespace corvanta::daemon
