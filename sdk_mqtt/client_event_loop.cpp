#include "sdk_mqtt/client_event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/io_error.h"
#include "base/log.h"
#include "runtime/blocking_pool.h"

namespace corvanta::sdk_mqtt {

namespace {

// Ends the calling coroutine when its operation was cancelled meanwhile.
asio::awaitable<void> throw_if_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

constexpr std::string_view kLibraryTarget = "mosquitto";
constexpr std::string_view kTarget = "corvanta_sdk_mqtt::client";

// A wake-up that reads or writes may find more work; the rest waits for the
// next turn so that requests and events interleave.
constexpr int kReadsPerWake = 64;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string io_text(int err) {
  return base::IoError::from_errno(err).display();
}

}  // namespace

std::string debug(const Request& request) {
  if (const auto* p = std::get_if<PublishRequest>(&request)) {
    base::DebugStruct s("Publish");
    s.field("topic", base::debug_quote(p->topic))
        .field("qos", debug(p->qos))
        .field("retain", p->retain ? "true" : "false")
        .field("payload", fmt::format("{} bytes", p->payload.size()));
    if (p->content_type) s.field("content_type", base::debug_quote(*p->content_type));
    std::vector<std::string> props;
    for (const auto& [k, v] : p->user_properties)
      props.push_back(base::debug_tuple("", {base::debug_quote(k), base::debug_quote(v)}));
    s.field("user_properties", base::debug_list(props));
    return base::debug_tuple("Publish", {s.finish()});
  }
  const auto& sub = std::get<SubscribeRequest>(request);
  base::DebugStruct s("Subscribe");
  s.field("filter", base::debug_quote(sub.filter)).field("qos", debug(sub.qos));
  return base::debug_tuple("Subscribe", {s.finish()});
}

bool ConnectionError::is_final_refusal() const {
  if (kind != Kind::Refused) return false;
  switch (reason_code) {
    case 0x82:  // Protocol Error
    case 0x84:  // Unsupported Protocol Version
    case 0x85:  // Client Identifier not valid
    case 0x86:  // Bad User Name or Password
    case 0x87:  // Not authorized
    case 0x8A:  // Banned
    case 0x8C:  // Bad authentication method
    case 0x9C:  // Use another server
    case 0x9D:  // Server moved
      return true;
    default:
      return false;
  }
}

std::string ConnectionError::display() const {
  switch (kind) {
    case Kind::Refused:
      return fmt::format("Connection refused by the broker: {} (reason code 0x{:02X})",
                         mosquitto_reason_string(reason_code), reason_code);
    case Kind::Timeout:
      return "Timed out while connecting to the broker";
    case Kind::Resolve:
      return fmt::format("Failed to resolve the broker host: {}", detail);
    case Kind::Io:
      return fmt::format("I/O error: {}", detail);
    case Kind::Tls:
      return fmt::format("TLS error: {}", detail);
    case Kind::KeepAlive:
      return "The broker did not answer within the keep-alive interval";
    case Kind::Disconnected:
      return fmt::format("Disconnected by the broker: {} (reason code 0x{:02X})",
                         mosquitto_reason_string(reason_code), reason_code);
    case Kind::Closed:
      return "Connection closed by the broker";
    case Kind::Protocol:
      return fmt::format("MQTT protocol error: {}", detail);
    case Kind::Library:
      return detail;
  }
  return detail;
}

std::string debug(const ConnectionError& e) {
  using K = ConnectionError::Kind;
  switch (e.kind) {
    case K::Refused:
      return fmt::format("ConnectionRefused({})", e.reason_code);
    case K::Timeout:
      return "Timeout";
    case K::Resolve:
      return base::debug_tuple("Resolve", {base::debug_quote(e.detail)});
    case K::Io:
      return base::debug_tuple("Io", {base::debug_quote(e.detail)});
    case K::Tls:
      return base::debug_tuple("Tls", {base::debug_quote(e.detail)});
    case K::KeepAlive:
      return "KeepAliveTimeout";
    case K::Disconnected:
      return fmt::format("Disconnected({})", e.reason_code);
    case K::Closed:
      return "ConnectionClosed";
    case K::Protocol:
      return base::debug_tuple("Protocol", {base::debug_quote(e.detail)});
    case K::Library:
      return base::debug_tuple("Library", {base::debug_quote(e.detail)});
  }
  return "Library";
}

namespace detail {

// What the library's callbacks touch. Shared with a connect call that may
// still run on the blocking pool after the loop gave up waiting for it, so
// the handle outlives the loop until that call returns.
struct Session {
  mosquitto* m = nullptr;
  std::string password;  // to keep it out of the library's log records

