#include "pfwd/cloud_adapter.h"
#include "src/services/cloud_config.h"
#include "src/services/heartbeat.h"
#include "src/services/port_forwarding.h"
#include "src/services/reboot.h"

namespace corvanta::daemon {
asio::awaitable<std::expected<void, CloudConfigError>> cloud_config_run(
    CloudConfigInputs, runtime::CancellationToken token) {
  co_await token.cancelled();
  co_return std::expected<void, CloudConfigError>{};
}

asio::awaitable<std::expected<void, HeartbeatError>> heartbeat_run(
    HeartbeatInputs, runtime::CancellationToken token) {
  co_await token.cancelled();
  co_return std::expected<void, HeartbeatError>{};
}

asio::awaitable<std::expected<void, RebootError>> reboot_run(RebootInputs,
                                                             runtime::CancellationToken token) {
  co_await token.cancelled();
  co_return std::expected<void, RebootError>{};
}

asio::awaitable<void> pfwd_manager_run(PfwdInputs inputs, runtime::CancellationToken token) {
  co_await pfwd::run_pfwd_service(std::move(inputs.client), std::move(token));
}

}  // namespace corvanta::daemon
