// The command line: CLI11 told the option table; usage errors exit 2, help and
// version requests exit 0.
#pragma once

#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#include "src/app_core/cli_args.h"

namespace corvanta::daemon {

// The current working directory joined with "config.toml", computed once.
// Ends the process with status 1 when the working directory is unknown.
const std::filesystem::path& default_config_path();

// Reads the process arguments; ends the process itself for help, version and
// usage errors.
CliArgs parse_cli(int argc, char** argv);

}  // namespace corvanta::daemon
