#include "src/services/grpc/call_bridge.h"

#include <fmt/format.h>

#include "src/services/grpc/texts.h"

namespace corvanta::daemon::grpc_bridge {

std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
  std::string out;
  if (!buffer.Valid()) return out;
  out.reserve(buffer.Length());
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& slice : slices)
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Status missing_request_message() {
  return status(grpc::StatusCode::INTERNAL, std::string(texts::kMissingRequestMessage));
}

grpc::Status request_too_large(std::size_t length) {
  return status(grpc::StatusCode::OUT_OF_RANGE,
                fmt::format(texts::kMessageTooLarge, length, kMaxRequestBytes));
}

namespace detail {

void post_cancel(const std::shared_ptr<CallState>& state) {
  asio::post(state->strand, [state] { state->cancelled.cancel(); });
}

void post_completion(const std::shared_ptr<CallState>& state, Completion CallState::*which,
                     bool ok) {
  asio::post(state->strand,
             [state, which, ok] { (state.get()->*which).try_send(error_code{}, ok); });
}

asio::awaitable<void> close_reads(std::shared_ptr<CallState> state) {
  const std::uint32_t before =
      state->reads.turn.fetch_or(ReadTurn::kClosed, std::memory_order_acq_rel);
  if ((before & ~ReadTurn::kClosed) == 0) co_return;
  // A callback holds the turn: its last completion says it is done.
  auto receive = state->read_done.async_receive(asio::use_awaitable);
  co_await std::move(receive);
}

asio::awaitable<grpc::Status> within_call(asio::awaitable<grpc::Status> body,
                                          std::shared_ptr<CallState> state) {
  try {
    auto cancelled = state->cancelled.cancelled();
    auto ended = co_await runtime::race(std::move(body), std::move(cancelled));
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    co_return grpc::Status::CANCELLED;
  } catch (const std::exception& e) {
    co_return status(grpc::StatusCode::INTERNAL, e.what());
  }
}

}  // namespace detail

}  // namespace corvanta::daemon::grpc_bridge
