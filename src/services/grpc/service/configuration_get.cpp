#include "src/services/grpc/service/configuration.h"
#include "src/services/grpc/service/local_services.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

grpc::Status no_configuration_available() {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(texts::kNoConfiguration));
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

}  // namespace corvanta::daemon
