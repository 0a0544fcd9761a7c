#include "pfwd/instance.h"

#include <array>

#include "pfwd/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"

namespace corvanta::pfwd {

namespace {

using base::log::Level;
using Result = std::expected<void, PortForwardingError>;

bool aborted(const error_code& ec) {
  return ec == asio::error::operation_aborted;
}

// The input closes before the close frame goes out: a chunk that the cloud
// sends once it has seen the frame fails at once, instead of being queued
// for a session that has ended.
asio::awaitable<Result> close_session(PortForwardInstance& s) {
  s.input.close();
  co_return co_await send_pfwd_close(s.publisher, s.usid);
}

// Chunks from the cloud, each written whole before the next.
asio::awaitable<Result> cloud_to_local(PortForwardInstance& s, const base::log::Spans& spans) {
  for (;;) {
    const bool queued = co_await s.input.ready();
    if (!queued) {
      // The manager dropped its end: only the other direction is left.
      co_await runtime::until_cancelled();
      co_return Result{};
    }
    auto chunk = s.input.try_recv();
    if (!chunk) continue;
    std::size_t done = 0;
    do {
      const auto rest = asio::buffer(chunk->data() + done, chunk->size() - done);
      auto [ec, n] = co_await s.stream.write_some(rest);
      if (aborted(ec)) co_return Result{};
      if (ec)
        co_return std::unexpected(PortForwardingError(
            InstanceError::system_error(InstanceError::Kind::WriteData, ec.value())));
      if (n == 0) {
        log_line(Level::Debug, spans, kInstanceTarget,
                 "client or server has close the connection (0 bytes receive/write), closing "
                 "instance");
        co_return co_await close_session(s);
      }
      done += n;
    } while (done < chunk->size());
  }
}

// Bytes of the local end, at most one buffer per data frame.
asio::awaitable<Result> local_to_cloud(PortForwardInstance& s, const base::log::Spans& spans) {
  std::array<char, kReadBufferSize> buffer{};
  for (;;) {
    auto [ec, n] = co_await s.stream.read_some(asio::buffer(buffer));
    if (aborted(ec)) co_return Result{};
    if (ec == asio::error::eof) {
      log_line(Level::Debug, spans, kInstanceTarget, "server closed connection, closing instance");
      co_return co_await close_session(s);
    }
    // A terminal whose program has ended fails every read.
    if (ec) co_return co_await close_session(s);
    std::string bytes(buffer.data(), n);
    auto sent = co_await send_pfwd_data(s.publisher, s.usid, std::move(bytes));
    if (!sent)
      log_line(Level::Error, spans, kInstanceTarget, "cannot publish portforward message",
               {error_field(sent.error().display())});
  }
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
  auto first =
      co_await runtime::race(std::move(cancelled), std::move(inbound), std::move(outbound));
  switch (first.index()) {
    case 1:
      co_return std::move(std::get<1>(first));
    case 2:
      co_return std::move(std::get<2>(first));
    default:
      co_return Result{};
  }
}

asio::awaitable<void> pfwd_instance_task(PortForwardInstance instance) {
  const auto spans = instance_spans(instance.usid);
  auto result = co_await pfwd_instance_run(instance, spans);
  // Released before the report, so that the manager's next chunk fails at
  // once instead of waiting for room.
  instance.input.close();
  instance.stream.close();
  if (!result) {
    log_line(Level::Error, spans, kInstanceTarget, "instance ended with an error",
             {error_field(result.error().display())});
    co_await pfwd_report_error(std::move(result.error()), instance.usid, instance.publisher, spans);
  }
}

}  // namespace corvanta::pfwd