  // Filled by the callbacks, which run inside library calls made by the
  // loop (never concurrently with it).
  std::deque<Event> events;
  std::optional<std::uint8_t> refused;
  bool connack = false;
  std::optional<std::uint16_t> broker_receive_maximum;
  std::optional<std::uint16_t> server_keep_alive;
  std::optional<int> disconnect_rc;
  std::unordered_map<int, QoS> inflight;  // message id -> QoS, until PUBACK / PUBCOMP

  // The log callback may also run on the blocking pool.
  std::mutex log_mu;
  std::string tls_error;

  ~Session() {
    if (m) mosquitto_destroy(m);
  }

  void reset_connection() {
    refused.reset();
    connack = false;
    broker_receive_maximum.reset();
    server_keep_alive.reset();
    disconnect_rc.reset();
    std::lock_guard lock(log_mu);
    tls_error.clear();
  }

  std::string take_tls_error() {
    std::lock_guard lock(log_mu);
    return std::exchange(tls_error, {});
  }
};

}  // namespace detail

namespace {

using detail::Session;

Session& session_of(void* obj) {
  return *static_cast<Session*>(obj);
}

std::optional<UserProperties> user_properties_of(const mosquitto_property* props) {
  if (!props) return std::nullopt;
  UserProperties out;
  for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
    if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
    char* name = nullptr;
    char* value = nullptr;
    if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false)) {
      out.emplace_back(name ? name : "", value ? value : "");
    }
    free(name);
    free(value);
  }
  return out;
}

void on_connect(mosquitto*, void* obj, int rc, int flags, const mosquitto_property* props) {
  Session& s = session_of(obj);
  if (rc != 0) {
    // A refusal is the error that ends this connection, not an event.
    s.refused = static_cast<std::uint8_t>(rc);
    return;
  }
  s.connack = true;
  std::uint16_t receive_maximum = 0;
  if (mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receive_maximum, false))
    s.broker_receive_maximum = receive_maximum;
  std::uint16_t keep_alive = 0;
  if (mosquitto_property_read_int16(props, MQTT_PROP_SERVER_KEEP_ALIVE, &keep_alive, false))
    s.server_keep_alive = keep_alive;
  s.events.emplace_back(IncomingPacket::connack(0, (flags & 0x01) != 0));
}

void on_message(mosquitto*, void* obj, const mosquitto_message* msg,
                const mosquitto_property* props) {
  Session& s = session_of(obj);
  IncomingPacket p = IncomingPacket::publish(msg->topic ? std::string(msg->topic) : std::string(),
                                             std::string(static_cast<const char*>(msg->payload),
                                                         static_cast<std::size_t>(msg->payloadlen)),
                                             user_properties_of(props));
  p.qos = static_cast<std::uint8_t>(msg->qos);
  p.retain = msg->retain;
  p.packet_id = static_cast<std::uint16_t>(msg->mid);
  s.events.emplace_back(std::move(p));
}

void on_publish(mosquitto*, void* obj, int mid, int reason_code, const mosquitto_property*) {
  Session& s = session_of(obj);
  auto it = s.inflight.find(mid);
  // QoS 0 publishes were announced when they were handed over.
  if (it == s.inflight.end()) return;
  IncomingPacket p;
  p.kind = it->second == QoS::AtLeastOnce ? PacketKind::PubAck : PacketKind::PubComp;
  p.packet_id = static_cast<std::uint16_t>(mid);
  p.reason_code = static_cast<std::uint8_t>(reason_code);
  s.inflight.erase(it);
  s.events.emplace_back(std::move(p));
}

void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted,
                  const mosquitto_property*) {
  IncomingPacket p;
  p.kind = PacketKind::SubAck;
  p.packet_id = static_cast<std::uint16_t>(mid);
  for (int i = 0; i < count; ++i) p.reason_codes.push_back(static_cast<std::uint8_t>(granted[i]));
  session_of(obj).events.emplace_back(std::move(p));
}

