// The commands dispatcher: the one reader of the cloud's commands messages.
// It drops the commands already seen in the previous message, fans the rest
// out by kind on three broadcast channels, and remembers the latest message
// so that a consumer subscribing later still gets the commands of its kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/one_of.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/models/command.h"

namespace corvanta::daemon {

inline constexpr const char* kCommandsDispatcherTarget =
    "corvanta_edge_daemon::services::commands_dispatcher";

struct FirmwareUpdateCommand {
  std::uint64_t command_id = 0;
  sdk_mqtt::FirmwareUpdateParameters parameters{};
  bool operator==(const FirmwareUpdateCommand&) const = default;
};

struct ConfigUpdateCommand {
  std::uint64_t command_id = 0;
  sdk_mqtt::ConfigUpdateParameters parameters{};
  bool operator==(const ConfigUpdateCommand&) const = default;
};

namespace commands_dispatcher_error {
// The incoming message broadcast closed.
using BroadcastRecv =
    base::Wraps<runtime::broadcast::RecvError, "BroadcastRecv", "Broadcast receive error: ">;
}  // namespace commands_dispatcher_error

using CommandsDispatcherError = base::OneOf<commands_dispatcher_error::BroadcastRecv>;

// What the consumers of the command channels share. The map is read while a
// dispatch filters and while a subscription takes its snapshot, and written
// for the sends and the exchange of a dispatch; it is never held across a wait.
struct DispatcherState {
  explicit DispatcherState(std::size_t capacity)
      : firmware_tx(runtime::broadcast::channel<FirmwareUpdateCommand>(capacity).first),
        config_tx(runtime::broadcast::channel<ConfigUpdateCommand>(capacity).first),
        reboot_tx(runtime::broadcast::channel<std::uint64_t>(capacity).first) {}

  runtime::broadcast::Sender<FirmwareUpdateCommand> firmware_tx;
  runtime::broadcast::Sender<ConfigUpdateCommand> config_tx;
  runtime::broadcast::Sender<std::uint64_t> reboot_tx;
  mutable std::shared_mutex last_commands_mu;
  std::unordered_map<std::uint64_t, sdk_mqtt::CommandParameters> last_commands;
};
using DispatcherHandle = std::shared_ptr<DispatcherState>;

struct CommandsDispatcher {
  sdk_mqtt::ClientWatch clients;
  DispatcherHandle state;
};

// The commands of one kind: the remembered ones first, then the live ones. A
// lag is logged and skipped; the stream ends when the dispatcher is gone.
template <class T>
class CommandStream {
 public:
  CommandStream(std::deque<T> replay, runtime::broadcast::Receiver<T> rx)
      : replay_(std::move(replay)), rx_(std::move(rx)) {}

  // The next command, or nothing once the channel has closed.
  asio::awaitable<std::optional<T>> next() {
    if (auto item = take_replayed()) co_return item;
    for (;;) {
      auto r = co_await rx_.recv();
      if (r) co_return std::move(*r);
      if (r.error().kind == runtime::broadcast::RecvError::Kind::Closed) co_return std::nullopt;
      log_lag(r.error());
    }
  }

  // The next command when one is ready now; nothing otherwise.
  std::optional<T> try_next() {
    if (auto item = take_replayed()) return item;
    for (;;) {
      auto r = rx_.try_recv();
      if (!r) return std::nullopt;
      if (*r) return std::move(**r);
      if (r->error().kind == runtime::broadcast::RecvError::Kind::Closed) return std::nullopt;
      log_lag(r->error());
    }
  }

 private:
  std::optional<T> take_replayed() {
    if (replay_.empty()) return std::nullopt;
    T item = std::move(replay_.front());
    replay_.pop_front();
    return item;
  }
  static void log_lag(const runtime::broadcast::RecvError& e) {
    base::log::warn(kCommandsDispatcherTarget, "Subscriber lagged, missed {} commands", e.lagged);
  }

  std::deque<T> replay_;
  runtime::broadcast::Receiver<T> rx_;
};

CommandsDispatcher commands_dispatcher_new(sdk_mqtt::ClientWatch clients, std::size_t capacity);
DispatcherHandle commands_dispatcher_clone(const CommandsDispatcher& dispatcher);

// Follows the client watch and dispatches every commands message of the
// current client until `token` is cancelled; a lag is logged and passed
// over, a closed incoming broadcast ends it with an error.
asio::awaitable<std::expected<void, CommandsDispatcherError>> commands_dispatcher_run(
    CommandsDispatcher dispatcher, runtime::CancellationToken token);

void dispatch_commands(DispatcherState& state, std::vector<sdk_mqtt::Command> commands);

CommandStream<FirmwareUpdateCommand> subscribe_firmware_updates(DispatcherState& state);
CommandStream<ConfigUpdateCommand> subscribe_config_updates(DispatcherState& state);
CommandStream<std::uint64_t> subscribe_reboots(DispatcherState& state);

}  // namespace corvanta::daemon
