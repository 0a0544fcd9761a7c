#include "sdk_mqtt/event_loop.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/memory.h"
#include "sdk_mqtt/event_loop_session.h"

namespace corvanta::sdk_mqtt {

namespace {

using detail::io_text;
using detail::library_text;
using detail::Session;
using detail::throw_if_cancelled;

constexpr std::string_view kTarget = "corvanta_sdk_mqtt::client";

// A wake-up that reads or writes may find more work; the rest waits for the
// next turn so that requests and events interleave.
constexpr int kReadsPerWake = 64;

// Turns that find their work already there (bytes to read, a due timer, ...)
// do it without building a wait; every this many such turns in a row the loop
// still goes through the event loop once, so that the other tasks of its
// worker (receivers making room, a cancellation of this loop) get their turn.
constexpr int kTurnsWithoutWait = 8;

// While our own publications wait for their acknowledgements, which only
// reading brings in, the loop reads on past a full broadcast into a backlog
// of this size. The broker queues those acknowledgements behind the cloud's
// messages to us, and a receiver whose work waits on our publications (a
// tunnel whose local end echoes) would otherwise wait for itself.
constexpr std::size_t kHeldEventsBound = 16384;
constexpr std::size_t kHeldBytesBound = 32 << 20;
// A backlog this large, once drained, leaves its pages free in the heap:
// they go back to the system (a tunnel's copy must not keep what it held).
constexpr std::size_t kTrimAfterBacklog = 4 << 20;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// What a refusal of a publish handed to the library needs of it: a QoS 1/2
// one until its acknowledgement, the largest QoS 0 one of the connection.
// The request is done with, so its topic moves.
void remember_publish(Session& s, int mid, PublishRequest&& p) {
  const std::size_t packet = detail::publish_packet_bytes(p);
  if (p.qos != QoS::AtMostOnce) {
    if (mid != 0) s.inflight[mid] = {p.qos, std::move(p.topic), p.payload.size(), packet};
    return;
  }
  auto& largest = s.largest_at_most_once;
  if (!largest || largest->packet_bytes < packet)
    largest = detail::Outgoing{p.qos, std::move(p.topic), p.payload.size(), packet};
}

}  // namespace

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::create(
    ConnectOptions options, runtime::mpsc::Receiver<Request> requests,
    runtime::broadcast::Gauge<SharedCloudMessage> room) {
  auto session = detail::new_session(options);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::unique_ptr<EventLoop>(
      new EventLoop(std::move(options), std::move(requests), std::move(room), std::move(*session)));
}

EventLoop::EventLoop(ConnectOptions options, runtime::mpsc::Receiver<Request> requests,
                     runtime::broadcast::Gauge<SharedCloudMessage> room,
                     std::shared_ptr<Session> session)
    : options_(std::move(options)),
      requests_(std::move(requests)),
      room_(std::move(room)),
      session_(std::move(session)),
      inflight_cap_(options_.inflight_limit),
      keep_alive_secs_(options_.keep_alive_secs) {}

EventLoop::~EventLoop() {
  // The socket belongs to the library: let go of it before the handle is
  // destroyed (which closes it without a DISCONNECT).
  timer_.reset();
  detach();
}

void EventLoop::close_requests() {
  requests_.close();
}

void EventLoop::attach(int fd) {
  detach();
  fd_ = fd;
  // Asio watches a duplicate of the library's socket: when the library closes
  // its descriptor by itself, the duplicate keeps the registration apart from
  // whatever reuses the number, and closing it never touches the library's.
  // Out of descriptors: watch the library's own one (released, never closed).
  const int watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  watching_duplicate_ = watched >= 0;
  socket_.emplace(timer_->get_executor(), watching_duplicate_ ? watched : fd);
}

void EventLoop::detach() {
  if (socket_) {
    if (watching_duplicate_) {
      boost::system::error_code ignored;
      socket_->close(ignored);
    } else {
      (void)socket_->release();
    }
    socket_.reset();
  }
  fd_ = -1;
  tcp_connected_ = false;
}

bool EventLoop::handshaking() const {
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(session_->m));
  return ssl && !SSL_is_init_finished(ssl);
}

