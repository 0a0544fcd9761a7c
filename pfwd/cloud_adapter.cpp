#include "pfwd/cloud_adapter.h"

#include "pfwd/manager.h"
#include "sdk_mqtt/client.h"
#include "sdk_mqtt/topics.h"

namespace corvanta::pfwd {

namespace {

constexpr std::string_view kStreamEnded = "Steam ended without message.";

class MqttPublisher final : public PortForwardPublisher {
 public:
  explicit MqttPublisher(sdk_mqtt::ClientPtr client)
      : client_(std::move(client)), topic_(sdk_mqtt::pfwd_rx_topic(*client_)) {}

  asio::awaitable<std::expected<void, PortForwardingError>> publish(
      PortForwardMessage message) override {
    EncodedFrame frame = encode_pfwd_message(message);
    sdk_mqtt::PublishOptions options;
    options.qos = sdk_mqtt::QoS::ExactlyOnce;
    options.retain = false;
    options.user_properties = std::move(frame.user_properties);
    auto client = client_;
    auto sent = co_await sdk_mqtt::mqtt_publish(*client, topic_, std::move(frame.payload),
                                                std::move(options));
    if (!sent)
      co_return std::unexpected(
          port_forwarding_error::Channel{channel_error::PublisherSend{sent.error().display()}});
    co_return std::expected<void, PortForwardingError>{};
  }

 private:
  sdk_mqtt::ClientPtr client_;
  std::string topic_;
};

class BroadcastReceiver final : public PortForwardReceiver {
 public:
  BroadcastReceiver(runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> rx,
                    std::shared_ptr<const void> owner)
      : rx_(std::move(rx)), owner_(std::move(owner)) {}

  asio::awaitable<std::expected<RawFrame, PortForwardingError>> next_pfwd_message() override {
    for (;;) {
      auto next = co_await rx_.recv();
      if (!next) {
        const auto& e = next.error();
        const bool lagged = e.kind == runtime::broadcast::RecvError::Kind::Lagged;
        channel_error::Receive error{lagged ? e.display() : std::string(kStreamEnded),
                                     lagged ? e.lagged : 0};
        co_return std::unexpected(port_forwarding_error::Channel{std::move(error)});
      }
      // The message is shared with every other receiver: copy the frame out.
      if (const auto* frame = std::get_if<sdk_mqtt::CloudMessage::PortForward>(&(*next)->value))
        co_return RawFrame{frame->headers, frame->payload};
    }
  }

 private:
  runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> rx_;
  std::shared_ptr<const void> owner_;
};

}  // namespace

PublisherPtr mqtt_pfwd_publisher(sdk_mqtt::ClientPtr client) {
  return std::make_shared<MqttPublisher>(std::move(client));
}

std::unique_ptr<PortForwardReceiver> mqtt_pfwd_receiver(sdk_mqtt::ClientPtr client) {
  auto subscription = sdk_mqtt::subscribe_messages(*client);
  return broadcast_pfwd_receiver(std::move(subscription), std::move(client));
}

std::unique_ptr<PortForwardReceiver> broadcast_pfwd_receiver(
    runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> subscription,
    std::shared_ptr<const void> owner) {
  return std::make_unique<BroadcastReceiver>(std::move(subscription), std::move(owner));
}

asio::awaitable<void> run_pfwd_service(sdk_mqtt::ClientPtr client,
                                       runtime::CancellationToken token) {
  auto manager =
      pfwd_manager_new(mqtt_pfwd_publisher(client), mqtt_pfwd_receiver(client), std::move(token));
  co_await pfwd_manager_run(manager);
}

}  // namespace corvanta::pfwd
