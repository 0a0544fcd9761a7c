// The "provisioning" service. (The shelf-device poll comes with the device
// services; for now it runs until the shutdown token is cancelled.)
#pragma once

#include "runtime/runtime.h"

namespace corvanta::daemon {

asio::awaitable<void> provisioning_service_run(runtime::CancellationToken shutdown);

}  // namespace corvanta::daemon