void on_unsubscribe(mosquitto*, void* obj, int mid, const mosquitto_property*) {
  IncomingPacket p;
  p.kind = PacketKind::UnsubAck;
  p.packet_id = static_cast<std::uint16_t>(mid);
  session_of(obj).events.emplace_back(std::move(p));
}

void on_disconnect(mosquitto*, void* obj, int rc, const mosquitto_property*) {
  session_of(obj).disconnect_rc = rc;
}

void on_log(mosquitto*, void* obj, int level, const char* text) {
  Session& s = session_of(obj);
  std::string message = text ? text : "";
  // The library never prints the password, but a token in a log line would
  // be a leak at any level: make sure.
  if (!s.password.empty()) {
    for (std::size_t at; (at = message.find(s.password)) != std::string::npos;)
      message.replace(at, s.password.size(), "[redacted]");
  }
  constexpr std::string_view kOpenSsl = "OpenSSL Error[";
  if (message.starts_with(kOpenSsl)) {
    std::lock_guard lock(s.log_mu);
    if (s.tls_error.empty()) {
      const auto colon = message.find("]: ");
      s.tls_error = colon == std::string::npos ? message : message.substr(colon + 3);
    }
  }
  using base::log::Level;
  Level l = Level::Debug;
  if (level & MOSQ_LOG_ERR)
    l = Level::Error;
  else if (level & MOSQ_LOG_WARNING)
    l = Level::Warn;
  else if (level & (MOSQ_LOG_NOTICE | MOSQ_LOG_INFO))
    l = Level::Info;
  else if (level & MOSQ_LOG_WEBSOCKETS)
    l = Level::Trace;
  if (base::log::enabled(l)) base::log::emit(l, nullptr, kLibraryTarget, message);
}

std::string library_text(int rc) {
  return mosquitto_strerror(rc);
}

}  // namespace

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::create(
    ConnectOptions options, runtime::mpsc::Receiver<Request> requests) {
  init_library();
  auto session = std::make_shared<Session>();
  session->password = options.password;
  session->m = mosquitto_new(options.client_id.c_str(), options.clean_start, session.get());
  if (!session->m) return std::unexpected(io_text(errno));
  mosquitto* m = session->m;

  auto check = [](int rc, std::string_view what) -> std::expected<void, std::string> {
    if (rc != MOSQ_ERR_SUCCESS)
      return std::unexpected(fmt::format("{}: {}", what, library_text(rc)));
    return {};
  };
  std::expected<void, std::string> r;
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
                  "protocol version")))
    return std::unexpected(r.error());
  // The system trust store (OpenSSL's default paths, which honour
  // SSL_CERT_FILE) and host-name verification; there is no way to turn
  // verification off. Without SSL_CTX_WITH_DEFAULTS = 0 the library refuses
  // the second connect on the same handle (it then reuses its SSL_CTX).
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "TLS trust store")))
    return std::unexpected(r.error());
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0), "TLS context")))
    return std::unexpected(r.error());
  if (!(r = check(mosquitto_tls_insecure_set(m, false), "TLS verification")))
    return std::unexpected(r.error());
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY")))
    return std::unexpected(r.error());
  // The library enforces its Receive Maximum (20 by default) and drops the
  // connection when the broker overshoots it; 65535 is the protocol's
  // "no limit".
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, 65535), "receive maximum")))
    return std::unexpected(r.error());
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, options.inflight_limit),
                  "send maximum")))
    return std::unexpected(r.error());
  if (!(r = check(mosquitto_username_pw_set(m, options.username.c_str(), options.password.c_str()),
                  "credentials")))
    return std::unexpected(r.error());
  if (options.last_will) {
    const LastWill& w = *options.last_will;
    if (!(r = check(
              mosquitto_will_set_v5(m, w.topic.c_str(), static_cast<int>(w.payload.size()),
                                    w.payload.data(), static_cast<int>(w.qos), w.retain, nullptr),
              "last will")))
      return std::unexpected(r.error());
  }

  mosquitto_log_callback_set(m, on_log);
  mosquitto_connect_v5_callback_set(m, on_connect);
  mosquitto_message_v5_callback_set(m, on_message);
  mosquitto_publish_v5_callback_set(m, on_publish);
  mosquitto_subscribe_v5_callback_set(m, on_subscribe);
  mosquitto_unsubscribe_v5_callback_set(m, on_unsubscribe);
  mosquitto_disconnect_v5_callback_set(m, on_disconnect);

  // There is no asynchronous connect that takes CONNECT properties. The
  // synchronous one stores them on the handle before it checks its other
  // arguments, and every later connect_async sends the stored ones: so it
  // is called with a keep-alive the library refuses, which stores the
  // properties and returns without connecting.
  mosquitto_property* props = nullptr;
  if (options.session_expiry_secs)
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 *options.session_expiry_secs);
  if (options.max_packet_size)
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, *options.max_packet_size);
  if (props) {
    const int rc = mosquitto_connect_bind_v5(m, options.host.c_str(), options.port,
                                             /*keepalive=*/1, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_INVAL)
      return std::unexpected(fmt::format("storing CONNECT properties: {}", library_text(rc)));
  }

  return std::unique_ptr<EventLoop>(
      new EventLoop(std::move(options), std::move(requests), std::move(session)));
}

