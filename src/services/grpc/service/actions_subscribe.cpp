#include "src/services/grpc/service/local_services.h"

namespace corvanta::daemon {

asio::awaitable<grpc::Status> actions_subscribe(std::shared_ptr<ActionsService>, Empty,
                                                ResponseWriter<edge::ActionRequest>&) {
  co_return not_built_yet();
}

}  // namespace corvanta::daemon
