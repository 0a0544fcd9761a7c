/*
 * Turns the end of a task into an outcome, runs the client-dependent services in generations, and
 * waits for a stop signal. Each generation has its own task set and child token. Whatever ends it,
 * the steps are the same: cancel the token, drain the set, then start again or return, so two
 * generations do not overlap. The waits are races between awaitables, in which a source that must
 * not win is replaced by one that only ends on cancellation.
 */
#include "src/app_core/supervisor.h"

#include <csignal>
#include <stdexcept>

#include "base/debug.h"
#include "base/log.h"

namespace corvanta::daemon {

namespace {

// An empty set makes next_service_exit succeed at once, which would win the race and look like a
// child's end; without children this branch parks instead.
asio::awaitable<ServiceOutcome> exit_or_never(ServiceTaskSet& set, bool include) {
  if (!include) {
    co_await runtime::until_cancelled();
    co_return ServiceOutcome{};
  }
  co_return co_await next_service_exit(set);
}

// Parks once the watch has reported its end, so that the same answer cannot win the race again and
// spin the loop.
asio::awaitable<bool> change_or_never(ClientWatch& clients, bool include) {
  if (!include) {
    co_await runtime::until_cancelled();
    co_return false;
  }
  co_return co_await clients.changed();
}

asio::awaitable<int> next_signal(asio::signal_set& signals) {
  co_return co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<ServiceOutcome> next_service_exit(ServiceTaskSet& set) {
  auto end = co_await set.join_next();
  if (!end) co_return ServiceOutcome{};
  const runtime::TaskId id = end->id;
  std::string reason;
  switch (end->kind) {
    case runtime::TaskExit<ServiceOutcome>::Kind::Returned:
      // Services should run until told to stop, so even a clean return becomes a failure. Planned
      // stops go through drain_tasks, which ignores returned outcomes.
      reason = end->value->has_value() ? "exited without error (expected to run indefinitely)"
                                       : end->value->error().display();
      break;
    case runtime::TaskExit<ServiceOutcome>::Kind::Cancelled:
      reason = fmt::format("task {} was cancelled", id.value);
      break;
    case runtime::TaskExit<ServiceOutcome>::Kind::Panicked:
      reason = end->panic_message ? fmt::format("task {} panicked with message {}", id.value,
                                                base::debug_quote(*end->panic_message))
                                  : fmt::format("task {} panicked", id.value);
      break;
  }
  co_return std::unexpected(app_error::TaskClosedUnexpectedly{id, std::move(reason)});
}

// Only waits, so the caller must cancel the tasks' token first; services that run indefinitely
// would otherwise keep this from finishing.
asio::awaitable<void> drain_tasks(ServiceTaskSet& set) {
  // The tasks were told through their tokens; aborting them here would cut
  // short a stop sequence (the gRPC server's graceful end, a state save).
  const auto exits = co_await set.join_all();
  // Checked after the whole set has ended; the first panic found is thrown, and ordinary errors
  // are dropped.
  for (const auto& end : exits)
    if (end.kind == runtime::TaskExit<ServiceOutcome>::Kind::Panicked)
      throw std::runtime_error(end.panic_message.value_or("a task ended with an exception"));
}

asio::awaitable<ServiceOutcome> run_mqtt_dependent_services(SupervisorInputs in) {
  const auto ex = co_await asio::this_coro::executor;
  bool clients_open = true;
  for (;;) {
    ServiceTaskSet children(ex);
    runtime::CancellationToken child_token = in.shutdown.child_token();
    // Marked seen first, so that a change made while the generation starts
    // wakes the wait below at once.
    ClientPtr client = in.clients.borrow_and_update();
    // A null client starts no children; the loop below then waits only for a client change or
    // shutdown.
    if (client) {
      for (const auto& svc : in.services)
        spawn_service(children, svc.name, svc.run(client, child_token));
    }

    for (;;) {
      const bool with_children = !children.empty();
      auto change = change_or_never(in.clients, clients_open);
      auto exit = exit_or_never(children, with_children);
      auto shutdown = in.shutdown.cancelled();
      auto event = co_await runtime::race(std::move(change), std::move(exit), std::move(shutdown));

      if (event.index() == 0) {
        if (!std::get<0>(event)) {  // the MQTT service is gone: no more changes
          // The running children keep their client. From here only a child's end or shutdown
          // leaves the loop.
          clients_open = false;
          continue;
        }
        if (!children.empty())
          base::log::warn(kAppCoreTarget, "Mqtt client changed, restarting services...");
        child_token.cancel();
        co_await drain_tasks(children);
        break;  // next generation
      }
      if (event.index() == 1) {
        // Taken before the drain, so the first failure is what the caller sees, not the later ends
        // of its siblings.
        ServiceOutcome failed = std::move(std::get<1>(event));
        child_token.cancel();
        co_await drain_tasks(children);
        co_return failed;
      }
      child_token.cancel();
      co_await drain_tasks(children);
      co_return ServiceOutcome{};
    }
  }
}

void install_shutdown_signals(asio::signal_set& signals) {
  signals.add(SIGTERM);
  signals.add(SIGINT);
}

asio::awaitable<ServiceOutcome> wait_for_shutdown(runtime::CancellationToken token,
                                                  ServiceTaskSet& set, asio::signal_set& signals) {
  // `set` must already hold the top-level tasks: an empty one ends the race at once with success.
  auto signal = next_signal(signals);
  auto exit = next_service_exit(set);
  auto first = co_await runtime::race(std::move(signal), std::move(exit));
  // The token is not cancelled on this path; stopping the remaining tasks is left to the caller.
  if (first.index() == 1) co_return std::move(std::get<1>(first));
  if (std::get<0>(first) == SIGTERM)
    base::log::info(kAppCoreTarget, "SIGTERM received.");
  else
    base::log::info(kAppCoreTarget, "Ctrl+C received.");
  token.cancel();
  co_return ServiceOutcome{};
}

}  // namespace corvanta::daemon
