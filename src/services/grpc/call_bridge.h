// The bridge between gRPC's callback reactors and our coroutines: every local
// method is one of the four entry points below, which the generated raw
// service adapters call on a gRPC thread.
//
//   unary_call          one request, one answer
//   client_stream_call  a stream of requests (RequestStream), one answer
//   server_stream_call  one request, a stream of answers (ResponseWriter)
//   bidi_stream_call    a stream each way
//
// Each call gets its own strand and one coroutine on it, which runs the
// handler and finishes the reactor exactly once. Who may do what, and why it
// is safe. What gRPC 1.51 promises (server_callback.h, server_context.h):
// reactions may run concurrently, on any thread; OnDone comes after every
// other reaction, after Finish and after every outstanding operation
// completed (so Finish may be called with a read outstanding); a failed read
// ends the reads; the default reactor may be finished from within the method
// handler; IsCancelled is thread-safe. Starting the next read from within
// OnReadDone is the callback API's own pattern (its tutorial's client-stream
// server does it), and grpc_bridge_test's streams pin it. Nothing here relies
// on whether a reaction runs inline inside the Start* call that caused it or
// on another thread.
//   - OnWriteDone and OnCancel run on gRPC threads and only post to the
//     call's strand (OnCancel first raises `cancel_seen`, which a callback can
//     read at once). OnSendInitialMetadataDone is gRPC's empty one.
//   - StartSendInitialMetadata, StartWrite and Finish are called only from the
//     coroutine, on the strand, never under a lock of ours; the headers go out
//     at most once, before any message, and at most one write is outstanding.
//   - Reads: at most one is outstanding, and the next is started only after
//     the frame before it was handed on. Whoever holds the read turn owns the
//     read buffer and is the only one that may call StartRead: the coroutine
//     (in RequestStream::next) or, for a stream given a take function, the
//     OnReadDone callback that received the frame. Between StartRead and its
//     OnReadDone the buffer is gRPC's and nobody touches it.
//   - The fast path (a stream's take function, see RequestStream): OnReadDone
//     decodes the frame and offers it to the take, which hands it on without
//     waiting (a try_send) or declines; when taken, the callback starts the
//     next read right there. It never waits, never posts for a taken frame,
//     and holds no lock of ours across StartRead (the take's own short locks
//     end before it returns). A reaction that arrives while another holds the
//     turn (inline inside that StartRead, or on another thread before it
//     returned) only counts itself in `ReadTurn::turn`; the holder then
//     carries on with it in a loop, so the stack never grows with the stream.
//   - Hand-back: a frame the take declines, or that does not decode, the end
//     of the stream (ok == false) and any frame once the call is cancelled
//     are posted to the strand as an ordinary read completion, and the turn
//     goes back to the coroutine, which sees exactly what it would have seen
//     without a take and hands that frame on (waiting if need be) before it
//     asks for the next.
//   - Finish after a fast path: before Finish the coroutine closes the read
//     side (ReadTurn::kClosed). If a callback held the turn then, it may still
//     have called StartRead, but it calls nothing more: it posts one last
//     completion, which the coroutine awaits before it calls Finish, so no
//     StartRead ever follows Finish. A reaction after the close does nothing.
//   - Unary fast path: the unary entry point with a take function serves a
//     request that decodes and is taken without waiting right in the method
//     handler, through gRPC's default reactor (Finish(OK) from within the
//     handler, which server_context.h allows), with no strand or coroutine;
//     anything else goes to the coroutine as before.
//   - The reactor deletes itself in OnDone; the buffers its operations fill
//     live in the shared CallState, which the reactor keeps alive until then.
//     The coroutine never touches the reactor after Finish.
//   - The whole handler is raced against the call's cancellation (the client
//     went away, or Shutdown's deadline passed): every wait inside a handler
//     ends when the call is cancelled, and a callback never waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <boost/asio/experimental/channel.hpp>

#include "proto/strict_decoder.h"
#include "runtime/runtime.h"
#include "src/services/grpc/refusal.h"

