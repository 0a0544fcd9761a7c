#include "src/services/grpc/request_checks.h"
#include "src/services/grpc/service/telemetry.h"

namespace corvanta::daemon {

// One publication is handed to the link before the next message is read, so
// a slow link slows the client down instead of queueing without bound.
asio::awaitable<CallResult<Empty>> telemetry_publish(
    std::shared_ptr<TelemetryService> service, RequestStream<edge::TelemetryRequest>& requests) {
  auto client = guard_mqtt_client(service->clients);
  if (!client) co_return std::unexpected(client.error());
  for (;;) {
    auto next = co_await requests.next();
    if (!next) co_return Empty{};
    if (!*next) co_return std::unexpected(next->error());
    const grpc::Status published = co_await publish_telemetry_request(**client, std::move(**next));
    if (!published.ok()) co_return std::unexpected(published);
  }
}

}  // namespace corvanta::daemon
