#include "src/services/commands_dispatcher.h"

#include <mutex>

#include "sdk_mqtt/client.h"

namespace corvanta::daemon {
namespace {

using sdk_mqtt::CommandParameters;

// The message loop of one client; ends only when the broadcast closes.
asio::awaitable<std::expected<void, CommandsDispatcherError>> dispatch_messages(
    sdk_mqtt::ClientPtr client, DispatcherHandle state) {
  auto rx = sdk_mqtt::subscribe_messages(*client);
  for (;;) {
    auto message = co_await rx.recv();
    if (!message) {
      base::log::error(kCommandsDispatcherTarget, "Error receiving MQTT message: {}",
                       message.error());
      // Each commands message carries the whole list: the next one restores
      // what a lag lost.
      if (message.error().kind == runtime::broadcast::RecvError::Kind::Lagged) continue;
      co_return std::unexpected(
          CommandsDispatcherError{commands_dispatcher_error::BroadcastRecv{message.error()}});
    }
    if (auto* commands = (*message)->get_if<sdk_mqtt::CloudMessage::Commands>())
      dispatch_commands(*state, commands->commands);
  }
}

// Sends one command on the channel of its kind; with no receiver the item is
// dropped (it is still replayed to the next subscriber).
void send_command(DispatcherState& state, const sdk_mqtt::Command& command) {
  const std::uint64_t id = command.device_command_id;
  if (auto* c = std::get_if<CommandParameters::CustomConfigurationUpdate>(&command.parameters.kind))
    (void)state.config_tx.send(ConfigUpdateCommand{id, c->parameters});
  else if (auto* f = std::get_if<CommandParameters::FirmwareUpdate>(&command.parameters.kind))
    (void)state.firmware_tx.send(FirmwareUpdateCommand{id, f->parameters});
  else
    (void)state.reboot_tx.send(id);
}

// Snapshot and subscription under one read lock: a dispatch (sends and
// exchange under the write lock) lands either wholly before them, and is
// replayed, or wholly after, and arrives live.
template <class T, class Pick>
CommandStream<T> subscribe_kind(DispatcherState& state, const runtime::broadcast::Sender<T>& tx,
                                Pick pick) {
  std::shared_lock lock(state.last_commands_mu);
  std::deque<T> replay;
  for (const auto& [id, parameters] : state.last_commands) {
    if (std::optional<T> item = pick(id, parameters)) replay.push_back(std::move(*item));
  }
  return CommandStream<T>(std::move(replay), tx.subscribe());
}

}  // namespace

CommandsDispatcher commands_dispatcher_new(sdk_mqtt::ClientWatch clients, std::size_t capacity) {
  return CommandsDispatcher{std::move(clients), std::make_shared<DispatcherState>(capacity)};
}

DispatcherHandle commands_dispatcher_clone(const CommandsDispatcher& dispatcher) {
  return dispatcher.state;
}

namespace {

asio::awaitable<std::expected<void, CommandsDispatcherError>> follow_clients(
    CommandsDispatcher dispatcher) {
  for (;;) {
    sdk_mqtt::ClientPtr client = dispatcher.clients.borrow_and_update();
    if (!client) {
      const bool open = co_await dispatcher.clients.changed();
      if (!open) break;
      continue;
    }
    auto change = dispatcher.clients.changed();
    auto messages = dispatch_messages(std::move(client), dispatcher.state);
    auto first = co_await runtime::race(std::move(change), std::move(messages));
    if (first.index() == 1) co_return std::move(std::get<1>(first));
    if (!std::get<0>(first)) break;
  }
  // The MQTT service is gone and its own end stops the daemon: waiting here
  // keeps that cause, not this task's end, as the reason reported.
  co_await runtime::until_cancelled();
  co_return std::expected<void, CommandsDispatcherError>{};
}

}  // namespace

asio::awaitable<std::expected<void, CommandsDispatcherError>> commands_dispatcher_run(
    CommandsDispatcher dispatcher, runtime::CancellationToken token) {
  co_return co_await runtime::run_until_cancelled(token, follow_clients(std::move(dispatcher)));
}

void dispatch_commands(DispatcherState& state, std::vector<sdk_mqtt::Command> commands) {
  // Only this task writes the map, so it cannot change between the filter
  // and the exchange.
  std::vector<const sdk_mqtt::Command*> fresh;
  {
    std::shared_lock lock(state.last_commands_mu);
    for (const auto& command : commands) {
      if (!state.last_commands.contains(command.device_command_id)) fresh.push_back(&command);
    }
  }
  std::unordered_map<std::uint64_t, CommandParameters> latest;
  for (const auto& command : commands)
    latest.insert_or_assign(command.device_command_id, command.parameters);

  std::unique_lock lock(state.last_commands_mu);
  for (const auto* command : fresh) send_command(state, *command);
  state.last_commands.swap(latest);
}

CommandStream<FirmwareUpdateCommand> subscribe_firmware_updates(DispatcherState& state) {
  auto pick = [](std::uint64_t id,
                 const CommandParameters& p) -> std::optional<FirmwareUpdateCommand> {
    if (auto* f = std::get_if<CommandParameters::FirmwareUpdate>(&p.kind))
      return FirmwareUpdateCommand{id, f->parameters};
    return std::nullopt;
  };
  return subscribe_kind(state, state.firmware_tx, pick);
}

CommandStream<ConfigUpdateCommand> subscribe_config_updates(DispatcherState& state) {
  auto pick = [](std::uint64_t id,
                 const CommandParameters& p) -> std::optional<ConfigUpdateCommand> {
    if (auto* c = std::get_if<CommandParameters::CustomConfigurationUpdate>(&p.kind))
      return ConfigUpdateCommand{id, c->parameters};
    return std::nullopt;
  };
  return subscribe_kind(state, state.config_tx, pick);
}

CommandStream<std::uint64_t> subscribe_reboots(DispatcherState& state) {
  auto pick = [](std::uint64_t id, const CommandParameters& p) -> std::optional<std::uint64_t> {
    if (std::holds_alternative<CommandParameters::Reboot>(p.kind)) return id;
    return std::nullopt;
  };
  return subscribe_kind(state, state.reboot_tx, pick);
}

}  // namespace corvanta::daemon
