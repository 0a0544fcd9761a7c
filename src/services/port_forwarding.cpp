/*
 * Moves the client and the token into `pfwd::run_pfwd_service` and ends when that does.
 */
#include "src/services/port_forwarding.h"

#include "pfwd/cloud_adapter.h"

namespace corvanta::daemon {

asio::awaitable<void> pfwd_manager_run(PfwdInputs inputs, runtime::CancellationToken token) {
  co_await pfwd::run_pfwd_service(std::move(inputs.client), std::move(token));
}

}  // namespace corvanta::daemon
