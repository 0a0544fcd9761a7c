/*
 * Keeps one MQTT client in step with the provisioning state and hands it to the rest of the daemon
 * through a watch channel. A loop reads the current state, builds a client if the device is
 * provisioned, publishes it (or null), then runs it until the state changes or the run ends. While
 * the client runs, a second coroutine listens to its messages and subscribes its topics when a
 * CONNACK calls for it. Request handlers take the published client through require_mqtt_client,
 * which turns a missing or unconnected one into an error.
 */
#include "src/services/mqtt.h"

#include <array>

#include "base/debug.h"
#include "base/log.h"
#include "sdk_mqtt/client.h"
#include "sdk_mqtt/topics.h"
#include "src/services/device_token.h"

namespace corvanta::daemon {

namespace {

using base::log::error;

// The next provisioning value; once the channel is closed nothing comes.
asio::awaitable<void> next_provisioning(runtime::watch::Receiver<ProvisioningState>& rx) {
  // A closed channel must not look like a change: returning here would win the race in
  // follow_provisioning and end the run of a working client.
  const bool open = co_await rx.changed();
  if (!open) co_await runtime::until_cancelled();
}

// `provisioned` is held by reference across the co_await below, so the caller must keep it alive
// until this ends; follow_provisioning passes its own copy of the state.
asio::awaitable<std::expected<ClientPtr, MqttServiceError>> build_client(
    const MqttService& svc, const ProvisionedState& provisioned) {
  const ProvisionedIdentity& id = provisioned.identity;
  auto security = build_device_security(id.project, id.certificate, svc.state_dir);
  if (!security) {
    using sdk_mqtt::debug;
    co_return std::unexpected(mqtt_service_error::SecurityBuilder{
        sdk_mqtt::InnerError{security.error().display(), debug(security.error())}});
  }
  sdk_mqtt::ClientSettings settings{
      .serial_number = id.serial,
      .project_id = id.project,
      .region_id = id.region,
      .registry_id = id.registry,
      .host = provisioned.mqtt.broker.host,
      .security = std::move(*security),
      .clean_start = svc.config.clean_start,
      .session_expiry_secs = svc.config.session_expiry_interval_sec.as_secs(),
      .keep_alive_secs = svc.config.keep_alive_sec.as_secs(),
  };
  auto built = co_await sdk_mqtt::new_mqtt_client(std::move(settings));
  if (!built) co_return std::unexpected(mqtt_service_error::SdkMqtt{std::move(built.error())});
  co_return std::move(*built);
}

// The client's run: its event loop and its subscriber, side by side; either
// ends only with an error.
asio::awaitable<std::expected<void, MqttServiceError>> run_client(ClientPtr client) {
  // Taken before the event loop can connect, so the first CONNACK is seen.
  auto messages = sdk_mqtt::subscribe_messages(*client);
  auto loop = sdk_mqtt::run_event_loop(client);
  auto subscriber = subscribe_on_connack(client, std::move(messages));
  auto first = co_await runtime::race(std::move(loop), std::move(subscriber));
  if (first.index() == 0) {
    auto& r = std::get<0>(first);
    if (!r) co_return std::unexpected(mqtt_service_error::SdkMqtt{std::move(r.error())});
    co_return std::expected<void, MqttServiceError>{};
  }
  co_return std::move(std::get<1>(first));
}

}  // namespace

MqttService new_mqtt_service(std::filesystem::path state_dir, MqttConfig config,
                             runtime::watch::Receiver<ProvisioningState> provisioning) {
  // The channel starts at null, so until the first client is published require_mqtt_client answers
  // ClientUnavailable.
  auto [tx, rx] = runtime::watch::channel<ClientPtr>(nullptr);
  return MqttService{std::move(state_dir), std::move(config), std::move(provisioning),
                     std::move(tx)};
}

ClientWatch mqtt_client_watch_receiver(const MqttService& service) {
  return service.clients.subscribe();
}

namespace {

asio::awaitable<std::expected<void, MqttServiceError>> follow_provisioning(MqttService svc) {
  for (;;) {
    // A copy, since the state is used across suspensions. Reading it also marks it as seen, so
    // next_provisioning waits for a newer value, and one that arrives during build_client is
    // picked up right after.
    const ProvisioningState state = svc.provisioning.borrow_and_update();
    ClientPtr client;
    if (const auto* provisioned = std::get_if<ProvisionedState>(&state.kind)) {
      auto built = co_await build_client(svc, *provisioned);
      // A failed build does not end the service: null is published, and the next attempt waits for
      // a new provisioning value. Until the build is over, watchers still see the previous client.
      if (built)
        client = std::move(*built);
      else
        error(kMqttServiceTarget, "Failed to create MQTT client: {}", built.error().display());
    }
    // No client over no client is no change and wakes nobody.
    svc.clients.send_if_modified([&](ClientPtr& current) {
      if (!current && !client) return false;
      current = client;
      return true;
    });

    if (!client) {
      co_await next_provisioning(svc.provisioning);
      continue;
    }
    auto change = next_provisioning(svc.provisioning);
    auto run = run_client(client);
    auto first = co_await runtime::race(std::move(change), std::move(run));
    // Only a failed run ends the service. After a run that ended without error, the loop builds a
    // new client from the current value, changed or not.
    if (first.index() == 1) {
      auto& ended = std::get<1>(first);
      if (!ended) co_return std::move(ended);
    }
    // A new provisioning value: the old client is no longer driven; this
    // loop's reference goes before the next one is built.
  }
}

}  // namespace

asio::awaitable<std::expected<void, MqttServiceError>> mqtt_service_run(
    MqttService svc, runtime::CancellationToken token) {
  co_return co_await runtime::run_until_cancelled(token, follow_provisioning(std::move(svc)));
}

asio::awaitable<std::expected<void, MqttServiceError>> subscribe_on_connack(
    ClientPtr client, runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> messages) {
  // The first accepted CONNACK subscribes even with session_present set, as the broker's session
  // may predate this run. Later ones subscribe only if the session is gone: present, present,
  // absent subscribes at the first and third.
  bool first_session = true;
  for (;;) {
    auto message = co_await messages.recv();
    if (!message) {
      // Lagged means only that messages were missed, so the loop goes on and subscribes as a
      // precaution; any other receive error ends the run.
      if (message.error().kind != runtime::broadcast::RecvError::Kind::Lagged)
        co_return std::unexpected(mqtt_service_error::Receiver{message.error()});
      error(kMqttServiceTarget, "{}", mqtt_service_error::Receiver{message.error()}.display());
      // A CONNACK lost may have wanted them; the link passes over what this
      // session has subscribed already.
    } else {
      const auto* other = (*message)->get_if<sdk_mqtt::CloudMessage::Other>();
      if (other == nullptr || other->packet.kind != sdk_mqtt::PacketKind::ConnAck ||
          other->packet.reason_code != 0)
        continue;
      if (!first_session && other->packet.session_present) continue;
    }
    first_session = false;
    auto topics = sdk_mqtt::subscribed_topics(*client);
    for (std::string& topic : topics) {
      auto sent =
          co_await sdk_mqtt::mqtt_subscribe(*client, std::move(topic), sdk_mqtt::QoS::ExactlyOnce);
      // One failed subscription ends the run, and through follow_provisioning the whole service;
      // the remaining topics are not tried.
      if (!sent) co_return std::unexpected(mqtt_service_error::SdkMqtt{std::move(sent.error())});
    }
  }
}

// The status is a snapshot: the connection may drop right after the return, so callers still have
// to handle failing calls. The returned pointer stays usable when the watch moves on to another
// client.
std::expected<ClientPtr, MqttServiceError> require_mqtt_client(const ClientWatch& clients) {
  ClientPtr client = clients.borrow();
  if (!client)
    return std::unexpected(mqtt_service_error::ClientUnavailable{
        "The device must be provisioned before invoking this route."});
  const sdk_mqtt::ConnectionStatus status =
      sdk_mqtt::current_client_status(client->status_receiver());
  switch (status.kind) {
    case sdk_mqtt::ConnectionStatus::Kind::Failed:
      return std::unexpected(mqtt_service_error::ClientStatus{status.text});
    case sdk_mqtt::ConnectionStatus::Kind::Disconnected:
      return std::unexpected(mqtt_service_error::ClientUnavailable{"MQTT client is disconnected"});
    case sdk_mqtt::ConnectionStatus::Kind::Connected:
      break;
  }
  return client;
}

}  // namespace corvanta::daemon
