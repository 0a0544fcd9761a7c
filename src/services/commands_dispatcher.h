// The commands dispatcher: fans cloud commands out to their consumers.
// (The dispatching itself comes with the device services; for now the
// service only holds its inputs and runs until stopped.)
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "runtime/runtime.h"
#include "src/app_core/supervisor.h"

namespace corvanta::daemon {

struct CommandsDispatcherError {
  std::string receive_error;  // the broadcast channel's receive error text
  std::string display() const { return "Broadcast receive error: " + receive_error; }
};
inline std::string debug(const CommandsDispatcherError& e) {
  return "BroadcastRecv(" + e.receive_error + ")";
}

// What the consumers of the command channels share.
struct DispatcherState {
  std::size_t capacity = 16;
};
using DispatcherHandle = std::shared_ptr<DispatcherState>;

struct CommandsDispatcher {
  ClientWatch clients;
  DispatcherHandle state;
};

CommandsDispatcher commands_dispatcher_new(ClientWatch clients, std::size_t capacity);
DispatcherHandle commands_dispatcher_clone(const CommandsDispatcher& dispatcher);

asio::awaitable<std::expected<void, CommandsDispatcherError>> commands_dispatcher_run(
    CommandsDispatcher dispatcher);

}  // namespace corvanta::daemon
