// The publisher and receiver of frames over the daemon's MQTT client.
#pragma once

#include <memory>

#include "pfwd/link.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation_token.h"
#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/message.h"

namespace corvanta::pfwd {

// Frames go out on the rx topic with QoS 2 and the three user properties.
PublisherPtr mqtt_pfwd_publisher(sdk_mqtt::ClientPtr client);

// One subscription to the client's incoming broadcast, taken now and kept for
// the receiver's life.
std::unique_ptr<PortForwardReceiver> mqtt_pfwd_receiver(sdk_mqtt::ClientPtr client);

// The same over a given subscription; `owner` is kept alive with it.
std::unique_ptr<PortForwardReceiver> broadcast_pfwd_receiver(
    runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> subscription,
    std::shared_ptr<const void> owner = nullptr);

// The "port forwarding" service: a session manager over `client` until
// `token` is cancelled and every session has ended.
asio::awaitable<void> run_pfwd_service(sdk_mqtt::ClientPtr client,
                                       runtime::CancellationToken token);

}  // namespace corvanta::pfwd
