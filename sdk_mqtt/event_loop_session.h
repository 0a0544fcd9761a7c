// The library handle of one event loop and what its callbacks record.
// Internal to the MQTT link.
#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "runtime/asio.h"
#include "sdk_mqtt/event_loop.h"

namespace corvanta::sdk_mqtt {

namespace detail {

// A publish handed to the library, as much of it as a refusal as too large
// needs: its size, and what the ERROR that drops it names.
struct Outgoing {
  QoS qos = QoS::AtMostOnce;
  std::string topic;
  std::size_t payload_bytes = 0;
  std::size_t packet_bytes = 0;  // the whole PUBLISH packet
};

// The size of the PUBLISH packet that carries `p`.
std::size_t publish_packet_bytes(const PublishRequest& p);

// What the library's callbacks touch. Shared with a connect call that may
// still run on the blocking pool after the loop gave up waiting for it, so
// the handle outlives the loop until that call returns.
struct Session {
  mosquitto* m = nullptr;
  std::string password;  // to keep it out of the library's log records

  // Filled by the callbacks, which run inside library calls made by the
  // loop (never concurrently with it).
  std::deque<Event> events;
  std::size_t event_bytes = 0;       // payload bytes in `events`
  std::size_t event_bytes_peak = 0;  // the most since `events` was last empty
  std::optional<std::uint8_t> refused;
  bool connack = false;
  bool session_present = false;  // of the last CONNACK
  std::optional<std::uint16_t> broker_receive_maximum;
  std::optional<std::uint16_t> server_keep_alive;
  std::optional<std::uint8_t> broker_maximum_qos;
  std::optional<int> disconnect_rc;
  // QoS 1/2 publishes by message id, until PUBACK / PUBCOMP (or a PUBREC
  // that refuses it).
  std::unordered_map<int, Outgoing> inflight;
  // The largest QoS 0 publish handed over on this connection.
  std::optional<Outgoing> largest_at_most_once;
  // The filter of each SUBSCRIBE of this connection, until its SUBACK.
  std::unordered_map<int, std::string> subscribing;  // by message id

  // The log callback may also run on the blocking pool.
  std::mutex log_mu;
  std::string tls_error;

  ~Session() {
    if (m) mosquitto_destroy(m);
  }

  void reset_connection() {
    refused.reset();
    connack = false;
    session_present = false;
    broker_receive_maximum.reset();
    server_keep_alive.reset();
    broker_maximum_qos.reset();
    disconnect_rc.reset();
    largest_at_most_once.reset();
    // The library does not send a SUBSCRIBE again on a new connection.
    subscribing.clear();
    std::lock_guard lock(log_mu);
    tls_error.clear();
  }

  std::string take_tls_error() {
    std::lock_guard lock(log_mu);
    return std::exchange(tls_error, {});
  }
};

// A handle with the connection's options and callbacks set and the CONNECT
// properties stored; not connected. Fails with the library's text.
std::expected<std::shared_ptr<Session>, std::string> new_session(const ConnectOptions& options);

std::string library_text(int rc);
std::string io_text(int err);

// Ends the calling coroutine when its operation was cancelled meanwhile.
asio::awaitable<void> throw_if_cancelled();

}  // namespace detail

}  // namespace corvanta::sdk_mqtt
