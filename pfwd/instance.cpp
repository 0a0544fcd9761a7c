#include "pfwd/instance.h"

#include <array>

#include "runtime/race.h"
#include "runtime/runtime.h"

namespace corvanta::pfwd {

namespace {

using base::log::Level;
using Result = std::expected<void, PortForwardingError>;

bool aborted(const error_code& ec) {
  return ec == asio::error::operation_aborted;
}

// How one direction of the bridge ended: stopped from outside (nothing to
// send), or at the end of the local end (the session closes).
enum class End { Stopped, Closed };
using Ended = std::expected<End, PortForwardingError>;

// Chunks from the cloud, each written whole before the next.
asio::awaitable<Ended> cloud_to_local(PortForwardInstance& s, const base::log::Spans& spans) {
  for (;;) {
    const bool queued = co_await s.input.ready();
    if (!queued) {
      // The manager dropped its end: only the other direction is left.
      co_await runtime::until_cancelled();
      co_return End::Stopped;
    }
    auto chunk = s.input.try_recv();
    if (!chunk) continue;
    std::size_t done = 0;
    do {
      const auto rest = asio::buffer(chunk->data() + done, chunk->size() - done);
      auto [ec, n] = co_await s.stream.write_some(rest);
      if (aborted(ec)) co_return End::Stopped;
      if (ec)
        co_return std::unexpected(
            port_forwarding_error::Instance{instance_error::WriteData{SystemError{ec.value()}}});
      if (n == 0) {
        base::log::with_fields(
            Level::Debug, spans, kInstanceTarget,
            "client or server has close the connection (0 bytes receive/write), closing "
            "instance");
        co_return End::Closed;
      }
      done += n;
    } while (done < chunk->size());
  }
}

// Bytes of the local end, at most one buffer per data frame.
asio::awaitable<Ended> local_to_cloud(PortForwardInstance& s, const base::log::Spans& spans) {
  std::array<char, kReadBufferSize> buffer{};
  for (;;) {
    auto [ec, n] = co_await s.stream.read_some(asio::buffer(buffer));
    if (aborted(ec)) co_return End::Stopped;
    if (ec == asio::error::eof) {
      base::log::with_fields(Level::Debug, spans, kInstanceTarget,
                             "server closed connection, closing instance");
      co_return End::Closed;
    }
    // A terminal whose program has ended fails every read.
    if (ec) co_return End::Closed;
    std::string bytes(buffer.data(), n);
    auto sent = co_await send_pfwd_data(s.publisher, s.usid, std::move(bytes));
    if (!sent)
      base::log::with_fields(Level::Error, spans, kInstanceTarget,
                             "cannot publish portforward message",
                             base::log::field("error", sent.error().display()));
  }
}

// Sent once both directions have stopped, so that the close frame is the
// session's last. The input and the local end go first: a chunk that the
// cloud sends once it has seen the frame fails at once instead of being
// queued for a session that has ended, and nothing is read after it.
asio::awaitable<Result> close_session(PortForwardInstance& s) {
  s.input.close();
  s.stream.close();
  co_return co_await send_pfwd_close(s.publisher, s.usid);
}

}  // namespace

base::log::Spans instance_spans(const Usid& usid) {
  return {base::log::Span{"instance", base::log::Level::Info, {{"session_id", usid.display()}}}};
}

asio::awaitable<Result> pfwd_instance_run(PortForwardInstance& instance,
                                          const base::log::Spans& spans) {
  auto cancelled = instance.cancel.cancelled();
  auto inbound = cloud_to_local(instance, spans);
  auto outbound = local_to_cloud(instance, spans);
  // The race ends the other directions before it returns.
  auto first =
      co_await runtime::race(std::move(cancelled), std::move(inbound), std::move(outbound));
  if (first.index() == 0) co_return Result{};
  Ended& ended = first.index() == 1 ? std::get<1>(first) : std::get<2>(first);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  if (*ended == End::Stopped) co_return Result{};
  co_return co_await close_session(instance);
}

asio::awaitable<void> pfwd_instance_task(PortForwardInstance instance) {
  const auto spans = instance_spans(instance.usid);
  auto result = co_await pfwd_instance_run(instance, spans);
  // Released before the report, so that the manager's next chunk fails at
  // once instead of waiting for room.
  instance.input.close();
  instance.stream.close();
  if (!result) {
    base::log::with_fields(Level::Error, spans, kInstanceTarget, "instance ended with an error",
                           base::log::field("error", result.error().display()));
    co_await pfwd_report_error(std::move(result.error()), instance.usid, instance.publisher, spans);
  }
}

}  // namespace corvanta::pfwd
