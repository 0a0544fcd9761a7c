/*
 * Turns the state of the current MQTT client into health statuses. health_loop waits for a client
 * and hands it to follow_client, which reports until that client's status channel closes; then the
 * loop waits for the watch to change.
 */
#include "sdk_mqtt/client.h"
#include "src/services/grpc/health.h"

namespace corvanta::daemon {

namespace {

bool is_connected(const sdk_mqtt::ConnectionStatus& status) {
  return status.kind == sdk_mqtt::ConnectionStatus::Kind::Connected;
}

void report_connection(HealthReporter& reporter, const sdk_mqtt::ConnectionStatus& status) {
  // Each kind but Connected maps to NotServing, so a move between two such kinds writes the same
  // status again.
  set_edge_services_health(
      reporter, is_connected(status) ? ServingStatus::Serving : ServingStatus::NotServing);
}

// Follows one client until its status channel closes; only changes of kind
// reach the table.
asio::awaitable<void> follow_client(HealthReporter& reporter, const sdk_mqtt::MqttClient& client) {
  sdk_mqtt::ClientStatusStream stream = sdk_mqtt::client_status_stream(client);
  sdk_mqtt::ConnectionStatus::Kind kind = sdk_mqtt::current_client_status(stream).kind;
  report_connection(reporter, sdk_mqtt::current_client_status(stream));
  for (;;) {
    std::optional<sdk_mqtt::ConnectionStatus> next = co_await sdk_mqtt::next_client_status(stream);
    if (!next) co_return;
    if (next->kind == kind) continue;
    kind = next->kind;
    report_connection(reporter, *next);
  }
}

}  // namespace

asio::awaitable<void> health_loop(HealthReporter reporter, sdk_mqtt::ClientWatch clients) {
  // Written once: this name is not in kEdgeServiceNames, so connection changes leave it alone.
  reporter.set_serving_status(kProvisioningServiceName, ServingStatus::Serving);
  sdk_mqtt::ClientPtr client = clients.borrow_and_update();
  for (;;) {
    if (client) {
      co_await follow_client(reporter, *client);
      client.reset();
    } else {
      set_edge_services_health(reporter, ServingStatus::NotServing);
    }
    // A client published while the previous one was being followed is still unseen, so this
    // returns at once.
    const bool open = co_await clients.changed();
    if (!open) co_return;
    client = clients.borrow_and_update();
  }
}

}  // namespace corvanta::daemon
