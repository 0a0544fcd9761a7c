#include "src/services/grpc/service/local_services.h"

namespace corvanta::daemon {

asio::awaitable<CallResult<Empty>> firmware_update_status(std::shared_ptr<FirmwareUpdateService>,
                                                          edge::FirmwareUpdateResponse) {
  co_return std::unexpected(not_built_yet());
}

}  // namespace corvanta::daemon
