// The session manager: takes the incoming frames one at a time, answers
// handshakes, opens, feeds and closes sessions, and reports failures.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/log.h"
#include "pfwd/instance.h"
#include "pfwd/link.h"
#include "runtime/cancellation_token.h"
#include "runtime/task_set.h"

namespace corvanta::pfwd {

inline constexpr std::string_view kManagerTarget = "corvanta_edge_pfwd::manager";

// How long a chunk may wait for room in a full session queue before that
// session is ended: one stuck local end must not hold every other session.
inline constexpr std::chrono::milliseconds kQueueWaitBound{10'000};

struct SessionHandle {
  InputSender input;
  runtime::TaskHandle task;
};

struct PortForwardManager {
  PublisherPtr publisher;
  std::unique_ptr<PortForwardReceiver> receiver;
  std::unordered_map<Usid, SessionHandle, UsidHash> sessions{};
  runtime::CancellationToken cancel;
  // The session tasks, made on the manager's executor when it runs; an ended
  // one leaves no record.
  std::optional<runtime::TaskSet<std::monostate>> tracker{};
  std::chrono::milliseconds queue_wait_bound = kQueueWaitBound;
  // Sessions whose data the cloud has been refused once: what it still had on
  // the way for them is dropped unanswered, or a flood of answers would hold
  // the link for every other session.
  std::deque<Usid> refused{};
};

// How many such sessions are remembered.
inline constexpr std::size_t kRefusedSessions = 256;

PortForwardManager pfwd_manager_new(PublisherPtr publisher,
                                    std::unique_ptr<PortForwardReceiver> receiver,
                                    runtime::CancellationToken cancel);

// Runs until `manager.cancel` is cancelled and every session has ended.
asio::awaitable<void> pfwd_manager_run(PortForwardManager& manager);

// Handles one decoded frame.
asio::awaitable<std::expected<void, PortForwardingError>> handle_pfwd_operation(
    PortForwardManager& manager, PortForwardMessage message, const base::log::Spans& spans);

}  // namespace corvanta::pfwd
