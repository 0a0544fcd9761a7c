#include "src/services/grpc/service/local_services.h"

namespace corvanta::daemon {

asio::awaitable<CallResult<Empty>> actions_update_status(std::shared_ptr<ActionsService>,
                                                         edge::ActionResponse) {
  co_return std::unexpected(not_built_yet());
}

}  // namespace corvanta::daemon
