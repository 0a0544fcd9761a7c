// The bridge between gRPC's completion queue and our coroutines: every local
// method is served through one of the four entry points below, which a route
// calls on the queue's thread with a call gRPC just matched.
//
//   unary_call          one request, one answer
//   client_stream_call  a stream of requests (RequestStream), one answer
//   server_stream_call  one request, a stream of answers (ResponseWriter)
//   bidi_stream_call    a stream each way
//
// Each call gets its own strand and one coroutine on it, which runs the
// handler and finishes the call exactly once. What gRPC 1.51's async API
// promises and we rely on: every tag of an operation started comes out of
// Next exactly once, whether the operation succeeded or not, and nothing may
// be started on a queue after its Shutdown (completion_queue.h); only one
// write may be outstanding, and a message given to Write or WriteAndFinish
// may be dropped once the call returns (async_stream.h); the tag of
// AsyncNotifyWhenDone, given before the request, comes once the call is over
// (never for one that was not matched), and only then is IsCancelled safe
// (server_context.h); Shutdown returns every request not yet matched with ok
// false (server_interface.h). Who may do what:
//   - One thread of ours (CallQueue) blocks in Next with no deadline and runs
//     every completion. A completion never waits: it posts to the call's
//     strand, or, on a fast path below, serves the frame itself.
//   - Every method keeps one request posted: the queue thread posts the next
//     as soon as one is matched, until the queue closes (under its lock, so
//     that nothing is requested of a queue that shut down).
//   - Every method is registered as a stream without an initial message, so
//     that a unary request too is a Read of ours: its absence gets our
//     answer, not gRPC's.
//   - The coroutine, on the strand, starts the writes, the headers and
//     Finish; never under a lock of ours; headers at most once and before any
//     message, at most one write outstanding, nothing after Finish.
//   - Reads: at most one is outstanding, the next is started only after the
//     frame before it was handed on. From Read to its tag the read buffer is
//     gRPC's; then it belongs to whoever holds the read turn: the queue thread
//     while it decides, then the coroutine once the frame was handed back.
//   - The fast path (a stream given a take, see RequestStream): the queue
//     thread decodes the frame, offers it to the take, which hands it on
//     without waiting (a try_send) or declines; when taken, the queue thread
//     starts the next read right there. Declined, undecodable, the end of the
//     stream and any frame once the call is cancelled or its reads closed go
//     back to the coroutine, exactly as without a take.
//   - Finish after a fast path: before Finish the coroutine closes the reads
//     (ReadTurn::kClosed). If a read was out then, it waits for that read's
//     frame to come back to it, so no Read ever follows Finish.
//   - Unary fast path: with a take function, a request that decodes and is
//     taken without waiting is finished (OK) right on the queue thread, with
//     no coroutine; anything else goes to the coroutine.
//   - The call's state lives until its done tag, its Finish tag and every
//     operation's tag came back (CallState::tags), and until the coroutine
//     ended; the count's release/acquire also orders what the starting thread
//     wrote before each tag's completion.
//   - The whole handler is raced against the call's cancellation (the done
//     tag with IsCancelled: the client went away, or Shutdown's deadline
//     passed): every wait inside a handler ends when the call is cancelled.
//   - Stop: Server::Shutdown runs on a thread of its own while the queue
//     thread goes on. It fails every unmatched request but does not wait for
//     the matched calls' states, so CallQueue::close waits until every posted
//     call is gone before it shuts the queue down; the server is destroyed
//     only after that (each ServerContext points into it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <grpcpp/completion_queue.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>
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

class AsyncService;
class CallQueue;

