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
// handler and finishes the reactor exactly once. The rules that keep the
// server's Shutdown from hanging and the process free of data races:
//   - Reactor callbacks (OnReadDone, OnWriteDone, OnCancel) run on gRPC
//     threads, possibly inline inside StartRead/StartWrite/Finish: they only
//     post to the call's strand and touch nothing else (OnSendInitialMetadataDone
//     is gRPC's empty one).
//   - StartSendInitialMetadata, StartRead, StartWrite and Finish are called
//     only from the coroutine, on the strand, never under a lock of ours; the
//     headers are sent at most once, before any message, and at most one read
//     and one write are outstanding.
//   - The reactor deletes itself in OnDone, which gRPC calls only after Finish
//     and after every outstanding operation completed; the buffers those
//     operations fill live in the shared CallState, which the reactor keeps
//     alive until then. The coroutine never touches the reactor after Finish.
//   - The whole handler is raced against the call's cancellation (the client
//     went away, or Shutdown's deadline passed): every wait inside a handler
//     ends when the call is cancelled.
#pragma once

#include <cstddef>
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

// What the reactor and the coroutine share; lives until the later of OnDone
// and the coroutine's end.
struct CallState {
  explicit CallState(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), read_done(strand, 1), write_done(strand, 1) {}

  asio::strand<asio::any_io_executor> strand;
  runtime::CancellationToken cancelled;
  Completion read_done;
  Completion write_done;
  grpc::ByteBuffer read_buffer;
  grpc::ByteBuffer write_buffer;
};

void post_cancel(const std::shared_ptr<CallState>& state);
void post_completion(const std::shared_ptr<CallState>& state, Completion CallState::*which,
                     bool ok);

template <class Base>
class ReactorBase : public Base {
 public:
  explicit ReactorBase(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
  void OnCancel() override { post_cancel(state_); }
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
  void OnReadDone(bool ok) override { post_completion(state_, &CallState::read_done, ok); }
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
  void OnReadDone(bool ok) override { post_completion(state_, &CallState::read_done, ok); }
  void OnWriteDone(bool ok) override { post_completion(state_, &CallState::write_done, ok); }
};

// The handler's body raced against the call's cancellation; an escaped
// exception becomes INTERNAL with its text.
asio::awaitable<grpc::Status> within_call(asio::awaitable<grpc::Status> body,
                                          std::shared_ptr<CallState> state);

}  // namespace detail

// The request side of a streaming call. One read at a time: the next frame is
// asked for only when `next` is called, so a handler that is slow to call it
// holds the client back.
template <class Req>
class RequestStream {
 public:
  template <class Reactor>
  RequestStream(Reactor* reactor, std::shared_ptr<detail::CallState> state)
      : start_read_([reactor](grpc::ByteBuffer* b) { reactor->StartRead(b); }),
        state_(std::move(state)) {}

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
