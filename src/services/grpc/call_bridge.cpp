/*
 * Carries gRPC calls between a completion queue and Asio coroutines. One thread drains the queue;
 * each tag is an Op whose function runs there and posts its result to the call's strand, where the
 * coroutine waits. A matched call first posts the next request for its method and is then served.
 * The call state owns itself through `self` until its count of outstanding tags reaches zero, and
 * closing the queue waits for those states to go.
 */
#include "src/services/grpc/call_bridge.h"

#include <fmt/format.h>

#include "src/services/grpc/texts.h"

namespace corvanta::daemon::grpc_bridge {

// An invalid buffer or a failed dump gives an empty string, just as an empty message does.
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
  // The slice copies the bytes, so the buffer does not depend on the string's lifetime.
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

namespace {

// What the thread that started an operation wrote before it is seen by the
// queue thread that completes it (gRPC orders the two, but not visibly to a
// thread checker): the start's increment of `tags` is released, the
// completion acquires it.
void hold(CallState& call) {
  call.tags.fetch_add(1, std::memory_order_acq_rel);
}

// Whoever finds the count at 1 gives back the last tag. `self` is moved to a local first, so the
// state is destroyed on return, unless a posted handler or a coroutine still shares it.
void release(CallState& call) {
  if (call.tags.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::shared_ptr<CallState> last = std::move(call.self);
}

void on_done(CallState& call, bool) {
  // IsCancelled may be asked only once the done tag has come back, which is now.
  if (call.context.IsCancelled()) {
    call.cancel_seen = true;
    post_cancel(call.self);
  }
  release(call);
}

// A frame for the coroutine, or, for a stream given a take, the fast path.
void on_read(CallState& call, bool ok) {
  ReadTurn& reads = call.reads;
  const bool closed = reads.turn.load(std::memory_order_acquire) & ReadTurn::kClosed;
  // The fast path consumes the frame on the queue thread and reads on without waking the
  // coroutine. A close that lands after the load above is noticed when the next frame arrives. The
  // new read is counted before release() below, so the count cannot touch zero in between.
  if (ok && reads.take && !closed && !call.cancel_seen && reads.take(call.read_buffer)) {
    call.read_buffer.Clear();
    call.StartRead(&call.read_buffer);
  } else {
    reads.turn.fetch_and(~ReadTurn::kOut, std::memory_order_acq_rel);
    post_completion(call.self, &CallState::read_done, ok);
  }
  release(call);
}

void on_request_read(CallState& call, bool ok) {
  // The handler gets no ok flag; a failed read shows only as a cleared buffer.
  if (!ok) call.read_buffer.Clear();
  // Moved out, so that its captures go when this function returns instead of staying with the
  // call.
  auto on_request = std::move(call.on_request);
  on_request(&call);
  release(call);
}

void on_write(CallState& call, bool ok) {
  post_completion(call.self, &CallState::write_done, ok);
  release(call);
}

void on_op(CallState& call, bool) {
  release(call);
}

}  // namespace

// A tag is the address of an Op inside a CallState, so the state must outlive each operation it
// has started; the count in `tags` sees to that.
void complete(void* tag, bool ok) {
  Op& op = *static_cast<Op*>(tag);
  op.call->tags.load(std::memory_order_acquire);
  op.complete(*op.call, ok);
}

CallState::CallState(asio::any_io_executor ex)
    : strand(asio::make_strand(ex)), read_done(strand, 1), write_done(strand, 1) {
  // gRPC is handed the addresses of these members, so a CallState must never move.
  request_op = {&MethodSlot::on_request, this};
  done_op = {&on_done, this};
  read_op = {&on_read, this};
  write_op = {&on_write, this};
  headers_op = {&on_op, this};
  finish_op = {&on_op, this};
}

void CallState::StartRead(grpc::ByteBuffer* buffer) {
  // The flag and the count come before Read, because the queue thread may complete it before Read
  // returns.
  reads.turn.fetch_or(ReadTurn::kOut, std::memory_order_acq_rel);
  hold(*this);
  stream.Read(buffer, &read_op);
}

void CallState::StartWrite(const grpc::ByteBuffer* buffer) {
  hold(*this);
  stream.Write(*buffer, &write_op);
}

void CallState::StartSendInitialMetadata() {
  hold(*this);
  stream.SendInitialMetadata(&headers_op);
}

// Finish's tag was counted when the call was matched.
void CallState::finish(const grpc::Status& status, const grpc::ByteBuffer* response) {
  // Adds nothing to the count; it is here for its release ordering, which hold() gives the other
  // operations.
  tags.fetch_add(0, std::memory_order_acq_rel);
  if (response)
    stream.WriteAndFinish(*response, grpc::WriteOptions(), status, &finish_op);
  else
    stream.Finish(status, &finish_op);
}

void post_cancel(const std::shared_ptr<CallState>& state) {
  // The captured pointer keeps the call alive even if the queue thread gives back the last tag
  // before this runs.
  asio::post(state->strand, [state] { state->cancelled.cancel(); });
}

// Each channel has room for one result and try_send does not wait, so only one read and one write
// may be out at a time, with the earlier result received first.
void post_completion(const std::shared_ptr<CallState>& state, Completion CallState::*which,
                     bool ok) {
  asio::post(state->strand,
             [state, which, ok] { (state.get()->*which).try_send(error_code{}, ok); });
}

void read_request(CallState& call, std::move_only_function<void(CallState*)> on_request) {
  call.on_request = std::move(on_request);
  // From here on read completions go to on_request, not to read_done, so this suits a call that
  // reads a single message.
  call.read_op.complete = &on_request_read;
  call.StartRead(&call.read_buffer);
}

// Spawned from the strand, so that the executor the coroutine keeps is made
// and dropped there and never shared with the queue thread.
void spawn(const std::shared_ptr<CallState>& state, asio::awaitable<void> run) {
  asio::post(state->strand, [strand = state->strand, run = std::move(run)]() mutable {
    asio::co_spawn(strand, std::move(run), asio::detached);
  });
}

asio::awaitable<void> close_reads(std::shared_ptr<CallState> state) {
  // One atomic step closes the reads and tells whether one was out. If so, a completion is still
  // owed to read_done: even a frame already on the fast path starts one more read, which then
  // meets kClosed.
  const std::uint32_t before =
      state->reads.turn.fetch_or(ReadTurn::kClosed, std::memory_order_acq_rel);
  if ((before & ReadTurn::kOut) == 0) co_return;
  // A read is out: its frame coming back says no read follows.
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

// Expects queue.mu_ to be held, as post() does, since it guards live_.
void LiveCall::start(CallQueue& queue) {
  ++queue.live_;
  queue_ = &queue;
}

LiveCall::~LiveCall() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mu_);
  // Notified under the lock, so close() cannot end its wait, and let the queue go, before
  // notify_all is done.
  if (--queue_->live_ == 0) queue_->calls_gone_.notify_all();
}

void MethodSlot::post(CallQueue& queue) {
  queue_ = &queue;
  auto call = std::make_shared<CallState>(runtime::next_worker(service_.ex_));
  call->method = this;
  call->self = call;
  call->tags.store(1, std::memory_order_release);
  call->context.AsyncNotifyWhenDone(&call->done_op);
  // Held over the check, the count and the request: close() either finds this call counted, or the
  // call finds the queue closed and drops `self`, its only lasting owner.
  std::lock_guard lock(queue.mu_);
  if (queue.closed_) {
    call->self.reset();
    return;
  }
  call->live.start(queue);
  service_.request(index_, *call, queue.cq_.get());
}

// An unmatched request gives back its single tag and the state goes. A matched one counts 2, for
// done and Finish; with a read out it is 3.
void MethodSlot::on_request(CallState& call, bool ok) {
  if (!ok) return release(call);
  // The request's tag becomes the done tag's; Finish's is one more.
  call.tags.fetch_add(1, std::memory_order_acq_rel);
  MethodSlot& method = *call.method;
  method.post(*method.queue_);
  method.serve_(call.self);
}

}  // namespace detail

