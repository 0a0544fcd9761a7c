// The "port forwarding" service: one session manager for the current client.
#pragma once

#include <expected>
#include <string>

#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"

namespace corvanta::daemon {

// Runs the session manager until `token` is cancelled; always ends with
// success.
struct PfwdInputs {
  sdk_mqtt::ClientPtr client;
};

asio::awaitable<void> pfwd_manager_run(PfwdInputs inputs, runtime::CancellationToken token);

}  // namespace corvanta::daemon
