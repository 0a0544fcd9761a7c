#include "src/services/grpc/service/local_services.h"

namespace corvanta::daemon {

asio::awaitable<grpc::Status> firmware_update_subscribe(
    std::shared_ptr<FirmwareUpdateService>, Empty, ResponseWriter<edge::FirmwareUpdateRequest>&) {
  co_return not_built_yet();
}

}  // namespace corvanta::daemon
