#include "sdk_mqtt/client.h"

#include <mosquitto.h>

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/log.h"
#include "runtime/async_mutex.h"
#include "sdk_mqtt/topics.h"

namespace corvanta::sdk_mqtt {

namespace {

constexpr std::string_view kTarget = "corvanta_sdk_mqtt::client";
constexpr std::string_view kIntConversionText = "out of range integral type conversion attempted";

// A topic no publish may carry: wildcards, and what the broker cannot take
// (a NUL character, more than 65,535 bytes), which would cost the connection
// if it were sent.
bool is_refused_topic(std::string_view topic) {
  constexpr std::string_view kRefused("+#\0", 3);
  return topic.size() > 65535 || topic.find_first_of(kRefused) != std::string_view::npos;
}

asio::awaitable<std::expected<void, MqttSdkError>> queue(const MqttClient& client,
                                                         Request request) {
  auto sent = co_await client.queue_request(std::move(request));
  if (!sent) co_return std::unexpected(MqttSdkError::eventloop_gone(debug(sent.error())));
  co_return std::expected<void, MqttSdkError>{};
}

std::uint32_t topic_registry(const MqttClient& client) {
  // Registry ids come from the 32-bit provisioned identity.
  return static_cast<std::uint32_t>(client.registry_id());
}

}  // namespace

namespace detail {

struct EventLoopCell {
  EventLoopCell(std::unique_ptr<EventLoop> l, runtime::watch::Sender<ConnectionStatus> s)
      : loop(std::move(l)), status(std::move(s)) {}
  runtime::AsyncMutex mutex;
  std::unique_ptr<EventLoop> loop;
  runtime::watch::Sender<ConnectionStatus> status;
};

}  // namespace detail

std::string debug(const ConnectionStatus& s) {
  switch (s.kind) {
    case ConnectionStatus::Kind::Connected:
      return "Connected";
    case ConnectionStatus::Kind::Disconnected:
      return "Disconnected";
    case ConnectionStatus::Kind::Failed:
      return base::debug_tuple("Failed", {base::debug(s.text)});
  }
  return "Disconnected";
}

std::string mqtt_client_id(const ClientSettings& settings) {
  return fmt::format("projects/{}/regions/{}/registries/{}/devices/{}", settings.project_id,
                     settings.region_id, settings.registry_id, settings.serial_number);
}

MqttClient::MqttClient(std::string serial_number, std::uint64_t project_id, std::uint64_t region_id,
                       std::uint64_t registry_id, runtime::mpsc::Sender<Request> requests,
                       std::shared_ptr<detail::EventLoopCell> event_loop,
                       runtime::broadcast::Sender<SharedCloudMessage> messages,
                       runtime::watch::Receiver<ConnectionStatus> status)
    : serial_number_(std::move(serial_number)),
      project_id_(project_id),
      region_id_(region_id),
      registry_id_(registry_id),
      requests_(std::move(requests)),
      event_loop_(std::move(event_loop)),
      messages_(std::move(messages)),
      status_(std::move(status)) {}

MqttClient::~MqttClient() = default;

asio::awaitable<std::expected<void, Request>> MqttClient::queue_request(Request request) const {
  co_return co_await requests_.send(std::move(request));
}

asio::awaitable<std::expected<std::shared_ptr<MqttClient>, MqttSdkError>> new_mqtt_client(
    ClientSettings settings) {
  ConnectOptions options;
  options.client_id = mqtt_client_id(settings);
  options.host = settings.host;
  options.port = settings.port;
  if (settings.connect_timeout) options.connect_timeout = *settings.connect_timeout;
  if (settings.stalled_receiver_bound)
    options.stalled_receiver_bound = *settings.stalled_receiver_bound;
  if (settings.clean_start) options.clean_start = *settings.clean_start;
  if (settings.session_expiry_secs) {
    if (*settings.session_expiry_secs > std::numeric_limits<std::uint32_t>::max())
      co_return std::unexpected(
          MqttSdkError::int_conversion(InnerError{std::string(kIntConversionText), {}}));
    options.session_expiry_secs = static_cast<std::uint32_t>(*settings.session_expiry_secs);
  }
  if (settings.keep_alive_secs) {
    // The configuration allows no keep-alive below 5 s; the library none
    // outside 5..65535.
    if (*settings.keep_alive_secs > std::numeric_limits<std::uint16_t>::max() ||
        *settings.keep_alive_secs < 5)
      co_return std::unexpected(
          MqttSdkError::int_conversion(InnerError{std::string(kIntConversionText), {}}));
    options.keep_alive_secs = static_cast<std::uint16_t>(*settings.keep_alive_secs);
  }
  options.max_packet_size = settings.max_packet_size;
  if (settings.inflight_limit)
    options.inflight_limit = std::max<std::uint16_t>(1, *settings.inflight_limit);
  options.last_will = settings.last_will;

  auto token = co_await generate_device_token(settings.security);
  if (!token) co_return std::unexpected(std::move(token.error()));
  options.username = "unused";
  options.password = std::move(*token);

  auto [requests_tx, requests_rx] = runtime::mpsc::channel<Request>(std::max<std::size_t>(
      1, settings.request_channel_capacity.value_or(kRequestChannelCapacity)));
  // Only receivers made later by subscribe_messages exist.
  auto [messages_tx, first_rx] =
      runtime::broadcast::channel<SharedCloudMessage>(std::max<std::size_t>(
          1, settings.message_channel_capacity.value_or(kMessageChannelCapacity)));
  { auto dropped = std::move(first_rx); }
  auto loop = EventLoop::create(std::move(options), std::move(requests_rx), messages_tx.gauge());
  if (!loop) co_return std::unexpected(MqttSdkError::connection(InnerError{loop.error(), {}}));
  auto [status_tx, status_rx] = runtime::watch::channel(ConnectionStatus::disconnected());

  auto cell = std::make_shared<detail::EventLoopCell>(std::move(*loop), std::move(status_tx));
  co_return std::make_shared<MqttClient>(
      settings.serial_number, settings.project_id, settings.region_id, settings.registry_id,
      std::move(requests_tx), std::move(cell), std::move(messages_tx), std::move(status_rx));
}

void set_client_status(MqttClient& client, ConnectionStatus status) {
  client.event_loop().status.send_if_modified([&](ConnectionStatus& current) {
    if (current == status) return false;
    current = std::move(status);
    return true;
  });
}

ConnectionStatus current_client_status(const runtime::watch::Receiver<ConnectionStatus>& status) {
  return status.borrow();
}

ClientStatusStream client_status_stream(const MqttClient& client) {
  return ClientStatusStream(client.status_receiver());
}

ConnectionStatus current_client_status(const ClientStatusStream& stream) {
  return stream.receiver().borrow();
}

asio::awaitable<std::optional<ConnectionStatus>> next_client_status(ClientStatusStream& stream) {
  auto& rx = stream.receiver();
  if (stream.take_first()) co_return rx.borrow_and_update();
  const bool open = co_await rx.changed();
  if (!open) co_return std::nullopt;
  co_return rx.borrow_and_update();
}

runtime::broadcast::Receiver<SharedCloudMessage> subscribe_messages(const MqttClient& client) {
  return client.messages().subscribe();
}

std::optional<std::chrono::milliseconds> Backoff::next_delay() {
  using namespace std::chrono_literals;
  ++attempts_;
  current_ = current_ ? std::min<std::chrono::milliseconds>(*current_ * 2, 60s) : 1000ms;
  return current_;
}

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds delay) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

