// An in-process server of some routes whose calls come through one call
// queue, and its stop in the daemon's order: Shutdown on a thread of its own
// while the queue's thread goes on, then the queue closed, then the server
// destroyed.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "src/services/grpc/call_bridge.h"

namespace corvanta::test {

class LocalServer {
 public:
  explicit LocalServer(const std::vector<daemon::grpc_bridge::AsyncService*>& routes) {
    grpc::ServerBuilder builder;
    builder.SetMaxReceiveMessageSize(daemon::grpc_bridge::kServerReceiveLimit);
    calls_.emplace(builder, routes);
    server_ = builder.BuildAndStart();
    calls_->start();
  }
  ~LocalServer() {
    if (server_) stop(std::chrono::system_clock::now());
  }

  std::shared_ptr<grpc::Channel> channel() {
    return server_->InProcessChannel(grpc::ChannelArguments());
  }
  bool running() const { return server_ != nullptr; }
  grpc::Server& server() { return *server_; }

  // False when Shutdown did not return within ten seconds (a call that was
  // never finished).
  bool stop(std::chrono::system_clock::time_point deadline) {
    auto done = std::async(std::launch::async, [&] {
      server_->Shutdown(deadline);
      calls_->close();
    });
    const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (returned) server_.reset();
    return returned;
  }

 private:
  std::optional<daemon::grpc_bridge::CallQueue> calls_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace corvanta::test