bool EventLoop::can_take_request() const {
  return state_ == State::Connected && !requests_closed_ &&
         session_->inflight.size() < inflight_cap_ && !mosquitto_want_write(session_->m);
}

std::chrono::steady_clock::duration EventLoop::misc_period() const {
  // The library sends a ping once nothing went out for a keep-alive
  // interval, checked on each turn of this timer; a quarter of the interval
  // keeps the ping well inside the broker's 1.5 times.
  const auto period = std::chrono::milliseconds(keep_alive_secs_ * 250);
  return std::clamp<std::chrono::steady_clock::duration>(period, std::chrono::seconds(1),
                                                         std::chrono::seconds(15));
}

void EventLoop::fail(ConnectionError e) {
  detach();
  state_ = State::Idle;
  if (!pending_error_) pending_error_ = std::move(e);
}

std::chrono::steady_clock::duration EventLoop::stall_bound() const {
  return std::min<std::chrono::steady_clock::duration>(
      options_.stalled_receiver_bound, std::chrono::milliseconds(keep_alive_secs_ * 500));
}

bool EventLoop::held_back(std::size_t queued) {
  const std::size_t room = room_.room();
  if (room > queued) {
    held_since_.reset();
    overrun_ = false;
    return false;
  }
  // Only a receiver that takes nothing at all stalls the link.
  if (room > 0) held_since_.reset();
  if (overrun_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!held_since_) held_since_ = now;
  if (now - *held_since_ < stall_bound()) return true;
  // Holding on would stall the link for every other receiver.
  base::log::warn(kTarget,
                  "A receiver of cloud messages took none for {:.1f}s: it loses the oldest",
                  std::chrono::duration<double>(stall_bound()).count());
  held_since_.reset();
  overrun_ = true;
  return false;
}

bool EventLoop::front_ready() {
  return !is_broadcast(session_->events.front()) || !held_back(0);
}

bool EventLoop::may_read() {
  // The handshake reads what it must; it brings one CONNACK at most.
  if (state_ != State::Connected) return true;
  const auto& events = session_->events;
  if (!held_back(events.size())) return true;
  return session_->inflight.size() >= inflight_cap_ && events.size() < kHeldEventsBound &&
         session_->event_bytes < kHeldBytesBound;
}

asio::awaitable<void> EventLoop::wait_while_held() {
  using namespace asio::experimental::awaitable_operators;
  timer_->expires_at(held_since_ ? *held_since_ + stall_bound() : std::chrono::steady_clock::now());
  auto room = room_.wait_for_room();
  auto tick = timer_->async_wait(kAsTuple);
  co_await (std::move(room) || std::move(tick));
}

asio::awaitable<std::expected<Event, ConnectionError>> EventLoop::poll() {
  if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
  for (;;) {
    if (!session_->events.empty()) {
      if (front_ready()) {
        Event e = std::move(session_->events.front());
        session_->events.pop_front();
        if (const auto* p = std::get_if<IncomingPacket>(&e))
          session_->event_bytes -= p->payload.size();
        if (session_->events.empty()) {
          if (session_->event_bytes_peak >= kTrimAfterBacklog) base::memory::release_free_pages();
          session_->event_bytes_peak = 0;
        }
        co_return e;
      }
      // Nothing to drive without a connection: only the room is waited for.
      if (state_ == State::Idle) {
        co_await wait_while_held();
        continue;
      }
    } else if (pending_error_) {
      ConnectionError e = std::move(*pending_error_);
      pending_error_.reset();
      co_return std::unexpected(std::move(e));
    }
    if (state_ == State::Idle && next_family_) {
      co_await connect_next_family();
      continue;
    }
    if (state_ == State::Idle) {
      co_await connect();
      continue;
    }
    take_requests();
    if (!session_->events.empty() ? front_ready() : pending_error_.has_value()) continue;
    co_await drive();
  }
}

