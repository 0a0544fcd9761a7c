/*
 * Fills a status report and publishes it through the client, turning a failed publication into one
 * log line and a false result, so that callers such as the cloud config service need no error path
 * of their own.
 */
#include "src/services/command_status.h"

#include "base/log.h"
#include "sdk_mqtt/client.h"

namespace corvanta::daemon {

asio::awaitable<bool> publish_status_or_log(sdk_mqtt::ClientPtr client, std::string_view target,
                                            std::uint64_t command_id,
                                            sdk_mqtt::CommandStatus status, std::string message) {
  sdk_mqtt::CommandStatusReport report;
  report.message = std::move(message);
  report.command_id = command_id;
  report.status = status;
  auto published = co_await sdk_mqtt::publish_command_status(*client, std::move(report));
  if (!published) base::log::error(target, kStatusPublishFailed, published.error());
  co_return published.has_value();
}

}  // namespace corvanta::daemon
