// The device's MQTT client: the shared handle every task uses, its connection
// status, and the receivers of what the cloud sends.
//
// Only the MQTT service's task drives a client (`run_event_loop`,
// event_loop.h); every other task queues requests on the client's request
// channel (10 entries), which the event loop drains while it is connected.
// The publish operations are in publish.h, the device's topics in topics.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/asio.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/watch.h"
#include "sdk_mqtt/error.h"
#include "sdk_mqtt/event_loop.h"
#include "sdk_mqtt/message.h"
#include "sdk_mqtt/publish.h"
#include "sdk_mqtt/security/security.h"

namespace corvanta::sdk_mqtt {

inline constexpr std::uint16_t kBrokerPort = 8883;
inline constexpr std::size_t kRequestChannelCapacity = 10;
inline constexpr std::size_t kMessageChannelCapacity = 50;

struct ConnectionStatus {
  enum class Kind { Connected, Disconnected, Failed };
  Kind kind = Kind::Disconnected;
  std::string text;  // Failed: the display text of the last connection error

  static ConnectionStatus connected() { return {Kind::Connected, {}}; }
  static ConnectionStatus disconnected() { return {Kind::Disconnected, {}}; }
  static ConnectionStatus failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  bool operator==(const ConnectionStatus&) const = default;
};
// Connected, Disconnected, Failed("...")
std::string debug(const ConnectionStatus& s);

// What one client is built from.
struct ClientSettings {
  std::string serial_number;
  std::uint64_t project_id = 0;
  std::uint64_t region_id = 0;
  std::uint64_t registry_id = 0;
  std::string host;
  // The daemon always dials the broker's port; tests give their own broker's.
  std::uint16_t port = kBrokerPort;
  Security security;

  // Overrides of the connection defaults; the daemon sets the first three.
  std::optional<bool> clean_start = std::nullopt;
  std::optional<std::uint64_t> session_expiry_secs = std::nullopt;
  std::optional<std::uint64_t> keep_alive_secs = std::nullopt;
  std::optional<std::uint32_t> max_packet_size = std::nullopt;
  std::optional<std::size_t> request_channel_capacity = std::nullopt;
  std::optional<std::size_t> message_channel_capacity = std::nullopt;
  std::optional<std::uint16_t> inflight_limit = std::nullopt;
  std::optional<LastWill> last_will = std::nullopt;
  // Tests shorten the 5 s connect time-out and the bound on a stalled
  // receiver of incoming messages.
  std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
  std::optional<std::chrono::milliseconds> stalled_receiver_bound = std::nullopt;
};

// "projects/{}/regions/{}/registries/{}/devices/{}"
std::string mqtt_client_id(const ClientSettings& settings);

namespace detail {
struct EventLoopCell;
}

// The shared handle of one cloud client. Its connection is closed and its
// queued requests are dropped when the last reference goes.
class MqttClient {
 public:
  MqttClient(std::string serial_number, std::uint64_t project_id, std::uint64_t region_id,
             std::uint64_t registry_id, runtime::mpsc::Sender<Request> requests,
             std::shared_ptr<detail::EventLoopCell> event_loop,
             runtime::broadcast::Sender<SharedCloudMessage> messages,
             runtime::watch::Receiver<ConnectionStatus> status);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  const std::string& serial_number() const { return serial_number_; }
  std::uint64_t project_id() const { return project_id_; }
  std::uint64_t region_id() const { return region_id_; }
  std::uint64_t registry_id() const { return registry_id_; }

  // Queues a request for the event loop (publishers, the subscriber),
  // waiting while the channel is full; the request back once nobody drives
  // the client any more. The channel is safe to share, hence const.
  asio::awaitable<std::expected<void, Request>> queue_request(Request request) const;
  // The same without waiting: false, and nothing queued, when the channel is
  // full or closed.
  bool try_queue_request(Request request) const;

  const runtime::broadcast::Sender<SharedCloudMessage>& messages() const { return messages_; }
  runtime::broadcast::Sender<SharedCloudMessage>& messages() { return messages_; }
  const runtime::watch::Receiver<ConnectionStatus>& status_receiver() const { return status_; }
  detail::EventLoopCell& event_loop() { return *event_loop_; }

 private:
  std::string serial_number_;
  std::uint64_t project_id_;
  std::uint64_t region_id_;
  std::uint64_t registry_id_;
  mutable runtime::mpsc::Sender<Request> requests_;
  std::shared_ptr<detail::EventLoopCell> event_loop_;
  runtime::broadcast::Sender<SharedCloudMessage> messages_;
  runtime::watch::Receiver<ConnectionStatus> status_;
};

// Builds the options, makes the device token and creates the library client
// with status Disconnected. Does not connect.
asio::awaitable<std::expected<std::shared_ptr<MqttClient>, MqttSdkError>> new_mqtt_client(
    ClientSettings settings);

// Replaces the status; watchers wake only when it differs.
void set_client_status(MqttClient& client, ConnectionStatus status);

// The current status (not marked seen).
ConnectionStatus current_client_status(const runtime::watch::Receiver<ConnectionStatus>& status);

// The current status first, then each change; ends when the client is gone.
class ClientStatusStream {
 public:
  explicit ClientStatusStream(runtime::watch::Receiver<ConnectionStatus> rx) : rx_(std::move(rx)) {}
  const runtime::watch::Receiver<ConnectionStatus>& receiver() const { return rx_; }
  runtime::watch::Receiver<ConnectionStatus>& receiver() { return rx_; }
  // Whether the current value is still to be yielded as the first item.
  bool take_first() { return std::exchange(first_, false); }

 private:
  runtime::watch::Receiver<ConnectionStatus> rx_;
  bool first_ = true;
};

ClientStatusStream client_status_stream(const MqttClient& client);
ConnectionStatus current_client_status(const ClientStatusStream& stream);
// The next item, or nothing once the stream has ended.
asio::awaitable<std::optional<ConnectionStatus>> next_client_status(ClientStatusStream& stream);

// A receiver of the messages broadcast from now on. The daemon's own
// consumers hold the link back while they have no room (for a bound); a
// receiver for a local client lags instead: it loses the oldest.
runtime::broadcast::Receiver<SharedCloudMessage> subscribe_messages(
    const MqttClient& client,
    runtime::broadcast::Backpressure backpressure = runtime::broadcast::Backpressure::Holds);

// Queues a SUBSCRIBE (waits while the request channel is full). An invalid
// filter or a closed channel is ClientError.
asio::awaitable<std::expected<void, MqttSdkError>> mqtt_subscribe(const MqttClient& client,
                                                                  std::string filter, QoS qos);

}  // namespace corvanta::sdk_mqtt
