// Start-up: from the parsed command line to the running services and back to
// an exit status.
#pragma once

#include <expected>
#include <string>

#include "runtime/runtime.h"
#include "src/app_core/cli_args.h"
#include "src/app_core/config/app_config.h"

namespace corvanta::daemon {

inline constexpr const char* kEntryTarget = "corvanta_edge";

// Why the process ends with status 1: the debug form written after "Error: ".
struct MainError {
  std::string debug_form;
};

// The command-line overrides, each logged as "cli override: ..." before it
// changes the configuration held in memory.
void apply_cli_overrides(const CliArgs& cli, AppConfig& config);

// The start-up sequence, the run and the drain. `signals` belongs to the
// process entry and outlives the run.
asio::awaitable<std::expected<void, MainError>> daemon_main(CliArgs cli, asio::signal_set& signals);

}  // namespace corvanta::daemon