asio::awaitable<std::expected<PolledEvent, ConnectionError>> mqtt_event_loop_poll(
    MqttClient& client, Backoff& backoff, const Sleeper& sleeper) {
  detail::EventLoopCell& cell = client.event_loop();
  bool after_retry = false;
  for (;;) {
    std::optional<std::expected<Event, ConnectionError>> r;
    {
      co_await cell.mutex.lock();
      runtime::AsyncMutex::Unlock unlock{cell.mutex};
      r = co_await cell.loop->poll();
    }
    if (*r) {
      PolledEvent polled{std::move(**r), after_retry};
      co_return std::move(polled);
    }
    if (r->error().is_final_refusal()) co_return std::unexpected(std::move(r->error()));
    const auto delay = backoff.next_delay();
    if (!delay) co_return std::unexpected(std::move(r->error()));
    after_retry = true;
    const std::string text = r->error().display();
    set_client_status(client, ConnectionStatus::failed(text));
    base::log::error(kTarget, "Error while polling MQTT event loop: {}\n -> Retrying in {:.1f}s...",
                     text, static_cast<double>(delay->count()) / 1000.0);
    co_await sleeper(*delay);
  }
}

asio::awaitable<std::expected<void, MqttSdkError>> run_event_loop(
    std::shared_ptr<MqttClient> client, Sleeper sleeper) {
  // Once nobody drives this client, a publisher waiting for room would wait
  // for ever: fail it, and every later one, at once.
  struct CloseRequests {
    MqttClient& client;
    ~CloseRequests() { client.event_loop().loop->close_requests(); }
  } close_requests{*client};

  for (;;) {
    Backoff backoff;
    auto event = co_await mqtt_event_loop_poll(*client, backoff, sleeper);
    if (!event) {
      const std::string text = event.error().display();
      set_client_status(*client, ConnectionStatus::failed(text));
      co_return std::unexpected(MqttSdkError::connection(InnerError{text, debug(event.error())}));
    }
    set_client_status(*client, ConnectionStatus::connected());
    if (event->after_retry) base::log::info(kTarget, "MQTT connection restored");
    if (auto handled = handle_mqtt_event(client->messages(), std::move(event->event)); !handled)
      base::log::error(kTarget, "Error while handling MQTT event: {}", handled.error());
  }
}

