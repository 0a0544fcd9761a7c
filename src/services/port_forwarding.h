// The "port forwarding" service. (Its work comes with the device services; for now it
// runs until the supervisor stops it.)
#pragma once

#include <expected>
#include <string>

#include "runtime/runtime.h"
#include "src/app_core/supervisor.h"

namespace corvanta::daemon {

// Runs the session manager until `token` is cancelled; always ends with
// success.
asio::awaitable<void> pfwd_manager_run(ClientPtr client, runtime::CancellationToken token);

}  // namespace corvanta::daemon
