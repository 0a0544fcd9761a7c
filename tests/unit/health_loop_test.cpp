// The health loop against clients whose connection status the test sets: the
// table is written on every change of kind and only then. The loop runs on a
// single-threaded event loop that the test drains after each step, so "no
// write" is decided without waiting.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/services/grpc/health.h"
#include "tests/unit/device_link.h"

namespace corvanta::daemon {
namespace {

using sdk_mqtt::ConnectionStatus;

struct HealthLoopRig {
  HealthLoopRig() : guard(asio::make_work_guard(io)) {
    auto [t, reporter] = new_health_table();
    table = t;
    auto [tx, rx] = runtime::watch::channel<sdk_mqtt::ClientPtr>(nullptr);
    clients.emplace(std::move(tx));
    whole_server.emplace(*table->watch(""));
    whole_server->mark_seen();
    asio::co_spawn(io, health_loop(std::move(reporter), std::move(rx)),
                   [this](std::exception_ptr e) {
                     failure = e;
                     ended = true;
                   });
    drain();
  }

  ~HealthLoopRig() {
    guard.reset();
    io.stop();
  }

  void drain() {
    while (io.poll() > 0) {
    }
  }

  // The status every one of the six names holds when they agree.
  std::optional<ServingStatus> edge_status() const {
    const auto first = table->get(kEdgeServiceNames[0]);
    for (std::string_view name : kEdgeServiceNames)
      if (table->get(name) != first) return std::nullopt;
    return first;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::shared_ptr<HealthTable> table;
  std::optional<runtime::watch::Sender<sdk_mqtt::ClientPtr>> clients;
  std::optional<runtime::watch::Receiver<ServingStatus>> whole_server;  // "" sees every write
  std::exception_ptr failure;
  bool ended = false;
};

TEST(HealthLoop, WritesOnChangesOfKindOnly) {
  HealthLoopRig rig;
  test::DeviceLink a = test::DeviceLink::make();
  test::DeviceLink b = test::DeviceLink::make();
  b.status.send(ConnectionStatus::disconnected());
  auto close_status = [](test::DeviceLink& link) {
    return [&link] { auto gone = std::move(link.status); };
  };
  auto set_client = [&](sdk_mqtt::ClientPtr client) {
    return [&rig, client] { rig.clients->send(client); };
  };
  auto report = [](test::DeviceLink& link, ConnectionStatus status) {
    return [&link, status] { link.status.send(status); };
  };

  // The table starts from the loop's first write: no client, NOT_SERVING.
  EXPECT_EQ(rig.edge_status(), ServingStatus::NotServing);
  EXPECT_EQ(rig.table->get(kProvisioningServiceName), ServingStatus::Serving);
  EXPECT_TRUE(rig.whole_server->has_changed());
  rig.whole_server->mark_seen();

  struct Step {
    const char* what;
    std::function<void()> act;
    std::optional<ServingStatus> write;  // none: the table is not written
  };
  const std::vector<Step> steps{
      {"a connected client", set_client(a.client), ServingStatus::Serving},
      {"Connected again", report(a, ConnectionStatus::connected()), std::nullopt},
      {"and again", report(a, ConnectionStatus::connected()), std::nullopt},
      {"Disconnected", report(a, ConnectionStatus::disconnected()), ServingStatus::NotServing},
      {"Failed: another kind, same status", report(a, ConnectionStatus::failed("x")),
       ServingStatus::NotServing},
      {"Failed with another text", report(a, ConnectionStatus::failed("y")), std::nullopt},
      {"Connected", report(a, ConnectionStatus::connected()), ServingStatus::Serving},
      {"a new client while the old one is followed", set_client(b.client), std::nullopt},
      {"the old client's status closes: the new one, disconnected", close_status(a),
       ServingStatus::NotServing},
      {"the new client connects", report(b, ConnectionStatus::connected()), ServingStatus::Serving},
      {"no client while one is followed", set_client(nullptr), std::nullopt},
      {"its status closes: no client", close_status(b), ServingStatus::NotServing},
  };
  for (const Step& step : steps) {
    step.act();
    rig.drain();
    ASSERT_FALSE(rig.ended) << step.what;
    EXPECT_EQ(rig.whole_server->has_changed(), step.write.has_value()) << step.what;
    rig.whole_server->mark_seen();
    if (step.write) {
      EXPECT_EQ(rig.edge_status(), step.write) << step.what;
    }
  }

  rig.clients.reset();  // the MQTT service is gone
  rig.drain();
  EXPECT_TRUE(rig.ended);
  EXPECT_FALSE(rig.failure);
  EXPECT_FALSE(rig.whole_server->has_changed());
}

}  // namespace
}  // namespace corvanta::daemon
