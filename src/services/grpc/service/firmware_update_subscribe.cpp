/*
 * Streams batches of firmware commands to the agent until the subscription ends or a write fails;
 * both close the call with OK. The subscription gets the service's pending table, the same one the
 * status handler looks command IDs up in.
 */
#include "src/services/firmware/subscription.h"
#include "src/services/grpc/service/local_services.h"
#include "src/services/grpc/stream_log.h"

namespace corvanta::daemon {

asio::awaitable<grpc::Status> firmware_update_subscribe(
    std::shared_ptr<FirmwareUpdateService> service, Empty,
    ResponseWriter<edge::FirmwareUpdateRequest>& responses) {
  const StreamConnectionLog connection(texts::kFirmwareUpdateTarget,
                                       "com.corvanta.edge.v1.FirmwareUpdate.Subscribe");
  const FirmwareBatchSettings settings{service->config.max_batch_size,
                                       service->config.batch_timeout_ms.to_chrono()};
  FirmwareSubscription subscription(subscribe_firmware_updates(*service->dispatcher),
                                    service->stream_shutdown, settings, service->pending,
                                    service->clients);
  // Sent only after the subscription is set up, so that an agent that sees the headers is already
  // subscribed.
  responses.send_headers();
  for (;;) {
    auto request = co_await subscription.firmware_batch_next();
    if (!request) co_return grpc::Status::OK;
    const bool sent = co_await responses.write(*request);
    if (!sent) co_return grpc::Status::OK;
  }
}

}  // namespace corvanta::daemon