asio::awaitable<std::expected<void, MqttSdkError>> mqtt_subscribe(const MqttClient& client,
                                                                  std::string filter, QoS qos) {
  Request request = SubscribeRequest{std::move(filter), qos};
  const auto& f = std::get<SubscribeRequest>(request).filter;
  if (mosquitto_sub_topic_check2(f.data(), f.size()) != MOSQ_ERR_SUCCESS ||
      mosquitto_validate_utf8(f.data(), static_cast<int>(f.size())) != MOSQ_ERR_SUCCESS)
    co_return std::unexpected(MqttSdkError::eventloop_gone(debug(request)));
  co_return co_await queue(client, std::move(request));
}

asio::awaitable<std::expected<void, MqttSdkError>> mqtt_publish(const MqttClient& client,
                                                                std::string topic,
                                                                std::string payload,
                                                                PublishOptions options) {
  const PublishOptions merged = effective_publish_options(options);
  PublishRequest publish;
  publish.topic = std::move(topic);
  publish.payload = std::move(payload);
  publish.qos = merged.qos.value_or(QoS::ExactlyOnce);
  publish.retain = merged.retain.value_or(false);
  publish.content_type = merged.content_type;
  if (merged.user_properties)
    publish.user_properties.assign(merged.user_properties->begin(), merged.user_properties->end());
  Request request = std::move(publish);
  if (is_refused_topic(std::get<PublishRequest>(request).topic))
    co_return std::unexpected(MqttSdkError::eventloop_gone(debug(request)));
  co_return co_await queue(client, std::move(request));
}

std::string events_topic(const MqttClient& client, std::optional<std::string_view> sub_topic) {
  return events_topic(topic_registry(client), client.serial_number(), sub_topic);
}

std::string command_topic(const MqttClient& client, std::uint64_t command_id) {
  return command_topic(topic_registry(client), client.serial_number(), command_id);
}

std::string action_response_topic(const MqttClient& client, std::uint64_t action_id) {
  return action_response_topic(topic_registry(client), client.serial_number(), action_id);
}

std::string states_topic(const MqttClient& client) {
  return states_topic(topic_registry(client), client.serial_number());
}

std::string heartbeat_topic(const MqttClient& client) {
  return heartbeat_topic(topic_registry(client), client.serial_number());
}

asio::awaitable<std::expected<void, MqttSdkError>> publish_command_status(
    const MqttClient& client, CommandStatusReport report) {
  auto payload = command_status_json(report);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return co_await mqtt_publish(client, command_topic(client, report.command_id),
                                  std::move(*payload), std::move(report.options));
}

asio::awaitable<std::expected<void, MqttSdkError>> publish_telemetry(const MqttClient& client,
                                                                     TelemetryMessage message) {
  std::optional<std::string_view> sub_topic;
  if (message.sub_topic) sub_topic = *message.sub_topic;
  std::string topic = events_topic(client, sub_topic);
  co_return co_await mqtt_publish(client, std::move(topic), std::move(message.payload),
                                  std::move(message.options));
}

asio::awaitable<std::expected<void, MqttSdkError>> publish_states(const MqttClient& client,
                                                                  StatesReport report,
                                                                  PublishOptions options) {
  auto payload = states_json(report);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return co_await mqtt_publish(client, states_topic(client), std::move(*payload),
                                  std::move(options));
}

asio::awaitable<std::expected<void, MqttSdkError>> publish_heartbeat(const MqttClient& client,
                                                                     HeartBeat heartbeat) {
  auto payload = heartbeat_json(heartbeat);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  PublishOptions defaults;
  co_return co_await mqtt_publish(client, heartbeat_topic(client), std::move(*payload),
                                  std::move(defaults));
}

asio::awaitable<std::expected<void, MqttSdkError>> publish_action_response(
    const MqttClient& client, CloudActionResponse response, PublishOptions options) {
  co_return co_await mqtt_publish(client, action_response_topic(client, response.id),
                                  encode_action_response(response), std::move(options));
}

}  // namespace corvanta::sdk_mqtt