asio::awaitable<std::tuple<error_code>> EventLoop::room_to_read() {
  co_await room_.wait_for_room();
  co_return std::tuple<error_code>{};
}

asio::awaitable<EventLoop::Wake> EventLoop::wait(bool want_read, bool want_write, bool want_request,
                                                 std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  using asio::posix::descriptor_base;
  timer_->expires_at(deadline);
  // While reading is held back, room in the broadcast is what wakes a read.
  auto read = [this, want_read] {
    return want_read ? socket_->async_wait(descriptor_base::wait_read, kAsTuple) : room_to_read();
  };
  auto write = [this] { return socket_->async_wait(descriptor_base::wait_write, kAsTuple); };
  auto tick = [this] { return timer_->async_wait(kAsTuple); };
  if (want_write && want_request) {
    auto r = co_await (read() || write() || tick() || requests_.ready());
    if (r.index() == 3 && !std::get<3>(r)) requests_closed_ = true;
    co_return static_cast<Wake>(r.index());
  }
  if (want_write) {
    auto r = co_await (read() || write() || tick());
    co_return static_cast<Wake>(r.index());
  }
  if (want_request) {
    auto r = co_await (read() || tick() || requests_.ready());
    if (r.index() == 2 && !std::get<2>(r)) requests_closed_ = true;
    co_return r.index() == 0 ? Wake::Read : r.index() == 1 ? Wake::Timer : Wake::Request;
  }
  auto r = co_await (read() || tick());
  co_return r.index() == 0 ? Wake::Read : Wake::Timer;
}

bool EventLoop::wants_write() const {
  // Writable means the TCP connect finished (or failed).
  if (!tcp_connected_ && state_ == State::Connecting) return true;
  // During the handshake the library's own flag can stay set from an early
  // WANT_WRITE: ask OpenSSL.
  if (handshaking()) return SSL_want_write(static_cast<SSL*>(mosquitto_ssl_get(session_->m)));
  return mosquitto_want_write(session_->m);
}

std::chrono::steady_clock::time_point EventLoop::wake_deadline() const {
  auto deadline = connect_deadline_;
  if (state_ == State::Connected)
    deadline = next_misc_;
  else if (!tcp_connected_)
    deadline = attempt_deadline_;
  // The hold is looked at again when it would be given up; a hold left from a
  // connection that is gone holds nothing back.
  if (held_since_ && state_ == State::Connected)
    deadline = std::min(deadline, *held_since_ + stall_bound());
  return deadline;
}

std::optional<EventLoop::Wake> EventLoop::ready_now(
    bool want_read, bool want_write, bool want_request,
    std::chrono::steady_clock::time_point deadline) {
  // The timer first: a link that always has bytes to read must still ping.
  if (std::chrono::steady_clock::now() >= deadline) return Wake::Timer;
  if (want_request && requests_.size() > 0) return Wake::Request;
  // Decrypted bytes inside OpenSSL are invisible to every readiness check.
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(session_->m));
  if (want_read && ssl && SSL_pending(ssl) > 0) return Wake::Read;
  if (!want_read && !want_write) return std::nullopt;
  pollfd p{};
  p.fd = fd_;
  p.events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  if (::poll(&p, 1, 0) <= 0) return std::nullopt;
  // An error or a hang-up is for whichever side is wanted to find.
  const bool readable = want_read && (p.revents & (POLLIN | POLLERR | POLLHUP));
  const bool writable = want_write && (p.revents & (POLLOUT | POLLERR | POLLHUP));
  if (readable && writable) {
    // Neither side starves the other: a write may wait for a read (TLS), and
    // a stream of reads must not hold back what the library has to send.
    write_first_ = !write_first_;
    return write_first_ ? Wake::Write : Wake::Read;
  }
  if (readable) return Wake::Read;
  if (writable) return Wake::Write;
  return std::nullopt;
}

