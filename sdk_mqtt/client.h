// The device's MQTT client: the shared handle every task uses, its connection
// status, the event loop that keeps the one connection to the cloud broker,
// and the publish operations.
//
// Only the MQTT service's task drives a client (`run_event_loop`); every
// other task queues requests on the client's request channel (10 entries),
// which the event loop drains while it is connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/asio.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/watch.h"
#include "sdk_mqtt/client_event_loop.h"
#include "sdk_mqtt/error.h"
#include "sdk_mqtt/message.h"
#include "sdk_mqtt/models/action.h"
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

// A receiver of the messages broadcast from now on.
runtime::broadcast::Receiver<SharedCloudMessage> subscribe_messages(const MqttClient& client);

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

// Queues a SUBSCRIBE (waits while the request channel is full). An invalid
// filter or a closed channel is ClientError.
asio::awaitable<std::expected<void, MqttSdkError>> mqtt_subscribe(const MqttClient& client,
                                                                  std::string filter, QoS qos);

// The publishing procedure: options merged over the defaults, wildcard topics
// refused, queued on the request channel (waiting while it is full). Success
// means queued, not acknowledged.
asio::awaitable<std::expected<void, MqttSdkError>> mqtt_publish(const MqttClient& client,
                                                                std::string topic,
                                                                std::string payload,
                                                                PublishOptions options);

// The publish operations take their inputs by value: a publish may wait for
// room long after the caller's temporaries are gone.

// Topics of this client's device.
std::string events_topic(const MqttClient& client, std::optional<std::string_view> sub_topic);
std::string command_topic(const MqttClient& client, std::uint64_t command_id);
std::string action_response_topic(const MqttClient& client, std::uint64_t action_id);
std::string states_topic(const MqttClient& client);
std::string heartbeat_topic(const MqttClient& client);

asio::awaitable<std::expected<void, MqttSdkError>> publish_command_status(
    const MqttClient& client, CommandStatusReport report);
asio::awaitable<std::expected<void, MqttSdkError>> publish_telemetry(const MqttClient& client,
                                                                     TelemetryMessage message);
asio::awaitable<std::expected<void, MqttSdkError>> publish_states(const MqttClient& client,
                                                                  StatesReport report,
                                                                  PublishOptions options);
asio::awaitable<std::expected<void, MqttSdkError>> publish_heartbeat(const MqttClient& client,
                                                                     HeartBeat heartbeat);
asio::awaitable<std::expected<void, MqttSdkError>> publish_action_response(
    const MqttClient& client, CloudActionResponse response, PublishOptions options);

}  // namespace corvanta::sdk_mqtt
