// A tree of cancellation tokens: cancelling a token cancels its descendants,
// never its parent. Clones share one state.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/wait_list.h"

namespace corvanta::runtime {

class CancellationToken {
 public:
  CancellationToken();

  // A new token cancelled with this one (at once when this one already is).
  CancellationToken child_token() const;

  void cancel() const;
  bool is_cancelled() const;

  // Completes when the token is cancelled (at once when it already is).
  asio::awaitable<void> cancelled() const;

 private:
  struct State {
    std::mutex mu;
    bool cancelled = false;
    detail::WaitList waiters;
    std::vector<std::weak_ptr<State>> children;
  };
  static void cancel_state(const std::shared_ptr<State>& s);

  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvanta::runtime
