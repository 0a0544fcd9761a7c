#include "pfwd/manager.h"

#include <algorithm>
#include <cerrno>

#include "runtime/race.h"
#include "runtime/runtime.h"

namespace corvanta::pfwd {

namespace {

using base::log::Level;
using Result = std::expected<void, PortForwardingError>;

Result fail(InstanceError e) {
  return std::unexpected(port_forwarding_error::Instance{std::move(e)});
}

base::log::Spans operation_spans(const Usid& usid) {
  return {
      base::log::Span{"pfwd_operation", base::log::Level::Info, {{"instance_id", usid.display()}}}};
}

asio::awaitable<std::monostate> tracked_session(PortForwardInstance instance) {
  co_await pfwd_instance_task(std::move(instance));
  co_return std::monostate{};
}

// Aborting the task closes its local end and its queue; nothing is sent.
void stop_session(SessionHandle& handle) {
  handle.task.abort();
}

asio::awaitable<Result> start_session(PortForwardManager& m, Usid usid, LocalStream stream,
                                      const base::log::Spans& spans) {
  base::log::with_fields(Level::Debug, spans, kManagerTarget,
                         "spawning thread for port forwarding");
  // The status goes out before the task exists, so that no data frame of
  // the session can overtake it.
  auto status = co_await send_pfwd_status(m.publisher, usid);
  if (!status) {
    stream.close();
    co_return status;
  }
  auto [tx, rx] = runtime::mpsc::channel<std::string>(kInputCapacity);
  PortForwardInstance instance{usid, std::move(stream), std::move(rx), m.publisher,
                               m.cancel.child_token()};
  auto session = tracked_session(std::move(instance));
  auto task = m.tracker->spawn(std::move(session));
  if (auto old = m.sessions.find(usid); old != m.sessions.end()) {
    stop_session(old->second);
    m.sessions.erase(old);
  }
  m.sessions.emplace(usid, SessionHandle{std::move(tx), std::move(task)});
  co_return Result{};
}

asio::awaitable<Result> send_data(PortForwardManager& m, const Usid& usid, std::string bytes,
                                  const base::log::Spans& spans) {
  auto it = m.sessions.find(usid);
  if (it == m.sessions.end()) co_return fail(instance_error::NotFound{});
  auto sending = it->second.input.send(std::move(bytes));
  auto bound = runtime::sleep_for(m.queue_wait_bound);
  auto first = co_await runtime::race(std::move(sending), std::move(bound));
  if (first.index() == 0) {
    auto& sent = std::get<0>(first);
    if (sent) co_return Result{};
    co_return fail(instance_error::SendData{{std::move(sent.error())}});
  }
  // The local end took nothing for the whole bound: end the session rather
  // than hold every other one.
  base::log::with_fields(Level::Error, spans, kManagerTarget,
                         "instance input stayed full, closing instance");
  stop_session(it->second);
  m.sessions.erase(it);
  auto closed = co_await send_pfwd_close(m.publisher, usid);
  if (!closed)
    base::log::with_fields(Level::Error, spans, kManagerTarget,
                           "cannot publish portforward message",
                           base::log::field("error", closed.error().display()));
  co_return fail(instance_error::SendData{});
}

// Frames were lost: every session would go on with a hole in its stream.
asio::awaitable<void> end_all_sessions(PortForwardManager& m) {
  auto sessions = std::move(m.sessions);
  m.sessions.clear();
  for (auto& [usid, handle] : sessions) {
    const auto spans = operation_spans(usid);
    base::log::with_fields(Level::Error, spans, kManagerTarget,
                           "frames from the cloud were lost, closing instance");
    stop_session(handle);
    auto closed = co_await send_pfwd_close(m.publisher, usid);
    if (!closed)
      base::log::with_fields(Level::Error, spans, kManagerTarget,
                             "cannot publish portforward message",
                             base::log::field("error", closed.error().display()));
  }
}

using Opened = std::expected<LocalStream, InstanceError>;

// Boxed for the race, which needs a default value.
asio::awaitable<std::optional<Opened>> connect_to(std::uint32_t port) {
  co_return co_await tcp_connect(port);
}

// A connect to a listener whose backlog is full waits for the system's
// time-out: a stop ends it, as the open's failure.
asio::awaitable<Opened> connect_unless_stopped(PortForwardManager& m, std::uint32_t port) {
  auto connecting = connect_to(port);
  auto stopped = m.cancel.cancelled();
  auto first = co_await runtime::race(std::move(connecting), std::move(stopped));
  if (first.index() == 1)
    co_return std::unexpected(instance_error::SpawnTcp{SystemError{ECANCELED}});
  co_return std::move(*std::get<0>(first));
}

asio::awaitable<Opened> open_local_end(PortForwardManager& m, ConnectionType type) {
  if (const auto* port = std::get_if<PortConnection>(&type))
    co_return co_await connect_unless_stopped(m, port->port);
  co_return co_await tty_spawn(std::move(std::get<Tty>(type)));
}

asio::awaitable<Result> open_session(PortForwardManager& m, const Usid& usid, ConnectionType type,
                                     const base::log::Spans& spans) {
  const bool tcp = std::holds_alternative<PortConnection>(type);
  base::log::with_fields(Level::Info, spans, kManagerTarget,
                         tcp ? "new connection to port" : "new connection to TTY");
  auto stream = co_await open_local_end(m, std::move(type));
  if (!stream) co_return fail(std::move(stream.error()));
  co_return co_await start_session(m, usid, std::move(*stream), spans);
}

// The next frame, unless the manager is cancelled first.
asio::awaitable<std::optional<std::expected<RawFrame, PortForwardingError>>> next_unless_cancelled(
    PortForwardManager& m) {
  auto next_frame = m.receiver->next_pfwd_message();
  auto cancelled = m.cancel.cancelled();
  auto first = co_await runtime::race(std::move(cancelled), std::move(next_frame));
  if (first.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(first));
}

}  // namespace

PortForwardManager pfwd_manager_new(PublisherPtr publisher,
                                    std::unique_ptr<PortForwardReceiver> receiver,
                                    runtime::CancellationToken cancel) {
  return PortForwardManager{std::move(publisher), std::move(receiver), {}, std::move(cancel)};
}

asio::awaitable<Result> handle_pfwd_operation(PortForwardManager& m, PortForwardMessage message,
                                              const base::log::Spans& spans) {
  const Usid usid = message.usid;
  switch (message.data.index()) {
    case 0:  // Handshake
      co_return co_await send_pfwd_handshake(m.publisher, usid);
    case 1:  // TransferData
      co_return co_await send_data(m, usid, std::move(std::get<TransferData>(message.data).bytes),
                                   spans);
    case 2:  // Error
    case 3:  // Status
      co_return fail(instance_error::UnexpectedOperation{});
    case 4:  // OpenConnection
      co_return co_await open_session(m, usid, std::move(std::get<ConnectionType>(message.data)),
                                      spans);
    default: {  // CloseConnection
      base::log::with_fields(Level::Info, spans, kManagerTarget, "closing instance");
      auto it = m.sessions.find(usid);
      if (it == m.sessions.end()) co_return fail(instance_error::NotFound{});
      stop_session(it->second);
      m.sessions.erase(it);
      co_return Result{};
    }
  }
}

asio::awaitable<void> pfwd_manager_run(PortForwardManager& m) {
  const base::log::Spans none;
  // Only the count of running sessions matters: an ended one leaves nothing.
  const auto ex = co_await asio::this_coro::executor;
  m.tracker.emplace(ex, runtime::Exits::Dropped);
  for (;;) {
    // Cancellation is taken between frames: once begun, a frame is handled
    // and reported to its end. Its waits end by themselves as everything
    // stops: a cancelled session closes its queue, a publish completes or
    // fails as the link stops, a connect ends with the manager.
    auto next = co_await next_unless_cancelled(m);
    if (!next) break;
    if (!*next) {
      const auto& error = next->error();
      base::log::with_fields(Level::Warn, none, kManagerTarget, "error while parsing message",
                             base::log::field("error", error.display()));
      if (frames_lost(error) > 0) co_await end_all_sessions(m);
      continue;
    }
    auto decoded = decode_pfwd_message((*next)->headers, (*next)->payload);
    if (!decoded) {
      base::log::with_fields(Level::Warn, none, kManagerTarget, "error while parsing message",
                             base::log::field("error", decoded.error().display()));
      continue;
    }
    const Usid usid = decoded->usid;
    const auto spans = operation_spans(usid);
    base::log::with_fields(Level::Trace, spans, kManagerTarget, "received operation",
                           base::log::field("operation", [&] { return debug(decoded->data); }));
    const bool data = std::holds_alternative<TransferData>(decoded->data);
    const bool open = std::holds_alternative<ConnectionType>(decoded->data);
    auto handled = co_await handle_pfwd_operation(m, std::move(*decoded), spans);
    const auto refused = std::find(m.refused.begin(), m.refused.end(), usid);
    if (open && handled && refused != m.refused.end()) m.refused.erase(refused);
    if (handled) continue;
    if (data && refused != m.refused.end()) {
      base::log::with_fields(Level::Debug, spans, kManagerTarget,
                             "dropped data of an ended session");
      continue;
    }
    if (data) {
      if (m.refused.size() == kRefusedSessions) m.refused.pop_front();
      m.refused.push_back(usid);
    }
    base::log::with_fields(Level::Error, spans, kManagerTarget, "failed to handle operation",
                           base::log::field("error", handled.error().display()));
    co_await pfwd_report_error(std::move(handled.error()), usid, m.publisher, spans);
  }
  base::log::with_fields(Level::Debug, none, kManagerTarget,
                         "task cancelled, closing port forward manager");
  // Every session's token is a child of the manager's, so each ends now.
  co_await m.tracker->join_all();
}

}  // namespace corvanta::pfwd