namespace corvanta::daemon::grpc_bridge {

// The largest request message a handler decodes. The server's own receive
// limit is set above it (bounded), so that the check here gives the answer.
inline constexpr std::size_t kMaxRequestBytes = 4'194'304;
inline constexpr int kServerReceiveLimit = 8 * 1024 * 1024;

template <class T>
using CallResult = std::expected<T, grpc::Status>;

inline grpc::Status status(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

// The bytes of a buffer, in one piece.
std::string buffer_bytes(const grpc::ByteBuffer& buffer);
grpc::ByteBuffer to_buffer(const std::string& bytes);

grpc::Status missing_request_message();
grpc::Status request_too_large(std::size_t length);

// One received frame decoded strictly: the wire guard's answer for a message
// it refused, OUT_OF_RANGE above the limit, INTERNAL with the decoder's text
// when the bytes do not decode.
template <class M>
CallResult<M> decode_request(const grpc::ByteBuffer& buffer) {
  if (auto refused = refusal_status(buffer)) return std::unexpected(std::move(*refused));
  const std::size_t length = buffer.Length();
  if (length > kMaxRequestBytes) return std::unexpected(request_too_large(length));
  auto decoded = proto::decode<M>(buffer_bytes(buffer));
  if (!decoded)
    return std::unexpected(status(grpc::StatusCode::INTERNAL, decoded.error().display()));
  return std::move(*decoded);
}

template <class M>
grpc::ByteBuffer encode_response(const M& message) {
  return to_buffer(proto::encode(message));
}

namespace detail {

using Completion = asio::experimental::channel<void(error_code, bool)>;

// The read side of a stream whose frames a callback may hand on itself.
struct ReadTurn {
  static constexpr std::uint32_t kClosed = 1u << 31;
  // Set on the strand before the read whose frames it serves is started
  // (StartRead orders it before the reaction); called only by the holder.
  std::function<bool(const grpc::ByteBuffer&)> take;
  // kClosed, plus the reactions counted while one callback holds the turn.
  std::atomic<std::uint32_t> turn{0};
  // The latest reaction's result; read by the callback that holds the turn.
  bool ok = false;
};

// What the reactor and the coroutine share; lives until the later of OnDone
// and the coroutine's end.
struct CallState {
  explicit CallState(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), read_done(strand, 1), write_done(strand, 1) {}

  asio::strand<asio::any_io_executor> strand;
  runtime::CancellationToken cancelled;
  std::atomic<bool> cancel_seen{false};
  // Also carries the last completion of a callback that held the read turn
  // when the call closed its reads.
  Completion read_done;
  Completion write_done;
  grpc::ByteBuffer read_buffer;
  grpc::ByteBuffer write_buffer;
  ReadTurn reads;
};

void post_cancel(const std::shared_ptr<CallState>& state);
void post_completion(const std::shared_ptr<CallState>& state, Completion CallState::*which,
                     bool ok);

// OnReadDone of a reactor with reads: a plain completion for the coroutine,
// or, for a stream given a take, the fast path (see the rules at the top).
template <class Reactor>
void on_read_done(Reactor* reactor, const std::shared_ptr<CallState>& state, bool ok) {
  ReadTurn& reads = state->reads;
  if (!reads.take) return post_completion(state, &CallState::read_done, ok);
  reads.ok = ok;
  // Closed, or another callback holds the turn and goes on with this one.
  if (reads.turn.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  for (;;) {
    const bool frame_ok = reads.ok;
    const bool taken = frame_ok && !state->cancel_seen.load(std::memory_order_acquire) &&
                       reads.take(state->read_buffer);
    if (taken) {
      state->read_buffer.Clear();
      reactor->StartRead(&state->read_buffer);
    }
    const std::uint32_t before = reads.turn.fetch_sub(1, std::memory_order_acq_rel);
    // The coroutine closed the reads meanwhile and waits for this.
    if (before & ReadTurn::kClosed) return post_completion(state, &CallState::read_done, false);
    if (!taken) return post_completion(state, &CallState::read_done, frame_ok);
    if (before == 1) return;  // the next read's reaction is still to come
  }
}

// Ends the fast path before Finish: once it returns, no callback calls
// StartRead any more.
asio::awaitable<void> close_reads(std::shared_ptr<CallState> state);

template <class Base>
class ReactorBase : public Base {
 public:
  explicit ReactorBase(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
  void OnCancel() override {
    state_->cancel_seen.store(true, std::memory_order_release);
    post_cancel(state_);
  }
  void OnDone() override { delete this; }

 protected:
  std::shared_ptr<CallState> state_;
};

class UnaryReactor final : public ReactorBase<grpc::ServerUnaryReactor> {
 public:
  using ReactorBase::ReactorBase;
};

class ReadReactor final : public ReactorBase<grpc::ServerReadReactor<grpc::ByteBuffer>> {
 public:
  using ReactorBase::ReactorBase;
  void OnReadDone(bool ok) override { on_read_done(this, state_, ok); }
};

class WriteReactor final : public ReactorBase<grpc::ServerWriteReactor<grpc::ByteBuffer>> {
 public:
  using ReactorBase::ReactorBase;
  void OnWriteDone(bool ok) override { post_completion(state_, &CallState::write_done, ok); }
};

class BidiReactor final
    : public ReactorBase<grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>> {
 public:
  using ReactorBase::ReactorBase;
  void OnReadDone(bool ok) override { on_read_done(this, state_, ok); }
  void OnWriteDone(bool ok) override { post_completion(state_, &CallState::write_done, ok); }
};

// The handler's body raced against the call's cancellation; an escaped
// exception becomes INTERNAL with its text.
asio::awaitable<grpc::Status> within_call(asio::awaitable<grpc::Status> body,
                                          std::shared_ptr<CallState> state);

}  // namespace detail

// The request side of a streaming call. One read at a time: the next frame is
// asked for only when `next` is called (or, with a take, once the frame before
// was taken), so a handler that is slow to hand messages on holds the client
// back.
template <class Req>
class RequestStream {
 public:
  template <class Reactor>
  RequestStream(Reactor* reactor, std::shared_ptr<detail::CallState> state)
      : start_read_([reactor](grpc::ByteBuffer* b) { reactor->StartRead(b); }),
        state_(std::move(state)) {}

  // Lets the frames be handed on right where they arrive, on gRPC's thread:
  // `take(Req&) -> bool` gets each message that decodes and hands it on
  // without waiting (true), or declines (false). A taken message never comes
  // out of `next`, and the next frame is read at once; any other frame comes
  // out of `next` exactly as without a take, decoded afresh from its bytes (so
  // `take` may move from a message it declines). `take` must never wait,
  // block or call into gRPC. Given before the first `next`.
  template <class Take>
  void take_without_waiting(Take take) {
    state_->reads.take = [take = std::move(take)](const grpc::ByteBuffer& frame) mutable {
      CallResult<Req> message = decode_request<Req>(frame);
      return message && take(*message);
    };
  }

  // The next message; a status for a frame that does not decode or is too
  // large; nothing once the client half-closed the stream.
  asio::awaitable<std::optional<CallResult<Req>>> next() {
    state_->read_buffer.Clear();
    start_read_(&state_->read_buffer);
    auto receive = state_->read_done.async_receive(asio::use_awaitable);
    const bool ok = co_await std::move(receive);
    if (!ok) co_return std::nullopt;
    co_return decode_request<Req>(state_->read_buffer);
  }

 private:
  std::function<void(grpc::ByteBuffer*)> start_read_;
  std::shared_ptr<detail::CallState> state_;
};

// The response side of a streaming call.
template <class Resp>
class ResponseWriter {
 public:
  template <class Reactor>
  ResponseWriter(Reactor* reactor, std::shared_ptr<detail::CallState> state)
      : start_write_([reactor](const grpc::ByteBuffer* b) { reactor->StartWrite(b); }),
        send_headers_([reactor] { reactor->StartSendInitialMetadata(); }),
        state_(std::move(state)) {}

  // The stream is live: its response headers go out now, so that a client
  // sees it open before the first message. A call that ends with a status
  // before its stream begins does not call it (its status travels alone).
  // Not awaited: a client gone meanwhile cancels the call.
  void send_headers() {
    if (headers_sent_) return;
    headers_sent_ = true;
    send_headers_();
  }

  // Sends one message; false when the stream is broken (the client is gone).
  asio::awaitable<bool> write(const Resp& message) {
    headers_sent_ = true;  // the first message carries them
    state_->write_buffer = encode_response(message);
    start_write_(&state_->write_buffer);
    auto receive = state_->write_done.async_receive(asio::use_awaitable);
    const bool ok = co_await std::move(receive);
    co_return ok;
  }

 private:
  std::function<void(const grpc::ByteBuffer*)> start_write_;
  std::function<void()> send_headers_;
  std::shared_ptr<detail::CallState> state_;
  bool headers_sent_ = false;
};

namespace detail {

template <class Req, class Resp, class Handler>
asio::awaitable<grpc::Status> unary_body(const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* response, Handler& handler) {
  if (!request->Valid()) co_return missing_request_message();
  CallResult<Req> decoded = decode_request<Req>(*request);
  if (!decoded) co_return decoded.error();
  CallResult<Resp> answer = co_await handler(std::move(*decoded));
  if (!answer) co_return answer.error();
  *response = encode_response(*answer);
  co_return grpc::Status::OK;
}

template <class Req, class Resp, class Handler>
asio::awaitable<void> run_unary(UnaryReactor* reactor, std::shared_ptr<CallState> state,
                                const grpc::ByteBuffer* request, grpc::ByteBuffer* response,
                                Handler handler) {
  auto body = unary_body<Req, Resp>(request, response, handler);
  const grpc::Status result = co_await within_call(std::move(body), state);
  reactor->Finish(result);
}

template <class Req, class Resp, class Handler>
asio::awaitable<grpc::Status> client_stream_body(RequestStream<Req>& requests,
                                                 grpc::ByteBuffer* response, Handler& handler) {
  CallResult<Resp> answer = co_await handler(requests);
  if (!answer) co_return answer.error();
  *response = encode_response(*answer);
  co_return grpc::Status::OK;
}

template <class Req, class Resp, class Handler>
asio::awaitable<void> run_client_stream(ReadReactor* reactor, std::shared_ptr<CallState> state,
                                        grpc::ByteBuffer* response, Handler handler) {
  RequestStream<Req> requests(reactor, state);
  auto body = client_stream_body<Req, Resp>(requests, response, handler);
  const grpc::Status result = co_await within_call(std::move(body), state);
  co_await close_reads(state);
  reactor->Finish(result);
}

template <class Req, class Resp, class Handler>
asio::awaitable<grpc::Status> server_stream_body(const grpc::ByteBuffer* request,
                                                 ResponseWriter<Resp>& responses,
                                                 Handler& handler) {
  if (!request->Valid()) co_return missing_request_message();
  CallResult<Req> decoded = decode_request<Req>(*request);
  if (!decoded) co_return decoded.error();
  co_return co_await handler(std::move(*decoded), responses);
}

template <class Req, class Resp, class Handler>
asio::awaitable<void> run_server_stream(WriteReactor* reactor, std::shared_ptr<CallState> state,
                                        const grpc::ByteBuffer* request, Handler handler) {
  ResponseWriter<Resp> responses(reactor, state);
  auto body = server_stream_body<Req, Resp>(request, responses, handler);
  const grpc::Status result = co_await within_call(std::move(body), state);
  reactor->Finish(result);
}

template <class Req, class Resp, class Handler>
asio::awaitable<grpc::Status> bidi_body(RequestStream<Req>& requests,
                                        ResponseWriter<Resp>& responses, Handler& handler) {
  co_return co_await handler(requests, responses);
}

template <class Req, class Resp, class Handler>
asio::awaitable<void> run_bidi(BidiReactor* reactor, std::shared_ptr<CallState> state,
                               Handler handler) {
  RequestStream<Req> requests(reactor, state);
  ResponseWriter<Resp> responses(reactor, state);
  auto body = bidi_body<Req, Resp>(requests, responses, handler);
  const grpc::Status result = co_await within_call(std::move(body), state);
  co_await close_reads(state);
  reactor->Finish(result);
}

}  // namespace detail

namespace detail {

// A reactor for gRPC and, on a new strand, the coroutine that serves it.
template <class Reactor, class Start>
Reactor* start_call(asio::any_io_executor ex, Start start) {
  auto state = std::make_shared<CallState>(runtime::next_worker(ex));
  auto* reactor = new Reactor(state);
  auto run = start(reactor, state);
  asio::co_spawn(state->strand, std::move(run), asio::detached);
  return reactor;
}

}  // namespace detail

// handler: (Req) -> awaitable<CallResult<Resp>>
template <class Req, class Resp, class Handler>
grpc::ServerUnaryReactor* unary_call(asio::any_io_executor ex, const grpc::ByteBuffer* request,
                                     grpc::ByteBuffer* response, Handler handler) {
  return detail::start_call<detail::UnaryReactor>(std::move(ex), [&](auto* reactor, auto state) {
    return detail::run_unary<Req, Resp, Handler>(reactor, std::move(state), request, response,
                                                 std::move(handler));
  });
}

// take: (Req&) -> std::optional<Resp>, the answer of a request served without
// waiting, or nothing to leave it to the handler. Called in gRPC's method
// handler with each request that decodes, unless the call is cancelled; the
// answer goes out through gRPC's default reactor. take must never wait or
// block; a request it declines is decoded afresh for the handler.
template <class Req, class Resp, class Take, class Handler>
grpc::ServerUnaryReactor* unary_call(asio::any_io_executor ex, grpc::CallbackServerContext* context,
                                     const grpc::ByteBuffer* request, grpc::ByteBuffer* response,
                                     Take take, Handler handler) {
  if (request->Valid() && !context->IsCancelled()) {
    if (CallResult<Req> decoded = decode_request<Req>(*request)) {
      if (std::optional<Resp> answer = take(*decoded)) {
        *response = encode_response(*answer);
        grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
      }
    }
  }
  return unary_call<Req, Resp>(std::move(ex), request, response, std::move(handler));
}

// handler: (RequestStream<Req>&) -> awaitable<CallResult<Resp>>
template <class Req, class Resp, class Handler>
grpc::ServerReadReactor<grpc::ByteBuffer>* client_stream_call(asio::any_io_executor ex,
                                                              grpc::ByteBuffer* response,
                                                              Handler handler) {
  return detail::start_call<detail::ReadReactor>(std::move(ex), [&](auto* reactor, auto state) {
    return detail::run_client_stream<Req, Resp, Handler>(reactor, std::move(state), response,
                                                         std::move(handler));
  });
}

// handler: (Req, ResponseWriter<Resp>&) -> awaitable<grpc::Status>
template <class Req, class Resp, class Handler>
grpc::ServerWriteReactor<grpc::ByteBuffer>* server_stream_call(asio::any_io_executor ex,
                                                               const grpc::ByteBuffer* request,
                                                               Handler handler) {
  return detail::start_call<detail::WriteReactor>(std::move(ex), [&](auto* reactor, auto state) {
    return detail::run_server_stream<Req, Resp, Handler>(reactor, std::move(state), request,
                                                         std::move(handler));
  });
}

// handler: (RequestStream<Req>&, ResponseWriter<Resp>&) -> awaitable<grpc::Status>
template <class Req, class Resp, class Handler>
grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* bidi_stream_call(
    asio::any_io_executor ex, Handler handler) {
  return detail::start_call<detail::BidiReactor>(std::move(ex), [&](auto* reactor, auto state) {
    return detail::run_bidi<Req, Resp, Handler>(reactor, std::move(state), std::move(handler));
  });
}

}  // namespace corvanta::daemon::grpc_bridge