asio::awaitable<void> EventLoop::drive() {
  const bool want_read = may_read();
  const bool want_write = wants_write();
  const bool want_request = can_take_request();
  const auto deadline = wake_deadline();
  if (const auto ready = ready_now(want_read, want_write, want_request, deadline)) {
    if (++turns_without_wait_ < kTurnsWithoutWait) {
      act(*ready);
      co_return;
    }
    // The next turn looks again: meanwhile the state may have moved.
    turns_without_wait_ = 0;
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_await throw_if_cancelled();
    co_return;
  }
  turns_without_wait_ = 0;
  const Wake wake = co_await wait(want_read, want_write, want_request, deadline);
  // A cancelled wait ends like a wake-up: acting on it would report a
  // connection error that never happened.
  co_await throw_if_cancelled();
  act(wake);
}

void EventLoop::act(Wake wake) {
  switch (wake) {
    case Wake::Read:
      on_readable();
      break;
    case Wake::Write:
      on_writable();
      break;
    case Wake::Timer:
      on_timer();
      break;
    case Wake::Request:
      break;  // taken by the next turn of poll
  }
}

bool EventLoop::check_peer() {
  if (tcp_connected_) return true;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    tcp_connected_ = true;
    return true;
  }
  // A refused or reset connect: under TLS the library would report "still
  // connecting" for ever.
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
  if (!try_next_family()) fail(connection_error::Io{io_text(so_error ? so_error : ECONNREFUSED)});
  return false;
}

void EventLoop::on_readable() {
  if (state_ == State::Connecting && !check_peer()) return;
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(session_->m));
  // What is left (in the kernel or inside OpenSSL) the next turn finds
  // before it waits.
  for (int i = 0; i < kReadsPerWake; ++i) {
    if (!may_read()) return;
    errno = 0;
    const int rc = mosquitto_loop_read(session_->m, 1);
    if (after_call(rc, errno)) return;
    if (state_ == State::Connecting) {
      // The handshake advances only here; a reset peer shows as a socket
      // that is no longer connected.
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 && errno == ENOTCONN) {
        fail(connection_error::Io{io_text(ECONNRESET)});
        return;
      }
    }
    // Decrypted bytes inside OpenSSL are invisible to epoll; bytes still in
    // the kernel would wake us again, but reading them now saves a turn.
    ssl = static_cast<SSL*>(mosquitto_ssl_get(session_->m));
    if (ssl && SSL_pending(ssl) > 0) continue;
    int queued = 0;
    if (ioctl(fd_, FIONREAD, &queued) != 0 || queued <= 0) return;
  }
}

void EventLoop::on_writable() {
  if (state_ == State::Connecting && !check_peer()) return;
  if (handshaking()) {
    // The TLS handshake advances only inside loop_read.
    errno = 0;
    const int rc = mosquitto_loop_read(session_->m, 1);
    after_call(rc, errno);
    return;
  }
  errno = 0;
  const int rc = mosquitto_loop_write(session_->m, 1);
  after_call(rc, errno);
}

void EventLoop::on_timer() {
  const auto now = std::chrono::steady_clock::now();
  if (state_ == State::Connecting) {
    if (!tcp_connected_ && now >= attempt_deadline_ && try_next_family()) return;
    if (now >= connect_deadline_) fail(connection_error::Timeout{});
    return;
  }
  next_misc_ = now + misc_period();
  errno = 0;
  const int rc = mosquitto_loop_misc(session_->m);
  after_call(rc, errno);
}

