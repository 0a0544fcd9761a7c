#include "src/services/grpc/service/local_services.h"

namespace corvanta::daemon {

asio::awaitable<CallResult<edge::ProvisionResponse>> provision_device(
    std::shared_ptr<ProvisioningService>, edge::ProvisionRequest) {
  co_return std::unexpected(not_built_yet());
}

}  // namespace corvanta::daemon
