#include "src/services/provisioning.h"

namespace corvanta::daemon {

asio::awaitable<void> provisioning_service_run(runtime::CancellationToken shutdown) {
  co_await shutdown.cancelled();
}

}  // namespace corvanta::daemon
