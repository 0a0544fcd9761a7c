// What the client's own files share: its hold on its event loop (one task
// polls it at a time; the status it reports goes out from here) and the
// queueing of a request. Internal to the MQTT link.
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include "runtime/async_mutex.h"
#include "runtime/watch.h"
#include "sdk_mqtt/client.h"
#include "sdk_mqtt/event_loop.h"

namespace corvanta::sdk_mqtt::detail {

struct EventLoopCell {
  EventLoopCell(std::unique_ptr<EventLoop> l, runtime::watch::Sender<ConnectionStatus> s)
      : loop(std::move(l)), status(std::move(s)) {}
  runtime::AsyncMutex mutex;
  std::unique_ptr<EventLoop> loop;
  runtime::watch::Sender<ConnectionStatus> status;
};

// Queues `request`, waiting while the channel is full; fails once nobody
// drives the client any more.
asio::awaitable<std::expected<void, MqttSdkError>> queue(const MqttClient& client, Request request);
// Queues `request` only if there is room now; false when the channel is full
// or closed (`queue` then says which).
bool try_queue(const MqttClient& client, Request request);

}  // namespace corvanta::sdk_mqtt::detail