namespace detail {

using Completion = asio::experimental::channel<void(error_code, bool)>;
struct CallState;

// A tag on the completion queue: each call holds one per kind of operation,
// so that a completion allocates nothing.
struct Op {
  void (*complete)(CallState& call, bool ok) = nullptr;
  CallState* call = nullptr;
};

// Runs the completion of a tag that Next returned.
void complete(void* tag, bool ok);

// The read side of a call.
struct ReadTurn {
  // A read was started and its frame is not back with the coroutine yet.
  static constexpr std::uint32_t kOut = 1;
  // The coroutine is about to finish: no read starts any more.
  static constexpr std::uint32_t kClosed = 2;
  // Set on the strand before the first read; called on the queue thread.
  std::function<bool(const grpc::ByteBuffer&)> take;
  std::atomic<std::uint32_t> turn{0};
};

class MethodSlot;

// A posted call as the queue counts it: until it is gone, ServerContext
// included, the queue must not shut down nor the server be destroyed.
class LiveCall {
 public:
  LiveCall() = default;
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;
  ~LiveCall();
  // Under the queue's lock.
  void start(CallQueue& queue);

 private:
  CallQueue* queue_ = nullptr;
};

// One call: what gRPC and the coroutine share.
struct CallState {
  explicit CallState(asio::any_io_executor ex);

  // First, so that it ends last.
  LiveCall live;

  // The operations; each tag comes back through `complete`.
  void StartRead(grpc::ByteBuffer* buffer);
  void StartWrite(const grpc::ByteBuffer* buffer);
  void StartSendInitialMetadata();
  // With `response` for a call that answers one message.
  void finish(const grpc::Status& status, const grpc::ByteBuffer* response);

  asio::strand<asio::any_io_executor> strand;
  runtime::CancellationToken cancelled;
  // The done tag came and the call was cancelled; queue thread only.
  bool cancel_seen = false;
  Completion read_done;
  Completion write_done;
  grpc::ByteBuffer read_buffer;
  grpc::ByteBuffer write_buffer;
  ReadTurn reads;

  grpc::ServerContext context;
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> stream{&context};
  // gRPC's share of the call, dropped on the queue thread once `tags` is 0.
  std::shared_ptr<CallState> self;
  // The tags still to come (the request's, or the done tag and Finish's
  // once matched, plus one per operation outstanding).
  std::atomic<int> tags{0};
  MethodSlot* method = nullptr;
  // What a call that reads its one request does with it, on the queue thread.
  std::move_only_function<void(CallState*)> on_request;
  Op request_op, done_op, read_op, write_op, headers_op, finish_op;
};

void post_cancel(const std::shared_ptr<CallState>& state);
void post_completion(const std::shared_ptr<CallState>& state, Completion CallState::*which,
                     bool ok);

// Reads the call's one request, then `on_request` runs on the queue thread
// with `read_buffer` holding it (not Valid() when there was none).
void read_request(CallState& call, std::move_only_function<void(CallState*)> on_request);

// Starts the coroutine that serves the call on its strand.
void spawn(const std::shared_ptr<CallState>& state, asio::awaitable<void> run);

// Ends the fast path before Finish: once it returns, no read starts any more.
asio::awaitable<void> close_reads(std::shared_ptr<CallState> state);

// The handler's body raced against the call's cancellation; an escaped
// exception becomes INTERNAL with its text.
asio::awaitable<grpc::Status> within_call(asio::awaitable<grpc::Status> body,
                                          std::shared_ptr<CallState> state);

// One method of a route: keeps one request posted on the queue.
class MethodSlot {
 public:
  MethodSlot(AsyncService& service, int index, std::string path,
             std::function<void(std::shared_ptr<CallState>)> serve)
      : service_(service), index_(index), path_(std::move(path)), serve_(std::move(serve)) {}
  const std::string& path() const { return path_; }
  // A new call state, requested on the queue unless it closed.
  void post(CallQueue& queue);
  // The request's tag: the next request goes out, then the call is served.
  static void on_request(CallState& call, bool ok);

 private:
  AsyncService& service_;
  const int index_;
  const std::string path_;  // gRPC keeps a pointer to it
  std::function<void(std::shared_ptr<CallState>)> serve_;
  CallQueue* queue_ = nullptr;
};

}  // namespace detail