bool EventLoop::after_call(int rc, int err) {
  if (state_ == State::Connecting && session_->connack) {
    state_ = State::Connected;
    // A clean start holds for the first accepted connection only: on a later
    // one it would make the broker drop the session this client holds half
    // of, and with it a QoS 2 message whose release it had not read before an
    // outage. Every later connection of the handle resumes it.
    if (options_.clean_start) {
      options_.clean_start = false;
      mosquitto_clean_start_set(session_->m, false);
    }
    // The broker kept no subscriptions of ours.
    if (!session_->session_present) subscribed_.clear();
    inflight_cap_ = options_.inflight_limit;
    // The broker may impose its own keep-alive, which the library then keeps.
    keep_alive_secs_ = session_->server_keep_alive.value_or(options_.keep_alive_secs);
    if (session_->broker_receive_maximum)
      inflight_cap_ = std::min(inflight_cap_, *session_->broker_receive_maximum);
    maximum_qos_ =
        static_cast<QoS>(std::min<std::uint8_t>(session_->broker_maximum_qos.value_or(2), 2));
    qos_lowered_ = false;
    next_misc_ = std::chrono::steady_clock::now() + misc_period();
  }
  // The library closes (and may reopen under the same number) its socket by
  // itself, sometimes without telling: compare after every call.
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(session_->m) == fd_ && !session_->refused)
    return false;
  connection_lost(rc, err);
  return true;
}

void EventLoop::connection_lost(int rc, int err) {
  if (session_->refused) {
    fail(connection_error::Refused{*session_->refused});
  } else if (rc == MOSQ_ERR_SUCCESS && session_->disconnect_rc) {
    const auto reason = static_cast<std::uint8_t>(*session_->disconnect_rc);
    IncomingPacket p;
    p.kind = PacketKind::Disconnect;
    p.reason_code = reason;
    session_->events.emplace_back(std::move(p));
    if (reason == MQTT_RC_PACKET_TOO_LARGE) drop_too_large();
    fail(connection_error::Disconnected{reason});
  } else {
    switch (rc) {
      case MOSQ_ERR_SUCCESS:
      case MOSQ_ERR_CONN_LOST:
      case MOSQ_ERR_NO_CONN:
        fail(connection_error::Closed{});
        break;
      case MOSQ_ERR_KEEPALIVE:
        fail(connection_error::KeepAlive{});
        break;
      case MOSQ_ERR_ERRNO:
        fail(connection_error::Io{io_text(err ? err : EIO)});
        break;
      case MOSQ_ERR_TLS: {
        std::string text = session_->take_tls_error();
        fail(connection_error::Tls{text.empty() ? library_text(rc) : text});
        break;
      }
      case MOSQ_ERR_PROTOCOL:
      case MOSQ_ERR_MALFORMED_PACKET:
      case MOSQ_ERR_MALFORMED_UTF8:
      case MOSQ_ERR_DUPLICATE_PROPERTY:
      case MOSQ_ERR_OVERSIZE_PACKET:
        fail(connection_error::Protocol{library_text(rc)});
        break;
      default:
        fail(connection_error::Library{library_text(rc)});
    }
  }
}

void EventLoop::drop_too_large() {
  // The broker refused the first packet over its limit and read nothing after
  // it; what it took before was within the limit. So the largest publish it
  // may have been sent is over the limit too, and would be refused for ever
  // (the library re-sends what is in flight when the session resumes): it is
  // dropped. A message the broker has PUBREC'd is not a candidate: only its
  // PUBREL goes out again, and the library must keep it. A QoS 0 one is gone
  // already.
  std::vector<std::pair<int, const detail::Outgoing*>> inflight;
  for (const auto& [id, o] : session_->inflight) inflight.emplace_back(id, &o);
  std::ranges::sort(inflight, [](const auto& a, const auto& b) {
    return a.second->packet_bytes != b.second->packet_bytes
               ? a.second->packet_bytes > b.second->packet_bytes
               : a.first < b.first;
  });
  const auto& q0 = session_->largest_at_most_once;
  const detail::Outgoing* dropped = nullptr;
  int mid = 0;
  for (const auto& [id, o] : inflight) {
    if (q0 && q0->packet_bytes > o->packet_bytes) break;
    // Fails for a message whose PUBLISH the broker has acknowledged.
    if (mosquitto_publish_discard(session_->m, id) == MOSQ_ERR_SUCCESS) {
      dropped = o;
      mid = id;
      break;
    }
  }
  if (!dropped && q0) dropped = &*q0;
  if (!dropped) {
    base::log::error(kTarget, "{}",
                     connection_error::reason_code_text(
                         "The broker refused a packet as too large, and no publication it may "
                         "have been sent can be dropped: ",
                         MQTT_RC_PACKET_TOO_LARGE));
    return;
  }
  base::log::error(
      kTarget, "{}",
      connection_error::reason_code_text(
          fmt::format("Dropped MQTT publish to \"{}\" ({} bytes, a packet of {} bytes): refused "
                      "by the broker: ",
                      dropped->topic, dropped->payload_bytes, dropped->packet_bytes),
          MQTT_RC_PACKET_TOO_LARGE));
  if (mid != 0)
    session_->inflight.erase(mid);
  else
    session_->largest_at_most_once.reset();
}

