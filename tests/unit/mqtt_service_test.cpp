/*
 * Checks how the MQTT service turns provisioning values into clients, which errors stand in for a
 * client that cannot be used, and when subscriptions are made again. The service tests send values
 * into a provisioning channel, wait for the client watch to change and inspect what was published.
 * The subscriber test needs no service: it sends messages over a fake link and counts the requests
 * that come back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "sdk_mqtt/client.h"
#include "src/services/mqtt.h"
#include "src/utils/crypto.h"
#include "tests/unit/device_link.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::broadcast::RecvError;
using test::run_async;

// Gives each test its own directory with a fresh RSA key pair, under the file names that
// provisioned() puts in the certificate. If no key pair can be made, the fatal assertion in SetUp
// makes GoogleTest skip the test body and still run TearDown.
class MqttServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("mqtt-service-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    auto pair = new_rsa_keypair();
    ASSERT_TRUE(pair.has_value());
    test::write_file(dir_ / "rsa_private.pem", pair->private_pem);
    test::write_file(dir_ / "rsa_public.pem", pair->public_pem);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A provisioned state whose broker is not there (127.0.0.1 needs no name
  // lookup): the client is built but never connects.
  ProvisioningState provisioned(bool with_certificate = true) const {
    ProvisionedState p;
    p.identity.serial = "abc";
    p.identity.project = 1;
    p.identity.region = 2;
    p.identity.registry = 3;
    // Without a certificate the service cannot build a client, which is how the tests provoke a
    // failed build.
    if (with_certificate) p.identity.certificate = Cert{{"rsa_private.pem"}, {"rsa_public.pem"}};
    p.mqtt.broker.host = "127.0.0.1";
    p.mqtt.broker.port = 8883;
    ProvisioningState s;
    s.kind = p;
    return s;
  }

  fs::path dir_;
};

// Waits for the next publication and returns what it holds, which may be null. The wait consumes
// the change, so has_changed() afterwards tells of later ones. A closed channel is not a fatal
// failure here, because GoogleTest's ASSERT macros use a plain return, which a coroutine cannot
// contain.
asio::awaitable<ClientPtr> next_client(ClientWatch& clients) {
  const bool open = co_await clients.changed();
  EXPECT_TRUE(open);
  co_return clients.borrow();
}

// The service running in a task set, fed by a provisioning channel.
struct RunningService {
  // The tests unpack these members by position, so their order matters. Destruction runs in
  // reverse: the tasks go before the sender and the watch.
  runtime::watch::Sender<ProvisioningState> provisioning;
  ClientWatch clients;
  runtime::TaskSet<std::expected<void, MqttServiceError>> tasks;
};

RunningService start_service(asio::any_io_executor ex, const fs::path& dir) {
  auto [tx, rx] = runtime::watch::channel<ProvisioningState>(ProvisioningState{});
  MqttService svc = new_mqtt_service(dir, MqttConfig{}, tx.subscribe());
  // The watch receiver has to be taken here, before the service is moved into its coroutine below.
  RunningService running{std::move(tx), mqtt_client_watch_receiver(svc),
                         runtime::TaskSet<std::expected<void, MqttServiceError>>(ex)};
  running.tasks.spawn(mqtt_service_run(std::move(svc), runtime::CancellationToken()));
  return running;
}

// Walks one service through four states in order: no client, published but disconnected, failed,
// connected. The first three must each give their own error, the last the client itself.
TEST_F(MqttServiceTest, RequireMqttClientTellsWhyThereIsNone) {
  const fs::path dir = dir_;
  const ProvisioningState state = provisioned();
  run_async([dir, state]() -> asio::awaitable<void> {
    auto [prov_tx, prov_rx] = runtime::watch::channel<ProvisioningState>(ProvisioningState{});
    MqttService svc = new_mqtt_service(dir, MqttConfig{}, prov_tx.subscribe());
    ClientWatch clients = mqtt_client_watch_receiver(svc);

    // The service is not running yet, so nothing can have been published.
    auto none = require_mqtt_client(clients);
    CO_ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(),
              "Mqtt client is unavailable: The device must be provisioned before invoking this "
              "route.");

    runtime::TaskSet<std::expected<void, MqttServiceError>> tasks(
        co_await asio::this_coro::executor);
    tasks.spawn(mqtt_service_run(std::move(svc), runtime::CancellationToken()));
    prov_tx.send(state);
    // The service builds the client in its own coroutine, so the test has to give way until the
    // watch changes.
    ClientPtr client = co_await next_client(clients);
    CO_ASSERT_TRUE(client != nullptr);
    EXPECT_EQ(client->serial_number(), "abc");

    // Right after publication the client has not connected yet.
    auto disconnected = require_mqtt_client(clients);
    CO_ASSERT_FALSE(disconnected.has_value());
    EXPECT_EQ(disconnected.error().display(),
              "Mqtt client is unavailable: MQTT client is disconnected");

    // There is no broker, so the status is set by hand. No co_await stands between this and the
    // check, so this coroutine does not give way in between.
    sdk_mqtt::set_client_status(*client, sdk_mqtt::ConnectionStatus::failed("no route"));
    auto failed = require_mqtt_client(clients);
    CO_ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "Client status error.");
    EXPECT_NE(debug(failed.error()).find("no route"), std::string::npos);

    sdk_mqtt::set_client_status(*client, sdk_mqtt::ConnectionStatus::connected());
    auto ok = require_mqtt_client(clients);
    CO_ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->get(), client.get());
    co_await test::stop_all(tasks);
  });
}

TEST_F(MqttServiceTest, OneClientPerProvisioningValueAndNoneWithoutCertificate) {
  test::LogCapture cap;
  const fs::path dir = dir_;
  const ProvisioningState state = provisioned();
  const ProvisioningState no_cert = provisioned(false);
  run_async([dir, state, no_cert]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    RunningService running = start_service(ex, dir);
    auto& [prov_tx, clients, tasks] = running;

    prov_tx.send(state);
    ClientPtr first = co_await next_client(clients);
    CO_ASSERT_TRUE(first != nullptr);
    // The same value again still gives a new client (new token, new session).
    prov_tx.send(state);
    ClientPtr second = co_await next_client(clients);
    CO_ASSERT_TRUE(second != nullptr);
    EXPECT_NE(first.get(), second.get());

    // A client goes away (one wake-up); two failed builds in a row publish
    // no client twice but wake nobody a second time.
    prov_tx.send(no_cert);
    ClientPtr gone = co_await next_client(clients);
    EXPECT_EQ(gone, nullptr);
    prov_tx.send(no_cert);
    prov_tx.send(ProvisioningState{});
    // A wake-up that must not happen cannot be awaited, so the service gets 100 ms to handle the
    // values. next_client() has consumed the change to null, so a change seen here would be a
    // second wake-up.
    co_await runtime::sleep_for(100ms);
    EXPECT_FALSE(clients.has_changed());
    co_await test::stop_all(tasks);
  });
  const auto errors = cap.messages(kMqttServiceTarget);
  ASSERT_FALSE(errors.empty());
  // The first error has to come from the missing certificate, which also shows that the two good
  // values before it logged none.
  EXPECT_EQ(errors.front(),
            "Failed to create MQTT client: Security builder error: `fetcher` must be initialized");
}

// A daemon replaces its client for months: a client it let go must be gone,
// with every coroutine that drove it, before the next one is handed out; and
// the last one once the service is stopped with its loop.
TEST_F(MqttServiceTest, ReplacedAndStoppedClientsAreReleased) {
  const fs::path dir = dir_;
  const ProvisioningState state = provisioned();
  // Weak pointers, so that the list itself keeps no client alive.
  std::vector<std::weak_ptr<sdk_mqtt::MqttClient>> seen;
  run_async([dir, state, &seen]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    RunningService running = start_service(ex, dir);
    auto& [prov_tx, clients, tasks] = running;
    for (int i = 0; i < 100; ++i) {
      prov_tx.send(state);
      ClientPtr client = co_await next_client(clients);
      CO_ASSERT_TRUE(client != nullptr);
      // The test's own strong pointer ended with the previous round, so a client still alive here
      // is held elsewhere. For i = 1 this checks client 0.
      if (!seen.empty()) {
        EXPECT_TRUE(seen.back().expired()) << "client " << i - 1;
      }
      seen.push_back(client);
    }
    co_await test::stop_all(tasks);
  });
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_TRUE(seen.back().expired());
}

// What the subscriber answers: every step sends the messages of its row
// and expects that many sets of the four subscriptions.
TEST(SubscribeOnConnack, SubscribesPerSessionAndAfterALag) {
  using sdk_mqtt::CloudMessage;
  using sdk_mqtt::IncomingPacket;
  test::LogCapture cap;
  // The test runs this loop by hand and so decides when the subscriber gets to work.
  asio::io_context io;
  auto link = test::DeviceLink::make();
  auto rx = link.messages.subscribe();
  runtime::CancellationToken token;
  auto done = asio::co_spawn(
      io, runtime::run_until_cancelled(token, subscribe_on_connack(link.client, std::move(rx))),
      asio::use_future);
  auto connack = [](bool session_present, std::uint8_t code = 0) {
    return std::make_shared<const sdk_mqtt::CloudMessage>(
        CloudMessage{CloudMessage::Other{IncomingPacket::connack(code, session_present)}});
  };
  auto config = std::make_shared<const CloudMessage>(CloudMessage{CloudMessage::Config{1}});
  struct Step {
    const char* what;
    std::vector<sdk_mqtt::SharedCloudMessage> messages;
    std::size_t sets;
  };
  // One more than the channel keeps: 51 sent with 1 reported as lost means room for 50, as the log
  // check below expects.
  std::vector<sdk_mqtt::SharedCloudMessage> flood(51, config);
  // The steps build on one another, because one subscriber lives through them: a kept session
  // needs subscriptions the first time and none the second.
  const std::vector<Step> steps = {
      {"first session, kept", {connack(true)}, 1},
      {"reconnection, session kept", {connack(true)}, 0},
      {"refused", {connack(false, 0x87)}, 0},
      {"reconnection, session lost", {connack(false)}, 1},
      {"a lag may have lost a CONNACK", flood, 1},
  };
  for (const Step& step : steps) {
    for (const auto& m : step.messages) (void)link.messages.send(m);
    // An io_context that ran out of work stays stopped until restart(), and poll() would then run
    // nothing.
    io.restart();
    io.poll();
    std::size_t subscriptions = 0;
    while (auto r = link.requests.try_recv()) {
      auto* sub = std::get_if<sdk_mqtt::SubscribeRequest>(&*r);
      ASSERT_NE(sub, nullptr) << step.what;
      ++subscriptions;
    }
    EXPECT_EQ(subscriptions, 4 * step.sets) << step.what;
  }
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "a lag ended the subscriber";
  EXPECT_EQ(cap.messages(kMqttServiceTarget),
            std::vector<std::string>{"Failed to receive from mqtt receiver: channel lagged by 1"});
  // The cancelled coroutine needs the loop once more to finish; run_for() bounds that at 5
  // seconds.
  token.cancel();
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
}

// Pins both texts of an error; the debug form names the variant and nests the inner error. A lag
// carries its count, here 7, into both texts, while a closed channel shows no count.
TEST(MqttServiceError, DisplayAndDebugOfEveryVariant) {
  struct Case {
    MqttServiceError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {mqtt_service_error::SdkMqtt{sdk_mqtt::mqtt_sdk_error::Connection{{"refused", {}}}},
       "Mqtt SDK error: Mqtt Connection Error: refused", R"(SdkMqtt(ConnectionError("refused")))"},
      {mqtt_service_error::SecurityBuilder{
           {"`fetcher` must be initialized", "UninitializedField(\"fetcher\")"}},
       "Security builder error: `fetcher` must be initialized",
       R"(SecurityBuilder(UninitializedField("fetcher")))"},
      {mqtt_service_error::ClientUnavailable{
           "The device must be provisioned before invoking this route."},
       "Mqtt client is unavailable: The device must be provisioned before invoking this route.",
       R"(ClientUnavailable("The device must be provisioned before invoking this route."))"},
      {mqtt_service_error::Receiver{RecvError{RecvError::Kind::Lagged, 7}},
       "Failed to receive from mqtt receiver: channel lagged by 7", "Receiver(Lagged(7))"},
      {mqtt_service_error::Receiver{RecvError{RecvError::Kind::Closed, 0}},
       "Failed to receive from mqtt receiver: channel closed", "Receiver(Closed)"},
      {mqtt_service_error::ClientStatus{"Connection refused"}, "Client status error.",
       R"(ClientStatus("Connection refused"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace corvanta::daemon
