// The "reboot" service: carries out the cloud's reboot commands and reports
// their outcome, across the restart, through ".reboot.json".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/io_error.h"
#include "base/one_of.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/publish.h"
#include "src/app_core/config/app_config.h"
#include "src/services/commands_dispatcher.h"
#include "src/services/reboot_facility.h"
#include "src/utils/store.h"

namespace corvanta::daemon {

inline constexpr const char* kRebootTarget = "corvanta_edge_daemon::services::reboot";
inline constexpr const char* kRebootStateFile = ".reboot.json";

namespace reboot_error {
// The forced reboot failed too.
using FailedToReboot =
    base::Wraps<base::IoError, "FailedToReboot", "Could not reboot the system: ">;
using RebootStateFile =
    base::Wraps<StoreError, "RebootStateFile", "Fail to handle reboot state file: ">;
}  // namespace reboot_error

using RebootError = base::OneOf<reboot_error::FailedToReboot, reboot_error::RebootStateFile>;

struct RebootInputs {
  std::filesystem::path state_dir;
  RebootConfig config;
  sdk_mqtt::ClientPtr client;
  DispatcherHandle dispatcher;
  std::shared_ptr<RebootFacility> facility;
};

// Graceful first, then forced; both run on the blocking pool.
asio::awaitable<std::expected<void, RebootError>> reboot_system(
    std::shared_ptr<RebootFacility> facility);

// Ends, with success, when the command stream ends or `token` is cancelled;
// a reboot attempt under way is carried through first.
asio::awaitable<std::expected<void, RebootError>> reboot_run(RebootInputs inputs,
                                                             runtime::CancellationToken token);

}  // namespace corvanta::daemon
