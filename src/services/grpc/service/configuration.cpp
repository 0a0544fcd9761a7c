#include "src/services/grpc/service/configuration.h"

#include <string>
#include <string_view>

#include "src/services/grpc/stream_log.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

namespace {

constexpr std::string_view kNoConfiguration = "No configuration available";
constexpr const char* kConfigurationUpdateStream =
    "com.corvanta.edge.v1.Configuration.UpdateStream";

// NOT_FOUND: the device holds no configuration.
grpc::Status no_configuration_available() {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kNoConfiguration));
}

}  // namespace

std::shared_ptr<ConfigurationService> new_configuration_service(
    runtime::watch::Sender<DeviceConfiguration> device_config,
    StreamShutdownListener stream_shutdown) {
  return std::make_shared<ConfigurationService>(
      ConfigurationService{std::move(device_config), std::move(stream_shutdown)});
}

asio::awaitable<CallResult<edge::ConfigData>> configuration_get(
    std::shared_ptr<ConfigurationService> service, Empty) {
  // A copy taken under the watch's lock, which is released at once; nobody's
  // view of the value is marked seen.
  const DeviceConfiguration current = service->device_config.borrow();
  const std::string* bytes = current.config.bytes();
  if (!bytes) co_return std::unexpected(no_configuration_available());
  edge::ConfigData data;
  data.set_payload(*bytes);
  co_return data;
}

asio::awaitable<grpc::Status> configuration_update_stream(
    std::shared_ptr<ConfigurationService> service, Empty,
    ResponseWriter<edge::UpdateData>& responses) {
  // The value current now counts as seen: the first item is the first change
  // after the call began (a client wanting the current value calls Get).
  // Subscribed before the connect line, so a client that saw the line knows
  // that no later change is missed.
  auto changes = service->device_config.subscribe();
  const StreamConnectionLog connection(texts::kConfigurationTarget, kConfigurationUpdateStream);
  responses.send_headers();
  const StreamShutdownListener stopping = service->stream_shutdown;
  for (;;) {
    // Looked at before any change, so that a pending change is not delivered
    // once the server is stopping.
    if (stopping.is_closed()) co_return grpc::Status::OK;
    auto changed = changes.changed();
    auto fired = stream_shutdown_fired(stopping);
    auto first = co_await runtime::race(std::move(changed), std::move(fired));
    if (first.index() == 1) co_return grpc::Status::OK;
    if (!std::get<0>(first)) co_return grpc::Status::OK;  // the sending side is gone
    // Changes made while the client was not reading are coalesced: the
    // newest value alone is delivered.
    const DeviceConfiguration current = changes.borrow_and_update();
    const std::string* bytes = current.config.bytes();
    if (!bytes) co_return no_configuration_available();
    edge::UpdateData item;
    item.set_payload(*bytes);
    const bool sent = co_await responses.write(item);
    if (!sent) co_return grpc::Status::OK;  // the client is gone
  }
}

}  // namespace corvanta::daemon
