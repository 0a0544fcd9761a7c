/*
 * Cancelling marks a state under its own mutex, then wakes its waiters and descends to its
 * children with no lock held. Parents hold children weakly, so a child nobody keeps just expires.
 * A repeated cancel stops at the flag.
 */
#include "runtime/cancellation_token.h"

#include <algorithm>

namespace corvanta::runtime {

void CancellationToken::cancel_state(const std::shared_ptr<State>& s) {
  std::vector<detail::WaitHandler> waiters;
  std::vector<std::shared_ptr<State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    waiters = s->waiters.take_all();
    for (auto& w : s->children)
      if (auto c = w.lock()) children.push_back(std::move(c));
    s->children.clear();
  }
  detail::wake_all(std::move(waiters));
  for (auto& c : children) cancel_state(c);
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  bool parent_cancelled;
  {
    std::lock_guard lock(state_->mu);
    parent_cancelled = state_->cancelled;
    // Test and insertion share one lock: a concurrent cancel() either finds the child listed or
    // has its flag seen here.
    if (!parent_cancelled) {
      auto& ch = state_->children;
      ch.erase(std::remove_if(ch.begin(), ch.end(), [](auto& w) { return w.expired(); }), ch.end());
      ch.push_back(child);
    }
  }
  // No lock needed: the child was never listed, so no other thread can reach it.
  if (parent_cancelled) child->cancelled = true;
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
  cancel_state(state_);
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

asio::awaitable<void> CancellationToken::cancelled() const {
  // The body starts only when awaited, so the token must live until then; afterwards this copy
  // keeps the state alive.
  auto s = state_;
  // Named locals: GCC 12 mishandles temporaries inside co_await expressions.
  auto is_ready = [s] { return s->cancelled; };
  auto wait = detail::async_wait_until(s, std::move(is_ready), asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace corvanta::runtime
