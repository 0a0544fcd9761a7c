/*
 * Builds the MQTT client from its settings and carries requests, messages and status between
 * callers and the event loop. new_mqtt_client() checks the settings, obtains a token, then creates
 * the channels and the loop: requests flow from the client to the loop, status changes from the
 * loop's cell to the client's receiver. The free functions work on those channels. Callers
 * subscribe to messages, follow the status as a stream, or queue a subscription, which passes
 * through detail::queue() to queue_request().
 */
#include "sdk_mqtt/client.h"

#include <mosquitto.h>

#include <limits>

#include <fmt/format.h>

#include "base/debug.h"
#include "sdk_mqtt/client_detail.h"

namespace corvanta::sdk_mqtt {

namespace {

constexpr std::string_view kIntConversionText = "out of range integral type conversion attempted";

}  // namespace

namespace detail {

asio::awaitable<std::expected<void, MqttSdkError>> queue(const MqttClient& client,
                                                         Request request) {
  auto sent = co_await client.queue_request(std::move(request));
  // A failed send hands the request back; its debug text goes into the error.
  if (!sent) co_return std::unexpected(eventloop_gone(debug(sent.error())));
  co_return std::expected<void, MqttSdkError>{};
}

bool try_queue(const MqttClient& client, Request request) {
  return client.try_queue_request(std::move(request));
}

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
  // Reached only if `kind` holds a value outside its enumerators.
  return "Disconnected";
}

std::string mqtt_client_id(const ClientSettings& settings) {
  // Project 1, region 2, registry 3 and serial "ab-1" give
  // "projects/1/regions/2/registries/3/devices/ab-1".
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

// The error of try_send is reduced to false, so a refused request is not handed back as it is by
// queue_request().
bool MqttClient::try_queue_request(Request request) const {
  return requests_.try_send(std::move(request)).has_value();
}

asio::awaitable<std::expected<std::shared_ptr<MqttClient>, MqttSdkError>> new_mqtt_client(
    ClientSettings settings) {
  ConnectOptions options;
  options.client_id = mqtt_client_id(settings);
  options.host = settings.host;
  options.port = settings.port;
  // An unset setting leaves the default that ConnectOptions brings.
  if (settings.connect_timeout) options.connect_timeout = *settings.connect_timeout;
  if (settings.stalled_receiver_bound)
    options.stalled_receiver_bound = *settings.stalled_receiver_bound;
  if (settings.clean_start) options.clean_start = *settings.clean_start;
  if (settings.session_expiry_secs) {
    // Rejected rather than narrowed: 4,294,967,296 would wrap to 0 in 32 bits.
    if (*settings.session_expiry_secs > std::numeric_limits<std::uint32_t>::max())
      co_return std::unexpected(
          mqtt_sdk_error::IntConversion{InnerError{std::string(kIntConversionText), {}}});
    options.session_expiry_secs = static_cast<std::uint32_t>(*settings.session_expiry_secs);
  }
  if (settings.keep_alive_secs) {
    // The configuration allows no keep-alive below 5 s; the library none
    // outside 5..65535.
    if (*settings.keep_alive_secs > std::numeric_limits<std::uint16_t>::max() ||
        *settings.keep_alive_secs < 5)
      co_return std::unexpected(
          mqtt_sdk_error::IntConversion{InnerError{std::string(kIntConversionText), {}}});
    options.keep_alive_secs = static_cast<std::uint16_t>(*settings.keep_alive_secs);
  }
  options.max_packet_size = settings.max_packet_size;
  // A configured limit of 0 is raised to 1.
  if (settings.inflight_limit)
    options.inflight_limit = std::max<std::uint16_t>(1, *settings.inflight_limit);
  options.last_will = settings.last_will;

  // Made after the range checks, so a setting out of range returns before any token work.
  auto token = co_await generate_device_token(settings.security);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The token travels as the password; the user name is a fixed filler.
  options.username = "unused";
  options.password = std::move(*token);

  // The client keeps the sending end and the event loop takes the receiving end. A configured
  // capacity of 0 is raised to 1, here and for the messages below.
  auto [requests_tx, requests_rx] = runtime::mpsc::channel<Request>(std::max<std::size_t>(
      1, settings.request_channel_capacity.value_or(kRequestChannelCapacity)));
  // Only receivers made later by subscribe_messages exist.
  auto [messages_tx, first_rx] =
      runtime::broadcast::channel<SharedCloudMessage>(std::max<std::size_t>(
          1, settings.message_channel_capacity.value_or(kMessageChannelCapacity)));
  { auto dropped = std::move(first_rx); }
  // The gauge is taken from messages_tx here, before the sender is moved into the client below.
  auto loop = EventLoop::create(std::move(options), std::move(requests_rx), messages_tx.gauge());
  if (!loop) co_return std::unexpected(mqtt_sdk_error::Connection{InnerError{loop.error(), {}}});
  // The sender goes into the cell beside the loop, where set_client_status() reaches it; the
  // client holds the receiver. Until the first change, readers see Disconnected.
  auto [status_tx, status_rx] = runtime::watch::channel(ConnectionStatus::disconnected());

  auto cell = std::make_shared<detail::EventLoopCell>(std::move(*loop), std::move(status_tx));
  co_return std::make_shared<MqttClient>(
      settings.serial_number, settings.project_id, settings.region_id, settings.registry_id,
      std::move(requests_tx), std::move(cell), std::move(messages_tx), std::move(status_rx));
}

void set_client_status(MqttClient& client, ConnectionStatus status) {
  client.event_loop().status.send_if_modified([&](ConnectionStatus& current) {
    // Returning false for an equal status reports no modification, so repeats do not wake the
    // receivers.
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
  // The first call returns the present status without waiting; later ones wait for a change.
  // borrow_and_update() marks the value as seen, so that the next changed() waits for a newer one.
  if (stream.take_first()) co_return rx.borrow_and_update();
  const bool open = co_await rx.changed();
  // The sending side is gone and no further status can come, so the stream ends.
  if (!open) co_return std::nullopt;
  co_return rx.borrow_and_update();
}

runtime::broadcast::Receiver<SharedCloudMessage> subscribe_messages(
    const MqttClient& client, runtime::broadcast::Backpressure backpressure) {
  return client.messages().subscribe(backpressure);
}

asio::awaitable<std::expected<void, MqttSdkError>> mqtt_subscribe(const MqttClient& client,
                                                                  std::string filter, QoS qos) {
  // Built before the check because the error prints the whole request. `f` refers into it and must
  // not be used after the move below.
  Request request = SubscribeRequest{std::move(filter), qos};
  const auto& f = std::get<SubscribeRequest>(request).filter;
  // Checked here so that a malformed filter, such as "a/#/b" where # is not last, is never queued.
  // The error is made by the same function as for a closed queue, with this request's text in it.
  if (mosquitto_sub_topic_check2(f.data(), f.size()) != MOSQ_ERR_SUCCESS ||
      mosquitto_validate_utf8(f.data(), static_cast<int>(f.size())) != MOSQ_ERR_SUCCESS)
    co_return std::unexpected(eventloop_gone(debug(request)));
  co_return co_await detail::queue(client, std::move(request));
}

}  // namespace corvanta::sdk_mqtt
