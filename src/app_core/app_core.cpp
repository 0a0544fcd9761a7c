/*
 * Carries the daemon from its parsed command line to its exit status. daemon_main loads the
 * configuration file, lays the command-line overrides over the copy in memory, and then either
 * writes that copy back or builds the stores, channels and services into one AppCore. It spawns
 * the enabled top-level services, waits for a shutdown or a failure, cancels the shared token and
 * drains the tasks before it returns. The order matters: the file is created before the overrides
 * apply, and the services are built only after them.
 */
#include "src/app_core/app_core.h"

#include <cstdlib>

#include "base/debug.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "proto/log_handler.h"
#include "src/app_core/service_table.h"
#include "src/app_core/state/device_configuration.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/app_core/supervisor.h"
#include "src/services/heartbeat.h"
#include "src/services/provisioning.h"
#include "src/services/reboot_facility.h"
#include "src/utils/store.h"

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;
using base::log::info;

// The configuration as read at start, and whether an existing file failed to
// load (such a file is never overwritten).
struct LoadedConfig {
  // Holds the default values whenever `load_error` is set.
  AppConfig config;
  std::optional<StoreError> load_error;
  // Filled in by daemon_main after the load; load_config leaves it false.
  bool file_existed = false;
};

// A failed load is not an error to the caller: it yields the defaults together with the reason.
// Only a SerializerError is logged here; other errors are just kept in `load_error`.
asio::awaitable<LoadedConfig> load_config(const Store<AppConfig>& store) {
  auto loaded = co_await store_load(store);
  if (loaded) co_return LoadedConfig{std::move(*loaded), std::nullopt};
  if (const SerializerError* e = serializer_error_of(loaded.error()))
    store_detail::log_load_failure(store.path(), *e);
  LoadedConfig out;
  out.load_error = std::move(loaded.error());
  co_return out;
}

// `update-config`: writes the configuration held in memory over the file,
// unless the file exists and failed to load.
asio::awaitable<std::expected<void, MainError>> update_config(const Store<AppConfig>& store,
                                                              const LoadedConfig& loaded) {
  info(kEntryTarget, "Updating the configuration file: {}", base::lossy_path(store.path()));
  // Both conditions count. A load error without a file means there was nothing to lose, so writing
  // is allowed; a file that exists but could not be read may hold settings its owner wants to
  // repair.
  if (loaded.load_error && loaded.file_existed) {
    const std::string text =
        fmt::format("Refusing to overwrite the config file, which could not be loaded: {}",
                    loaded.load_error->display());
    base::log::error(kEntryTarget, "{}", base::log::own_lines(text));
    co_return std::unexpected(MainError{base::debug_quote(text)});
  }
  auto saved = co_await store_save(store, loaded.config);
  if (!saved) {
    const std::string text =
        fmt::format("Error while updating the config file: {}", saved.error().display());
    base::log::error(kEntryTarget, "{}", text);
    co_return std::unexpected(MainError{base::debug_quote(text)});
  }
  info(kEntryTarget, "Configuration file updated successfully.");
  co_return std::expected<void, MainError>{};
}

// The provisioning state at start: "provisioning.json" when it exists and its
// key files are there, else unprovisioned. Nothing is written back.
asio::awaitable<ProvisioningState> load_provisioning_state(const fs::path& state_dir,
                                                           const Store<ProvisioningState>& store) {
  // Loaded even when it is missing: the load also clears what a killed first
  // save left.
  auto loaded = co_await store_load(store);
  if (!loaded) {
    const base::IoError* io = io_error_of(loaded.error());
    if (io && io->is_not_found())
      base::log::warn(kProvisioningTarget,
                      "No `provisioning.json` file found in state directory. Please provision "
                      "device to enable all functionalities.");
    else if (const SerializerError* e = serializer_error_of(loaded.error()))
      store_detail::log_load_failure(store.path(), *e);
    // Every failed load ends in the unprovisioned state, so a missing or unreadable file does not
    // stop the start.
    co_return ProvisioningState{};
  }
  ProvisioningState state = std::move(*loaded);
  auto checked = check_certificate_files(state_dir, state);
  if (!checked) {
    base::log::error(kProvisioningTarget, "Invalid provisioning state: {}", checked.error());
    // The state is dropped for this run when its key files fail the check, so the services start
    // as if the device had not been provisioned.
    co_return ProvisioningState{};
  }
  co_return state;
}

