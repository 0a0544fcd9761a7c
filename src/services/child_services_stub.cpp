/*
 * Does no work with its inputs: it waits for cancellation, then returns.
 */
#include "src/services/port_forwarding.h"

namespace corvanta::daemon {

asio::awaitable<void> pfwd_manager_run(PfwdInputs, runtime::CancellationToken token) {
  co_await token.cancelled();
}

}  // namespace corvanta::daemon