EventLoop::EventLoop(ConnectOptions options, runtime::mpsc::Receiver<Request> requests,
                     std::shared_ptr<Session> session)
    : options_(std::move(options)),
      requests_(std::move(requests)),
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
  read_again_ = false;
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

asio::awaitable<std::expected<Event, ConnectionError>> EventLoop::poll() {
  if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
  for (;;) {
    if (!session_->events.empty()) {
      Event e = std::move(session_->events.front());
      session_->events.pop_front();
      co_return e;
    }
    if (pending_error_) {
      ConnectionError e = std::move(*pending_error_);
      pending_error_.reset();
      co_return std::unexpected(std::move(e));
    }
    if (state_ == State::Idle) {
      co_await connect();
      continue;
    }
    take_requests();
    if (!session_->events.empty() || pending_error_) continue;
    co_await drive();
  }
}

asio::awaitable<void> EventLoop::connect() {
  // A connect abandoned at its time-out may still be resolving on the pool;
  // the handle is its until it returns.
  if (busy_) {
    while (!busy_->borrow()) {
      const bool open = co_await busy_->changed();
      if (!open) break;
    }
    busy_.reset();
  }
  detach();
  session_->reset_connection();
  // The state stays Idle until the socket is attached, so that a cancelled
  // connect leaves the loop to connect anew.
  state_ = State::Idle;
  connect_deadline_ = std::chrono::steady_clock::now() + options_.connect_timeout;

  // getaddrinfo() runs inside the library's connect: keep it off the event
  // loop. Nothing else touches the handle meanwhile.
  auto [done_tx, done_rx] = runtime::watch::channel<bool>(false);
  auto job = [session = session_, host = options_.host, port = options_.port,
              keep_alive = options_.keep_alive_secs,
              done = std::move(done_tx)]() mutable -> std::pair<int, int> {
    errno = 0;
    const int rc =
        mosquitto_connect_bind_async(session->m, host.c_str(), port, keep_alive, nullptr);
    const int err = errno;
    done.send(true);
    return {rc, err};
  };
  using namespace asio::experimental::awaitable_operators;
  timer_->expires_at(connect_deadline_);
  // Until the call has returned (also when this wait is given up).
  busy_ = std::move(done_rx);
  auto raced = co_await (runtime::spawn_blocking(std::move(job)) ||
                         timer_->async_wait(asio::as_tuple(asio::use_awaitable)));
  co_await throw_if_cancelled();
  if (raced.index() == 1) {
    fail({ConnectionError::Kind::Timeout, 0, {}});
    co_return;
  }
  busy_.reset();
  const auto [rc, err] = std::get<0>(raced);
  if (rc != MOSQ_ERR_SUCCESS) {
    switch (rc) {
      case MOSQ_ERR_EAI:
        fail({ConnectionError::Kind::Resolve, 0, gai_strerror(err)});
        break;
      case MOSQ_ERR_ERRNO:
        fail({ConnectionError::Kind::Io, 0, io_text(err)});
        break;
      case MOSQ_ERR_TLS: {
        std::string text = session_->take_tls_error();
        fail({ConnectionError::Kind::Tls, 0, text.empty() ? library_text(rc) : text});
        break;
      }
      default:
        fail({ConnectionError::Kind::Library, 0, library_text(rc)});
    }
    co_return;
  }
  const int fd = mosquitto_socket(session_->m);
  if (fd < 0) {
    fail({ConnectionError::Kind::Closed, 0, {}});
    co_return;
  }
  attach(fd);
  state_ = State::Connecting;
}