// The tests' switches are read from the environment of the daemon that ships
// too: each one set is said at start, since it changes what the daemon does.
void warn_of_test_switches() {
  struct TestSwitch {
    const char* name;
    const char* effect;
  };
  constexpr TestSwitch kSwitches[] = {
      {kRebootFacilityEnv, "reboot commands are handed to a stand-in, never to the system"},
      {kTestMinuteEnv, "heartbeat intervals are not counted in real minutes"},
  };
  // Being set is what counts: a variable with an empty value is reported too.
  for (const auto& s : kSwitches)
    if (std::getenv(s.name) != nullptr)
      base::log::warn(kEntryTarget, "Test switch {} is set: {}", s.name, s.effect);
}

}  // namespace

// The overrides are applied from top to bottom, so the later of two that touch the same setting
// wins: `grpc_uds` over `grpc_tcp`, `no_heartbeat` over `heartbeat`, `no_pfwd` over `pfwd`.
void apply_cli_overrides(const CliArgs& cli, AppConfig& config) {
  if (cli.state_dir) {
    info(kEntryTarget, "cli override: state_dir '{}'", base::lossy_path(*cli.state_dir));
    config.state_dir = *cli.state_dir;
  }
  if (cli.grpc_tcp) {
    info(kEntryTarget, "cli override: socket '{}'", cli.grpc_tcp->to_string());
    config.grpc.server.socket = ServerSocketAddr::tcp(*cli.grpc_tcp);
  }
  if (cli.grpc_uds) {
    info(kEntryTarget, "cli override: grpc_uds '{}'", base::lossy_path(*cli.grpc_uds));
    config.grpc.server.socket = ServerSocketAddr::uds(*cli.grpc_uds);
  }
  if (cli.heartbeat) {
    info(kEntryTarget, "cli override: heartbeat.enable 'true'");
    config.heartbeat.enabled = true;
  }
  if (cli.no_heartbeat) {
    info(kEntryTarget, "cli override: heartbeat.enable 'false'");
    config.heartbeat.enabled = false;
  }
  if (cli.heartbeat_interval) {
    info(kEntryTarget, "cli override: heartbeat.interval '{} min'", *cli.heartbeat_interval);
    // No range check happens here; the limit of u64::MAX / 60 minutes given in CliArgs must
    // already hold.
    config.heartbeat.interval_min = TimeSpan::from_mins(*cli.heartbeat_interval);
  }
  if (cli.pfwd) {
    info(kEntryTarget, "cli override: pfwd.enable 'true'");
    config.pfwd.enabled = true;
  }
  if (cli.no_pfwd) {
    info(kEntryTarget, "cli override: pfwd.enable 'false'");
    config.pfwd.enabled = false;
  }
}

