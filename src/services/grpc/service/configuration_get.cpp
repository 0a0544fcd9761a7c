#include "src/services/grpc/service/local_services.h"

namespace corvanta::daemon {

asio::awaitable<CallResult<edge::ConfigData>> configuration_get(
    std::shared_ptr<ConfigurationService>, Empty) {
  co_return std::unexpected(not_built_yet());
}

}  // namespace corvanta::daemon
