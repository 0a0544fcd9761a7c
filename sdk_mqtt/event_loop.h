// The MQTT v5 connection itself: a libmosquitto handle driven from the Asio
// event loop (no library thread). Socket readiness, a keep-alive timer and the
// request channel wake `EventLoop::poll`, which makes the library read, write
// and keep alive; the library's callbacks only queue events for it.
//
// The loop takes no more from the broker than the slowest receiver of the
// incoming broadcast has room for (of the receivers that hold it back: the
// daemon's own consumers; a local client's lags instead): while the ring is
// full for one of them it stops reading and holds the next message back (TCP
// and the broker keep the rest), and goes on as soon as that receiver moves.
// A receiver that takes nothing for `kStalledReceiverBound` loses the oldest
// message instead.
//
// Over it, how a client's loop is driven: connection errors retried with
// back-off, events handed to the client's broadcast.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/one_of.h"
#include "runtime/asio.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/watch.h"
#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/error.h"
#include "sdk_mqtt/message.h"
#include "sdk_mqtt/publish.h"

namespace corvanta::sdk_mqtt {

// How long a receiver of the incoming broadcast may take nothing before the
// loop gives up holding messages back for it (at most half the keep-alive:
// while the loop reads nothing, it reads no ping answer either).
inline constexpr std::chrono::milliseconds kStalledReceiverBound{20'000};

struct LastWill {
  std::string topic;
  std::string payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
};

// Everything one connection is made with.
struct ConnectOptions {
  std::string client_id;
  std::string host;  // also the TLS server name and the name verified
  std::uint16_t port = 8883;
  // The first connection of the client starts clean; every later one resumes
  // the session, whose other half the client still holds.
  bool clean_start = true;
  std::uint16_t keep_alive_secs = 60;  // 5 or more
  std::optional<std::uint32_t> session_expiry_secs;
  std::optional<std::uint32_t> max_packet_size;
  std::optional<LastWill> last_will;
  std::string username;
  std::string password;  // the device token: a secret
  std::chrono::milliseconds connect_timeout{5000};
  // Outgoing QoS 1/2 publishes handed to the library and not yet acknowledged.
  std::uint16_t inflight_limit = 20;
  std::chrono::milliseconds stalled_receiver_bound = kStalledReceiverBound;
};

struct PublishRequest {
  std::string topic;
  std::string payload;
  QoS qos = QoS::ExactlyOnce;
  bool retain = false;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> user_properties;
};

struct SubscribeRequest {
  std::string filter;
  QoS qos = QoS::ExactlyOnce;
  auto operator<=>(const SubscribeRequest&) const = default;
};

// What publishers and the subscriber queue for the event loop.
using Request = std::variant<PublishRequest, SubscribeRequest>;

// Publish(Publish { topic: "..", qos: ExactlyOnce, retain: false, payload: 3 bytes, .. })
std::string debug(const Request& request);

// Why the connection could not be made or was lost.
namespace connection_error {
// The display text of a broker's reason code: `prefix`, its name, its number.
std::string reason_code_text(std::string_view prefix, std::uint8_t reason_code);

// A reason code the broker sent: display `Prefix` with the code's name and
// number, debug `Name(code)`.
template <base::Text Name, base::Text Prefix>
struct WithReasonCode {
  std::uint8_t reason_code = 0;

  std::string display() const { return reason_code_text(Prefix.chars, reason_code); }
  friend std::string debug(const WithReasonCode& e) {
    return base::debug_tuple(Name.chars, {base::debug(e.reason_code)});
  }
};

// CONNACK with a failure reason code.
using Refused = WithReasonCode<"ConnectionRefused", "Connection refused by the broker: ">;
// No CONNACK within the connect time-out.
using Timeout = base::Bare<"Timeout", "Timed out while connecting to the broker">;
// The host name did not resolve.
using Resolve = base::Wraps<std::string, "Resolve", "Failed to resolve the broker host: ">;
// Socket error.
using Io = base::Wraps<std::string, "Io", "I/O error: ">;
// Handshake or certificate failure.
using Tls = base::Wraps<std::string, "Tls", "TLS error: ">;
// The broker stopped answering.
using KeepAlive =
    base::Bare<"KeepAliveTimeout", "The broker did not answer within the keep-alive interval">;
// The broker sent DISCONNECT.
using Disconnected = WithReasonCode<"Disconnected", "Disconnected by the broker: ">;
// The broker closed the connection.
using Closed = base::Bare<"ConnectionClosed", "Connection closed by the broker">;
// Malformed or unexpected packet.
using Protocol = base::Wraps<std::string, "Protocol", "MQTT protocol error: ">;
// Any other library failure.
using Library = base::Wraps<std::string, "Library", "">;
}  // namespace connection_error

using ConnectionError =
    base::OneOf<connection_error::Refused, connection_error::Timeout, connection_error::Resolve,
                connection_error::Io, connection_error::Tls, connection_error::KeepAlive,
                connection_error::Disconnected, connection_error::Closed,
                connection_error::Protocol, connection_error::Library>;

// The refusals after which reconnecting is pointless.
bool is_final_refusal(const ConnectionError& e);

namespace detail {
struct Session;
}

class EventLoop {
 public:
  // Creates the library client (no connection yet). Fails with the
  // library's text.
  // `room` gauges the broadcast that the events handed out go to.
  static std::expected<std::unique_ptr<EventLoop>, std::string> create(
      ConnectOptions options, runtime::mpsc::Receiver<Request> requests,
      runtime::broadcast::Gauge<SharedCloudMessage> room);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The next event: connects first when there is no connection, then sends
  // queued requests and keep-alive pings and returns what the broker sends.
  // An event for the broadcast comes only when the broadcast has room for
  // it. An error ends the current connection; the next call connects anew.
  // Cancelling a call leaves the loop usable.
  asio::awaitable<std::expected<Event, ConnectionError>> poll();

  // Fails waiting and later senders of requests at once.
  void close_requests();

 private:
  enum class State { Idle, Connecting, Connected };
  enum class Wake { Read, Write, Timer, Request };

  EventLoop(ConnectOptions options, runtime::mpsc::Receiver<Request> requests,
            runtime::broadcast::Gauge<SharedCloudMessage> room,
            std::shared_ptr<detail::Session> session);

  // Resolves the broker's name and starts the first family's attempt.
  asio::awaitable<void> connect();
  asio::awaitable<void> connect_next_family();
  // After a failed TCP connect: whether another family is left to try.
  bool try_next_family();
  // One turn: does what is there already, else waits for the first of it.
  asio::awaitable<void> drive();
  bool wants_write() const;
  std::chrono::steady_clock::time_point wake_deadline() const;
  // What needs no wait: a due deadline, a request to take, bytes to read (in
  // the socket or inside OpenSSL), a writable socket that is wanted.
  std::optional<Wake> ready_now(bool want_read, bool want_write, bool want_request,
                                std::chrono::steady_clock::time_point deadline);
  void act(Wake wake);
  asio::awaitable<Wake> wait(bool want_read, bool want_write, bool want_request,
                             std::chrono::steady_clock::time_point deadline);
  asio::awaitable<std::tuple<error_code>> room_to_read();
  // Whether the broadcast has no room beyond `queued` events; starts or
  // ends the hold that gives up on a receiver that does not move.
  bool held_back(std::size_t queued);
  // Whether the front event may be handed out now.
  bool front_ready();
  bool may_read();
  asio::awaitable<void> wait_while_held();
  std::chrono::steady_clock::duration stall_bound() const;
  void on_readable();
  void on_writable();
  void on_timer();
  void take_requests();
  void submit(Request request);
  bool check_peer();
  // Whether the last library call ended the connection; if so, records why.
  bool after_call(int rc, int err);
  void connection_lost(int rc, int err);
  // After a DISCONNECT "Packet too large": drops the publish the broker
  // refused, with an ERROR naming its topic and size (or saying that none
  // could be dropped).
  void drop_too_large();
  void fail(ConnectionError e);
  void attach(int fd);
  void detach();
  bool handshaking() const;
  bool can_take_request() const;
  std::chrono::steady_clock::duration misc_period() const;

  ConnectOptions options_;
  runtime::mpsc::Receiver<Request> requests_;
  runtime::broadcast::Gauge<SharedCloudMessage> room_;
  std::shared_ptr<detail::Session> session_;
  // Since when the broadcast's receivers hold the loop back.
  std::optional<std::chrono::steady_clock::time_point> held_since_;
  // The hold was given up: the next event goes out whatever the room.
  bool overrun_ = false;
  // What this session has subscribed: a subscription queued for a
  // connection that is gone is not sent again.
  std::set<SubscribeRequest> subscribed_;
  State state_ = State::Idle;
  int fd_ = -1;
  bool watching_duplicate_ = false;  // socket_ holds a dup() of fd_
  bool tcp_connected_ = false;
  // Turns in a row that found their work without waiting.
  int turns_without_wait_ = 0;
  // Alternates read and write when both are ready at once.
  bool write_first_ = false;
  bool requests_closed_ = false;
  std::optional<asio::posix::stream_descriptor> socket_;
  std::optional<asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point connect_deadline_{};
  // Address families of the broker's name still to try in this connect.
  std::deque<int> families_;
  bool next_family_ = false;
  // When the TCP connect of this family's attempt is given up.
  std::chrono::steady_clock::time_point attempt_deadline_{};
  std::chrono::steady_clock::time_point next_misc_{};
  std::uint16_t inflight_cap_ = 0;
  std::uint16_t keep_alive_secs_ = 60;  // as agreed in the last CONNACK
  // The highest QoS this connection's broker takes, and whether a
  // publication above it was lowered (and said so) on this connection.
  QoS maximum_qos_ = QoS::ExactlyOnce;
  bool qos_lowered_ = false;
  std::optional<ConnectionError> pending_error_;
  // A connect call still running on the blocking pool after its time-out.
  std::optional<runtime::watch::Receiver<bool>> busy_;
};

// Delay between reconnection attempts: 1 s, doubled each time, at most 60 s;
// no jitter and no limit on attempts.
class Backoff {
 public:
  std::optional<std::chrono::milliseconds> next_delay();

 private:
  std::optional<std::chrono::milliseconds> current_;
  std::uint64_t attempts_ = 0;
};

// How the event loop waits before retrying; tests inject their own.
using Sleeper = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
Sleeper real_sleeper();

// An event of the client's event loop, and whether connection errors were
// retried before it came.
struct PolledEvent {
  Event event;
  bool after_retry = false;
};

// The next event of the client's event loop, retrying connection errors with
// `backoff` (status Failed and an ERROR line for each); a refusal with a
// final reason code is returned at once.
asio::awaitable<std::expected<PolledEvent, ConnectionError>> mqtt_event_loop_poll(
    MqttClient& client, Backoff& backoff, const Sleeper& sleeper);

// Drives the client until the broker refuses it for good (ConnectionError).
// When it ends, however it ends, the request channel is closed: publishers
// fail at once instead of waiting for an event loop that is gone.
asio::awaitable<std::expected<void, MqttSdkError>> run_event_loop(
    std::shared_ptr<MqttClient> client, Sleeper sleeper = real_sleeper());

}  // namespace corvanta::sdk_mqtt