asio::awaitable<std::expected<void, MainError>> daemon_main(CliArgs cli,
                                                            asio::signal_set& signals) {
  // Logging is set up before anything else, since loading the configuration may already have
  // something to report.
  base::log::init(base::log::max_level_from_counts(cli.verbose, cli.quiet),
                  base::log::colour_from_env());
  proto::install_log_handler();

  // The configuration file: loaded, created when missing.
  const Store<AppConfig> config_store(cli.config);
  LoadedConfig loaded = co_await load_config(config_store);
  loaded.file_existed = base::metadata_readable(cli.config);
  if (!loaded.file_existed) {
    info(kEntryTarget, "Config file not found, creating it...");
    // Saved before the overrides are applied, so a newly created file holds the defaults and not
    // the values of this command line. A failed save is only a warning; the run goes on with the
    // copy in memory.
    auto saved = co_await store_save(config_store, loaded.config);
    if (!saved)
      base::log::warn(kEntryTarget, "Error while saving the config file: {}",
                      saved.error().display());
  }

  // Tested before the override is applied and before update-config runs, so a path that is not a
  // directory never reaches the file.
  if (cli.state_dir && !base::is_directory(*cli.state_dir)) {
    const std::string text = fmt::format(
        "Invalid path for `state_dir`: `{}`. The path either does not exist or is not a "
        "directory.",
        base::lossy_path(*cli.state_dir));
    co_return std::unexpected(MainError{base::debug_quote(text)});
  }

  apply_cli_overrides(cli, loaded.config);

  if (cli.update_config) co_return co_await update_config(config_store, loaded);

  warn_of_test_switches();
  // `loaded.config` is empty of use from here on; update_config, its last reader, has already
  // returned.
  AppConfig config = std::move(loaded.config);
  const auto ex = co_await asio::this_coro::executor;
  runtime::CancellationToken shutdown;
  // Declared before `core` and therefore destroyed after it, which is why the tasks must be
  // drained before this function returns.
  ServiceTaskSet tasks(ex);

  auto state_dir = resolve_state_dir(config);
  if (!state_dir) co_return std::unexpected(MainError{base::debug_quote(state_dir.error())});

  const Store<DeviceConfiguration> device_config_store(*state_dir / "device_config.json");
  DeviceConfiguration device_config = co_await store_load_or_default(device_config_store);
  auto [device_config_tx, unused_device_config_rx] =
      runtime::watch::channel<DeviceConfiguration>(std::move(device_config));

  const Store<ProvisioningState> provisioning_store(*state_dir / "provisioning.json");
  ProvisioningState provisioning = co_await load_provisioning_state(*state_dir, provisioning_store);
  auto [provisioning_tx, provisioning_rx] =
      runtime::watch::channel<ProvisioningState>(std::move(provisioning));
  // The services are built in the order of their dependencies: the MQTT service takes a receiver
  // from the provisioning service, and the dispatcher takes one from the MQTT service.
  ProvisioningService provisioning_service =
      provisioning_service_new(*state_dir, provisioning_store, provisioning_tx);

  MqttService mqtt_service =
      new_mqtt_service(*state_dir, config.mqtt, provisioning_receiver(provisioning_service));
  ClientWatch clients = mqtt_client_watch_receiver(mqtt_service);
  CommandsDispatcher dispatcher =
      commands_dispatcher_new(mqtt_client_watch_receiver(mqtt_service), 16);
  // Cloned while `dispatcher` is still a local, because the original is moved into `core` below.
  DispatcherHandle dispatcher_state = commands_dispatcher_clone(dispatcher);

  // `config` and the services are moved in here, so whatever needs them as locals, such as
  // `config.mqtt` above, has to come earlier.
  AppCore core{std::move(config),
               *state_dir,
               shutdown,
               device_config_store,
               std::move(device_config_tx),
               std::move(provisioning_tx),
               std::move(clients),
               std::move(dispatcher_state),
               std::move(dispatcher),
               std::move(provisioning_service),
               std::move(mqtt_service)};

  install_shutdown_signals(signals);
  // The five top-level tasks, in table order.
  for (const auto& entry : service_table()) {
    if (entry.scope != ServiceScope::TopLevel || !entry_enabled(entry, core)) continue;
    spawn_service(tasks, std::string(entry.name), entry.run(core, nullptr, shutdown));
  }

  ServiceOutcome outcome = co_await wait_for_shutdown(shutdown, tasks, signals);
  if (!outcome) base::log::error(kAppCoreTarget, "{}. Terminating...", outcome.error().display());
  // Cancelled after a failure as well: one failed service ends the wait, and the others must be
  // told to stop before they are drained.
  shutdown.cancel();
  co_await drain_tasks(tasks);
  // The error is returned only after the drain. The log line above shows its display form, the
  // exit status its debug form.
  if (!outcome) co_return std::unexpected(MainError{debug(outcome.error())});
  co_return std::expected<void, MainError>{};
}

}  // namespace corvanta::daemon
