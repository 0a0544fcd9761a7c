#include "src/services/grpc/service/local_services.h"

namespace corvanta::daemon {

asio::awaitable<CallResult<edge::RegisterShelfResponse>> register_shelf_device(
    std::shared_ptr<ProvisioningService>, edge::RegisterShelfRequest) {
  co_return std::unexpected(not_built_yet());
}

}  // namespace corvanta::daemon