// A matched call, handed to a route's method on the queue thread.
using IncomingCall = std::shared_ptr<detail::CallState>;

// A service of raw methods served from the call queue. Its routes register
// each method by name; the calls run on workers of `ex`.
class AsyncService : public grpc::Service {
 public:
  // Posts the first request of every method.
  void listen(CallQueue& queue);

 protected:
  AsyncService(asio::any_io_executor ex, std::string_view service);
  template <class Route>
  void add_method(std::string_view name, void (Route::*serve)(IncomingCall)) {
    auto* route = static_cast<Route*>(this);
    add(name, [route, serve](IncomingCall call) { (route->*serve)(std::move(call)); });
  }

  asio::any_io_executor ex_;

 private:
  friend class detail::MethodSlot;
  void add(std::string_view name, std::function<void(IncomingCall)> serve);
  void request(int index, detail::CallState& call, grpc::ServerCompletionQueue* cq);

  std::string service_;
  std::vector<std::unique_ptr<detail::MethodSlot>> slots_;
};

// The one completion queue of a server's calls and the thread that runs it.
class CallQueue {
 public:
  // Registers the routes on the builder, with the queue for their calls.
  CallQueue(grpc::ServerBuilder& builder, const std::vector<AsyncService*>& routes);
  ~CallQueue() { close(); }
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Once the server started: posts every method's first request and starts
  // the thread.
  void start();
  // Once Server::Shutdown returned: requests no more, waits until every
  // posted call is gone (Shutdown fails the unmatched ones but does not wait
  // for the matched: they finish on our workers, and a Finish needs the
  // queue), then shuts the queue down, lets the thread drain what is left
  // (gRPC's own tags) and joins. The server may be destroyed after.
  void close();

 private:
  friend class detail::MethodSlot;
  friend class detail::LiveCall;
  std::vector<AsyncService*> routes_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::mutex mu_;
  std::condition_variable calls_gone_;
  bool closed_ = false;
  std::size_t live_ = 0;
  std::thread thread_;
};

// The request side of a streaming call. One read at a time: the next frame is
// asked for only when `next` is called (or, with a take, once the frame before
// was taken), so a handler that is slow to hand messages on holds the client
// back.
template <class Req>
class RequestStream {
 public:
  template <class Reader>
  RequestStream(Reader* reader, std::shared_ptr<detail::CallState> state)
      : start_read_([reader](grpc::ByteBuffer* b) { reader->StartRead(b); }),
        state_(std::move(state)) {}