void EventLoop::take_requests() {
  while (can_take_request()) {
    std::optional<Request> r = requests_.try_recv();
    if (!r) return;
    submit(std::move(*r));
    if (state_ != State::Connected) return;
  }
}

void EventLoop::submit(Request request) {
  mosquitto* m = session_->m;
  int mid = 0;
  int rc;
  int err;
  std::string what;
  std::optional<QoS> qos;
  if (auto* p = std::get_if<PublishRequest>(&request)) {
    // Every publication, waited for or not, passes here: above the broker's
    // Maximum QoS it goes at that maximum rather than being refused.
    if (p->qos > maximum_qos_) {
      if (!qos_lowered_)
        base::log::warn(kTarget,
                        "The broker takes QoS {} at most: publications asking for more are sent "
                        "at QoS {} on this connection",
                        static_cast<int>(maximum_qos_), static_cast<int>(maximum_qos_));
      qos_lowered_ = true;
      p->qos = maximum_qos_;
    }
    mosquitto_property* props = nullptr;
    if (p->content_type)
      mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, p->content_type->c_str());
    for (const auto& [k, v] : p->user_properties)
      mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, k.c_str(), v.c_str());
    errno = 0;
    rc = mosquitto_publish_v5(m, &mid, p->topic.c_str(), static_cast<int>(p->payload.size()),
                              p->payload.data(), static_cast<int>(p->qos), p->retain, props);
    err = errno;
    mosquitto_property_free_all(&props);
    what = "Publish";
    qos = p->qos;
  } else {
    auto& s = std::get<SubscribeRequest>(request);
    if (subscribed_.contains(s)) {
      // Queued for a connection that is gone, and made again since.
      base::log::debug(kTarget, "Subscription already made: {}", debug(request));
      return;
    }
    errno = 0;
    rc = mosquitto_subscribe_v5(m, &mid, s.filter.c_str(), static_cast<int>(s.qos), 0, nullptr);
    err = errno;
    what = "Subscribe";
  }
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
    // Queued by the library; the failed write shows on the next read.
    case MOSQ_ERR_ERRNO:
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_TLS:
      // Its topic or filter names it when the broker refuses it.
      if (auto* p = std::get_if<PublishRequest>(&request))
        remember_publish(*session_, mid, std::move(*p));
      else if (mid != 0)
        session_->subscribing[mid] = std::get<SubscribeRequest>(request).filter;
      if (rc == MOSQ_ERR_SUCCESS && !qos) subscribed_.insert(std::get<SubscribeRequest>(request));
      if (rc == MOSQ_ERR_SUCCESS) {
        session_->events.emplace_back(
            OutgoingNotice{std::move(what), static_cast<std::uint16_t>(mid)});
      }
      break;
    case MOSQ_ERR_NO_CONN:
      after_call(rc, err);
      break;
    default:
      // Refused by the library itself (size, UTF-8, QoS or retain the
      // broker does not support): this one request is lost.
      base::log::error(kTarget, "Dropped MQTT request {}: {}", debug(request), library_text(rc));
  }
  if (rc == MOSQ_ERR_SUCCESS) after_call(rc, err);
}

}  // namespace corvanta::sdk_mqtt
