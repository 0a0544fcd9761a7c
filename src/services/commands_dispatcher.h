// The commands dispatcher: fans cloud commands out to their consumers.
// (The dispatching itself comes with the device services; for now the
// service only holds its inputs and runs until stopped.)
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "base/one_of.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"

namespace corvanta::daemon {

namespace commands_dispatcher_error {
// The incoming message broadcast closed or this receiver fell behind.
struct BroadcastRecv {
  runtime::broadcast::RecvError error;
  std::string display() const { return "Broadcast receive error: " + error.display(); }
};
inline std::string debug(const BroadcastRecv& e) {
  return "BroadcastRecv(" + debug(e.error) + ")";
}
}  // namespace commands_dispatcher_error

using CommandsDispatcherError = base::OneOf<commands_dispatcher_error::BroadcastRecv>;

// What the consumers of the command channels share.
struct DispatcherState {
  std::size_t capacity = 16;
};
using DispatcherHandle = std::shared_ptr<DispatcherState>;

struct CommandsDispatcher {
  sdk_mqtt::ClientWatch clients;
  DispatcherHandle state;
};

CommandsDispatcher commands_dispatcher_new(sdk_mqtt::ClientWatch clients, std::size_t capacity);
DispatcherHandle commands_dispatcher_clone(const CommandsDispatcher& dispatcher);

asio::awaitable<std::expected<void, CommandsDispatcherError>> commands_dispatcher_run(
    CommandsDispatcher dispatcher, runtime::CancellationToken token);

}  // namespace corvanta::daemon