  // Lets the frames be handed on right where they arrive, on the queue's
  // thread: `take(Req&) -> bool` gets each message that decodes and hands it
  // on without waiting (true), or declines (false). A taken message never
  // comes out of `next`, and the next frame is read at once; any other frame
  // comes out of `next` exactly as without a take, decoded afresh from its
  // bytes (so `take` may move from a message it declines). `take` must never
  // wait, block or call into gRPC. Given before the first `next`.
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
  template <class Writer>
  ResponseWriter(Writer* writer, std::shared_ptr<detail::CallState> state)
      : start_write_([writer](const grpc::ByteBuffer* b) { writer->StartWrite(b); }),
        send_headers_([writer] { writer->StartSendInitialMetadata(); }),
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

// Finishes with the answer when the status is OK.
inline void finish_answer(CallState& state, const grpc::Status& result,
                          const grpc::ByteBuffer& response) {
  state.finish(result, result.ok() ? &response : nullptr);
}

template <class Req, class Resp, class Handler>
asio::awaitable<void> run_unary(std::shared_ptr<CallState> state, Handler handler) {
  grpc::ByteBuffer response;
  auto body = unary_body<Req, Resp>(&state->read_buffer, &response, handler);
  const grpc::Status result = co_await within_call(std::move(body), state);
  finish_answer(*state, result, response);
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
asio::awaitable<void> run_client_stream(std::shared_ptr<CallState> state, Handler handler) {
  RequestStream<Req> requests(state.get(), state);
  grpc::ByteBuffer response;
  auto body = client_stream_body<Req, Resp>(requests, &response, handler);
  const grpc::Status result = co_await within_call(std::move(body), state);
  co_await close_reads(state);
  finish_answer(*state, result, response);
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
asio::awaitable<void> run_server_stream(std::shared_ptr<CallState> state, Handler handler) {
  ResponseWriter<Resp> responses(state.get(), state);
  auto body = server_stream_body<Req, Resp>(&state->read_buffer, responses, handler);
  const grpc::Status result = co_await within_call(std::move(body), state);
  state->finish(result, nullptr);
}

template <class Req, class Resp, class Handler>
asio::awaitable<grpc::Status> bidi_body(RequestStream<Req>& requests,
                                        ResponseWriter<Resp>& responses, Handler& handler) {
  co_return co_await handler(requests, responses);
}

template <class Req, class Resp, class Handler>
asio::awaitable<void> run_bidi(std::shared_ptr<CallState> state, Handler handler) {
  RequestStream<Req> requests(state.get(), state);
  ResponseWriter<Resp> responses(state.get(), state);
  auto body = bidi_body<Req, Resp>(requests, responses, handler);
  const grpc::Status result = co_await within_call(std::move(body), state);
  co_await close_reads(state);
  state->finish(result, nullptr);
}

}  // namespace detail

// handler: (Req) -> awaitable<CallResult<Resp>>
template <class Req, class Resp, class Handler>
void unary_call(IncomingCall call, Handler handler) {
  detail::read_request(*call, [handler = std::move(handler)](detail::CallState* matched) mutable {
    detail::CallState& state = *matched;
    detail::spawn(state.self, detail::run_unary<Req, Resp>(state.self, std::move(handler)));
  });
}

// take: (Req&) -> std::optional<Resp>, the answer of a request served without
// waiting, or nothing to leave it to the handler. Called on the queue thread
// with each request that decodes, unless the call is cancelled; the answer
// finishes the call right there. take must never wait or block; a request it
// declines is decoded afresh for the handler.
template <class Req, class Resp, class Take, class Handler>
void unary_call(IncomingCall call, Take take, Handler handler) {
  auto on_request = [take = std::move(take),
                     handler = std::move(handler)](detail::CallState* matched) mutable {
    detail::CallState& state = *matched;
    if (state.read_buffer.Valid() && !state.cancel_seen) {
      if (CallResult<Req> decoded = decode_request<Req>(state.read_buffer)) {
        if (std::optional<Resp> answer = take(*decoded)) {
          const grpc::ByteBuffer response = encode_response(*answer);
          return state.finish(grpc::Status::OK, &response);
        }
      }
    }
    detail::spawn(state.self, detail::run_unary<Req, Resp>(state.self, std::move(handler)));
  };
  detail::read_request(*call, std::move(on_request));
}

// handler: (RequestStream<Req>&) -> awaitable<CallResult<Resp>>
template <class Req, class Resp, class Handler>
void client_stream_call(IncomingCall call, Handler handler) {
  auto run = detail::run_client_stream<Req, Resp>(call, std::move(handler));
  detail::spawn(call, std::move(run));
}

// handler: (Req, ResponseWriter<Resp>&) -> awaitable<grpc::Status>
template <class Req, class Resp, class Handler>
void server_stream_call(IncomingCall call, Handler handler) {
  detail::read_request(*call, [handler = std::move(handler)](detail::CallState* matched) mutable {
    detail::CallState& state = *matched;
    detail::spawn(state.self, detail::run_server_stream<Req, Resp>(state.self, std::move(handler)));
  });
}

// handler: (RequestStream<Req>&, ResponseWriter<Resp>&) -> awaitable<grpc::Status>
template <class Req, class Resp, class Handler>
void bidi_stream_call(IncomingCall call, Handler handler) {
  auto run = detail::run_bidi<Req, Resp>(call, std::move(handler));
  detail::spawn(call, std::move(run));
}

}  // namespace corvanta::daemon::grpc_bridge
