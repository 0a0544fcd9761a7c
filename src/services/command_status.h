// The status reports the device services send on cloud commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/asio.h"
#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/publish.h"

namespace corvanta::daemon {

inline constexpr std::string_view kStatusPublishFailed =
    "Failed to publish command update status: {}";

// Publishes with the default options; a failure is logged at ERROR under
// `target`. True when the report went out.
asio::awaitable<bool> publish_status_or_log(sdk_mqtt::ClientPtr client, std::string_view target,
                                            std::uint64_t command_id,
                                            sdk_mqtt::CommandStatus status, std::string message);

}  // namespace corvanta::daemon
