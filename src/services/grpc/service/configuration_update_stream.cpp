/*
 * Ends a configuration change stream at once with the status from not_built_yet, writing no item
 * and using no argument.
 */
#include "src/services/grpc/service/local_services.h"

namespace corvanta::daemon {

asio::awaitable<grpc::Status> configuration_update_stream(std::shared_ptr<ConfigurationService>,
                                                          Empty,
                                                          ResponseWriter<edge::UpdateData>&) {
  co_return not_built_yet();
}

}  // namespace corvanta::daemon
