#include "src/services/commands_dispatcher.h"

namespace corvanta::daemon {

CommandsDispatcher commands_dispatcher_new(sdk_mqtt::ClientWatch clients, std::size_t capacity) {
  auto state = std::make_shared<DispatcherState>();
  state->capacity = capacity;
  return CommandsDispatcher{std::move(clients), std::move(state)};
}

DispatcherHandle commands_dispatcher_clone(const CommandsDispatcher& dispatcher) {
  return dispatcher.state;
}

asio::awaitable<std::expected<void, CommandsDispatcherError>> commands_dispatcher_run(
    CommandsDispatcher /*dispatcher*/, runtime::CancellationToken token) {
  // Runs for the life of the process.
  co_await token.cancelled();
  co_return std::expected<void, CommandsDispatcherError>{};
}

}  // namespace corvanta::daemon