asio::awaitable<EventLoop::Wake> EventLoop::wait(bool want_write, bool want_request,
                                                 std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  using asio::posix::descriptor_base;
  timer_->expires_at(deadline);
  auto read = [this] { return socket_->async_wait(descriptor_base::wait_read, kAsTuple); };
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

asio::awaitable<void> EventLoop::drive() {
  if (read_again_) {
    read_again_ = false;
    on_readable();
    co_return;
  }
  const bool hs = handshaking();
  bool want_write;
  if (!tcp_connected_ && state_ == State::Connecting) {
    // Writable means the TCP connect finished (or failed).
    want_write = true;
  } else if (hs) {
    // During the handshake the library's own flag can stay set from an
    // early WANT_WRITE: ask OpenSSL.
    want_write = SSL_want_write(static_cast<SSL*>(mosquitto_ssl_get(session_->m)));
  } else {
    want_write = mosquitto_want_write(session_->m);
  }
  const bool want_request = can_take_request();
  const auto deadline = state_ == State::Connected ? next_misc_ : connect_deadline_;
  const Wake wake = co_await wait(want_write, want_request, deadline);
  // A cancelled wait ends like a wake-up: acting on it would report a
  // connection error that never happened.
  co_await throw_if_cancelled();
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
  fail({ConnectionError::Kind::Io, 0, io_text(so_error ? so_error : ECONNREFUSED)});
  return false;
}

void EventLoop::on_readable() {
  if (state_ == State::Connecting && !check_peer()) return;
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(session_->m));
  for (int i = 0; i < kReadsPerWake; ++i) {
    errno = 0;
    const int rc = mosquitto_loop_read(session_->m, 1);
    if (after_call(rc, errno)) return;
    if (state_ == State::Connecting) {
      // The handshake advances only here; a reset peer shows as a socket
      // that is no longer connected.
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 && errno == ENOTCONN) {
        fail({ConnectionError::Kind::Io, 0, io_text(ECONNRESET)});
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
  read_again_ = true;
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
    if (now >= connect_deadline_) fail({ConnectionError::Kind::Timeout, 0, {}});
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
    inflight_cap_ = options_.inflight_limit;
    // The broker may impose its own keep-alive, which the library then keeps.
    keep_alive_secs_ = session_->server_keep_alive.value_or(options_.keep_alive_secs);
    if (session_->broker_receive_maximum)
      inflight_cap_ = std::min(inflight_cap_, *session_->broker_receive_maximum);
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
  using K = ConnectionError::Kind;
  ConnectionError e;
  if (session_->refused) {
    e = {K::Refused, *session_->refused, {}};
  } else if (rc == MOSQ_ERR_SUCCESS && session_->disconnect_rc) {
    const auto reason = static_cast<std::uint8_t>(*session_->disconnect_rc);
    IncomingPacket p;
    p.kind = PacketKind::Disconnect;
    p.reason_code = reason;
    session_->events.emplace_back(std::move(p));
    e = {K::Disconnected, reason, {}};
  } else {
    switch (rc) {
      case MOSQ_ERR_SUCCESS:
      case MOSQ_ERR_CONN_LOST:
      case MOSQ_ERR_NO_CONN:
        e = {K::Closed, 0, {}};
        break;
      case MOSQ_ERR_KEEPALIVE:
        e = {K::KeepAlive, 0, {}};
        break;
      case MOSQ_ERR_ERRNO:
        e = {K::Io, 0, io_text(err ? err : EIO)};
        break;
      case MOSQ_ERR_TLS: {
        std::string text = session_->take_tls_error();
        e = {K::Tls, 0, text.empty() ? library_text(rc) : text};
        break;
      }
      case MOSQ_ERR_PROTOCOL:
      case MOSQ_ERR_MALFORMED_PACKET:
      case MOSQ_ERR_MALFORMED_UTF8:
      case MOSQ_ERR_DUPLICATE_PROPERTY:
      case MOSQ_ERR_OVERSIZE_PACKET:
        e = {K::Protocol, 0, library_text(rc)};
        break;
      default:
        e = {K::Library, 0, library_text(rc)};
    }
  }
  fail(std::move(e));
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
      if (qos && *qos != QoS::AtMostOnce && mid != 0) session_->inflight[mid] = *qos;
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