AsyncService::AsyncService(asio::any_io_executor ex, std::string_view service)
    : ex_(std::move(ex)), service_(service) {}

void AsyncService::add(std::string_view name, std::function<void(IncomingCall)> serve) {
  // gRPC numbers methods in the order of AddMethod, so this index must stay equal to the slot's
  // place in slots_.
  const int index = static_cast<int>(slots_.size());
  auto slot = std::make_unique<detail::MethodSlot>(
      *this, index, fmt::format("/{}/{}", service_, name), std::move(serve));
  // Each method is registered as a raw bidirectional stream, so unary and streaming calls share
  // one path.
  AddMethod(new grpc::internal::RpcServiceMethod(
      slot->path().c_str(), grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
  MarkMethodRaw(index);
  slots_.push_back(std::move(slot));
}

void AsyncService::request(int index, detail::CallState& call, grpc::ServerCompletionQueue* cq) {
  RequestAsyncBidiStreaming(index, &call.context, &call.stream, cq, cq, &call.request_op);
}

void AsyncService::listen(CallQueue& queue) {
  for (auto& slot : slots_) slot->post(queue);
}

CallQueue::CallQueue(grpc::ServerBuilder& builder, const std::vector<AsyncService*>& routes)
    : routes_(routes) {
  // Services and queue must join the builder before the server is built; start() comes after that.
  for (AsyncService* route : routes_) builder.RegisterService(route);
  cq_ = builder.AddCompletionQueue();
}

void CallQueue::start() {
  for (AsyncService* route : routes_) route->listen(*this);
  thread_ = std::thread([cq = cq_.get()] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) detail::complete(tag, ok);
  });
}

void CallQueue::close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Requests posted but not yet matched count as live too, so the server must be shut down first
    // for them to come back.
    calls_gone_.wait(lock, [this] { return live_ == 0; });
  }
  // gRPC allows no new operation on a queue after Shutdown, hence the wait for the calls above.
  cq_->Shutdown();
  if (thread_.joinable()) {
    thread_.join();
    return;
  }
  // Never started: nothing of ours is on it, but it is drained all the same.
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) {
  }
}

}  // namespace corvanta::daemon::grpc_bridge
