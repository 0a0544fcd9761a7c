// StreamShutdown: a latest-value channel that carries nothing and is never
// written; its closing, when the server starts to stop, ends the open server
// streams of the services that hold a listener.
#pragma once

#include <variant>

#include "runtime/runtime.h"

namespace corvanta::daemon {

using StreamShutdownListener = runtime::watch::Receiver<std::monostate>;

class StreamShutdown {
 public:
  StreamShutdown() : tx_(runtime::watch::channel<std::monostate>({}).first) {}
  StreamShutdownListener listener() const { return tx_.subscribe(); }

 private:
  runtime::watch::Sender<std::monostate> tx_;
};

// Completes once the sending side is gone (at once when it already is).
inline asio::awaitable<void> stream_shutdown_fired(StreamShutdownListener listener) {
  for (;;) {
    const bool open = co_await listener.changed();
    if (!open) co_return;
  }
}

}  // namespace corvanta::daemon
