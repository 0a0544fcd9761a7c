// The live MQTT link against a real mosquitto and the scripted fake broker,
// each test's own on a port of 127.0.0.1, with a certificate from a test CA
// that the client trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>

#include "base/log.h"
#include "runtime/runtime.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/peers.h"

namespace corvanta::test {
namespace {

using sdk_mqtt::ConnectionStatus;
using sdk_mqtt::MqttClient;
using Kind = ConnectionStatus::Kind;

constexpr std::string_view kClientTarget = "corvanta_sdk_mqtt::client";

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SSL_CERT_FILE", test_ca().c_str(), 1); }

  std::shared_ptr<MqttClient> make_client(sdk_mqtt::ClientSettings settings) {
    auto client = rt.run(sdk_mqtt::new_mqtt_client(std::move(settings)));
    if (!client) throw std::runtime_error(client.error().display());
    return *client;
  }
  // A client of `broker`'s port.
  template <class B>
  std::shared_ptr<MqttClient> make_client(const B& broker) {
    return make_client(test_settings(broker.port()));
  }
  // Settings for a burst of incoming messages far larger than the broadcast:
  // the link must hold back what its receivers have no room for.
  static sdk_mqtt::ClientSettings burst_settings(std::uint16_t port) {
    auto settings = test_settings(port);
    settings.message_channel_capacity = 4;
    return settings;
  }
  // A client of a port where nothing listens.
  std::shared_ptr<MqttClient> make_client() { return make_client(nowhere); }

  Runtime::Task<std::expected<void, sdk_mqtt::MqttSdkError>> drive(
      const std::shared_ptr<MqttClient>& client, sdk_mqtt::Sleeper sleeper) {
    return rt.spawn(sdk_mqtt::run_event_loop(client, std::move(sleeper)));
  }

  static bool is_connected(const ConnectionStatus& s) { return s.kind == Kind::Connected; }
  static bool is_failed(const ConnectionStatus& s) { return s.kind == Kind::Failed; }

  // The client's ERROR lines that start with `prefix`.
  std::vector<std::string> client_errors(
      std::string_view prefix = "Error while polling MQTT event loop: ") const {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.target == kClientTarget && r.level == base::log::Level::Error &&
          r.message.starts_with(prefix))
        out.push_back(r.message);
    return out;
  }

  // One ERROR dropped a publication: the one to `topic`, `bytes` long.
  void expect_one_dropped(std::string_view topic, std::size_t bytes) const {
    const auto dropped = client_errors("Dropped MQTT ");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_TRUE(
        std::regex_search(dropped[0], std::regex(fmt::format(R"("{}".*\b{} bytes)", topic, bytes))))
        << dropped[0];
  }

  test::LogCapture capture;
  ClosedPort nowhere;
  Runtime rt;
};

template <class T>
void stop(Runtime::Task<T>& task) {
  task.cancel();
  ASSERT_TRUE(task.wait()) << "the client run did not end when cancelled";
}

// What the broker sees of the CONNECT, on the first connection and after
// reconnections on the same handle (the CONNECT properties are stored on the
// handle once, and the second TLS connect must work at all). A clean start
// holds until the broker has accepted one, and that connection carries the
// session: only the one after an outage resumes it, so that the outage cannot
// make the broker drop it.
struct ConnectCase {
  bool clean_start;
  std::uint64_t keep_alive;
  std::uint64_t session_expiry;
  friend void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << "clean_start " << c.clean_start << ", keep-alive " << c.keep_alive << ", session expiry "
        << c.session_expiry;
  }
};

class ConnectPacket : public MqttClientTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectPacket, CarriesTheConfiguredSession) {
  const ConnectCase c = GetParam();
  FakeBroker broker({"--connack", "0x88,0x00"});
  auto settings = test_settings(broker.port());
  settings.clean_start = c.clean_start;
  settings.keep_alive_secs = c.keep_alive;
  settings.session_expiry_secs = c.session_expiry;
  auto client = make_client(std::move(settings));
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());

  // Refused, accepted, and after an outage the resuming one.
  std::string token;
  for (int n = 0; n < 3; ++n) {
    if (n == 2) {
      wait_status(rt, *client, is_connected);
      // The accepted connection is the one that carries what comes next.
      ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, "t/first", "a", {})));
      for (const auto& e : broker.until("publish")) {
        EXPECT_NE(e["event"], "disconnect") << e.dump();
        EXPECT_NE(e["event"], "connect") << e.dump();
      }
      broker.command("drop");
    }
    const auto connect = broker.next("connect");
    SCOPED_TRACE(connect.dump());
    EXPECT_EQ(connect["protocol_level"], 5);
    EXPECT_EQ(connect["client_id"], "projects/1/regions/2/registries/3/devices/abc");
    EXPECT_EQ(connect["username"], "unused");
    EXPECT_EQ(connect["keep_alive"], c.keep_alive);
    EXPECT_EQ(connect["clean_start"], c.clean_start && n < 2);
    EXPECT_EQ(connect["properties"]["session_expiry_interval"], c.session_expiry);
    EXPECT_EQ(connect["properties"]["receive_maximum"], 65535);
    const std::string password = connect["password"];
    EXPECT_EQ(std::count(password.begin(), password.end(), '.'), 2) << "a compact JWS";
    if (n > 0) {
      EXPECT_EQ(password, token) << "the token is made once per client";
    }
    token = password;
  }
  wait_status(rt, *client, is_connected);
  stop(run);

  for (const auto& r : capture.records())
    EXPECT_EQ(r.message.find(token), std::string::npos) << r.target << ": " << r.message;
}

INSTANTIATE_TEST_SUITE_P(Sessions, ConnectPacket,
                         ::testing::Values(ConnectCase{true, 60, 300}, ConnectCase{false, 5, 0},
                                           ConnectCase{true, 65535, 4294967295}));

// A refusal with one of the nine final reason codes ends the run at once:
// no retry, no retry line, status Failed with the refusal's text.
class FinalRefusal : public MqttClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(FinalRefusal, EndsTheRunWithoutRetrying) {
  const std::string code = fmt::format("0x{:02X}", GetParam());
  FakeBroker broker({"--connack", code});
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  ASSERT_TRUE(run.wait());
  auto result = run.result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<sdk_mqtt::mqtt_sdk_error::Connection>());
  EXPECT_NE(result.error().display().find("(reason code " + code + ")"), std::string::npos)
      << result.error().display();
  EXPECT_TRUE(result.error().display().starts_with("Mqtt Connection Error: "));
  EXPECT_TRUE(sleeper.delays().empty());
  EXPECT_TRUE(client_errors().empty());
  const auto status = sdk_mqtt::current_client_status(client->status_receiver());
  EXPECT_EQ(status, ConnectionStatus::failed(result.error().display().substr(23)));
}

INSTANTIATE_TEST_SUITE_P(ReasonCodes, FinalRefusal,
                         ::testing::Values(0x82, 0x84, 0x85, 0x86, 0x87, 0x8A, 0x8C, 0x9C, 0x9D));

// Every other refusal is retried after 1 s; the next connection restores it.
class RetriedRefusal : public MqttClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(RetriedRefusal, IsRetriedAndRestored) {
  const std::string code = fmt::format("0x{:02X}", GetParam());
  FakeBroker broker({"--connack", code + ",0x00"});
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  EXPECT_EQ(sleeper.delays(), std::vector<std::chrono::milliseconds>{1000ms});
  const auto errors = client_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      errors[0], std::regex("Error while polling MQTT event loop: .*\\(reason code " + code +
                            "\\)\n -> Retrying in 1\\.0s\\.\\.\\.")))
      << errors[0];
  stop(run);
  const auto messages = capture.messages(kClientTarget);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "MQTT connection restored"), 1);
}

INSTANTIATE_TEST_SUITE_P(ReasonCodes, RetriedRefusal, ::testing::Values(0x80, 0x88, 0x89, 0x9F));

// Nothing listens on the port: the refused TCP connect is reported at once (not
// an endless "still connecting"), and the delays follow the back-off.
TEST_F(MqttClientTest, UnreachableBrokerBacksOffUpToAMinute) {
  auto client = make_client();
  auto stream = sdk_mqtt::client_status_stream(*client);
  EXPECT_EQ(rt.run(sdk_mqtt::next_client_status(stream)), ConnectionStatus::disconnected());
  RecordingSleeper sleeper(1000, 9);
  auto run = drive(client, sleeper.sleeper());
  ASSERT_TRUE(sleeper.wait_for(9));
  const std::vector<std::chrono::milliseconds> expected{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(sleeper.delays(), expected);

  const auto errors = client_errors();
  ASSERT_EQ(errors.size(), 9u);
  const std::vector<std::string> shown{"1.0", "2.0", "4.0", "8.0", "16.0", "32.0", "60.0", "60.0"};
  for (std::size_t i = 0; i < shown.size(); ++i)
    EXPECT_EQ(errors[i],
              "Error while polling MQTT event loop: I/O error: Connection refused (os error 111)\n"
              " -> Retrying in " +
                  shown[i] + "s...");

  // The same failure text again and again is announced once.
  const auto second = rt.run(sdk_mqtt::next_client_status(stream));
  EXPECT_EQ(second, ConnectionStatus::failed("I/O error: Connection refused (os error 111)"));
  auto third = rt.spawn(sdk_mqtt::next_client_status(stream));
  stop(run);
  client.reset();
  ASSERT_TRUE(third.wait());
  EXPECT_EQ(third.result.get(), std::nullopt) << "the stream ends with the client, unchanged";
}

// A host name that does not resolve is one more retried failure.
TEST_F(MqttClientTest, UnresolvableHostIsRetried) {
  // A slow resolver must not turn this into a connect time-out.
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  auto client = make_client(test_settings(nowhere.port(), "corvanta-test.invalid"));
  RecordingSleeper sleeper(1000, 2);
  auto run = drive(client, sleeper.sleeper());
  ASSERT_TRUE(sleeper.wait_for(2));
  const auto status = sdk_mqtt::current_client_status(client->status_receiver());
  EXPECT_EQ(status.kind, Kind::Failed);
  EXPECT_TRUE(status.text.starts_with("Failed to resolve the broker host: ")) << status.text;
  stop(run);
}

// A name whose first address is ::1, with the broker on 127.0.0.1 only: the
// refused IPv6 connect is followed by one over IPv4 within the same connect,
// and the certificate is still checked against the name. The name comes from
// an /etc/hosts of its own, so the case runs again in private mount and
// network namespaces.
TEST_F(MqttClientTest, EveryAddressFamilyOfTheNameIsTried) {
  constexpr const char* kInside = "CORVANTA_TEST_PRIVATE_HOSTS";
  if (!std::getenv(kInside)) {
    if (run_command({"/usr/bin/unshare", "-m", "-n", "/bin/true"}) != 0)
      GTEST_SKIP() << "no private namespaces here";
    TempDir dir;
    const auto hosts = dir.path() / "hosts";
    std::ofstream(hosts) << "::1 localhost\n127.0.0.1 localhost\n";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string script = std::string("mount --make-rprivate / && mount --bind \"$1\" ") +
                               "/etc/hosts && ip link set lo up && " + kInside +
                               "=1 exec \"$2\" --gtest_filter=\"$3\"";
    EXPECT_EQ(
        run_command({"/usr/bin/unshare", "-m", "-n", "/bin/sh", "-c", script, "sh", hosts.string(),
                     std::filesystem::read_symlink("/proc/self/exe"), filter}),
        0);
    return;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &found), 0);
  const int first_family = found->ai_family;
  freeaddrinfo(found);
  ASSERT_EQ(first_family, AF_INET6) << "the private /etc/hosts is not in use";

  Broker broker;
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  EXPECT_TRUE(sleeper.delays().empty()) << "connected without a retry";
  EXPECT_TRUE(client_errors().empty());
  stop(run);
}

// A peer that never answers: the connect gives up at its time-out (5 s
// unless the test shortens it) and is retried.
struct SilentCase {
  std::string stage;
  std::optional<std::chrono::milliseconds> connect_timeout;
  friend void PrintTo(const SilentCase& c, std::ostream* os) {
    *os << c.stage << ", time-out "
        << (c.connect_timeout ? std::to_string(c.connect_timeout->count()) + " ms" : "default");
  }
};

class SilentPeer : public MqttClientTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentPeer, TimesOutAtTheConnectTimeOut) {
  FakeBroker broker({"--connack", GetParam().stage + ",0x00"});
  auto settings = test_settings(broker.port());
  settings.connect_timeout = GetParam().connect_timeout;
  auto client = make_client(std::move(settings));
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected, 20s);
  const auto errors = client_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Error while polling MQTT event loop: Timed out while connecting to the broker\n"
            " -> Retrying in 1.0s...");
  stop(run);
}

INSTANTIATE_TEST_SUITE_P(Stages, SilentPeer,
                         ::testing::Values(SilentCase{"notls", 1s}, SilentCase{"silent", 1s},
                                           SilentCase{"silent", std::nullopt}));

// A broker that stops answering pings is a lost connection with a text of its
// own, whether the device's keep-alive or one the broker imposes runs out.
struct KeepAliveCase {
  std::uint64_t keep_alive;
  std::optional<int> server_keep_alive;
  friend void PrintTo(const KeepAliveCase& c, std::ostream* os) {
    *os << "keep-alive " << c.keep_alive << ", server keep-alive "
        << (c.server_keep_alive ? std::to_string(*c.server_keep_alive) : "none");
  }
};

class KeepAlive : public MqttClientTest, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(KeepAlive, TimeoutIsRetried) {
  const KeepAliveCase c = GetParam();
  std::vector<std::string> args{"--no-pingresp"};
  if (c.server_keep_alive) {
    args.push_back("--server-keep-alive");
    args.push_back(std::to_string(*c.server_keep_alive));
  }
  FakeBroker broker(args);
  auto settings = test_settings(broker.port());
  settings.keep_alive_secs = c.keep_alive;
  auto client = make_client(std::move(settings));
  RecordingSleeper sleeper(1000, 1);
  auto run = drive(client, sleeper.sleeper());
  broker.next("pingreq", 20s);
  ASSERT_TRUE(sleeper.wait_for(1, 30s));
  EXPECT_EQ(client_errors().at(0),
            "Error while polling MQTT event loop: The broker did not answer within the keep-alive "
            "interval\n -> Retrying in 1.0s...");
  stop(run);
}

INSTANTIATE_TEST_SUITE_P(Intervals, KeepAlive,
                         ::testing::Values(KeepAliveCase{5, std::nullopt}, KeepAliveCase{60, 1}));

// The broker's Receive Maximum bounds what the library holds; the rest waits
// in the request channel, whose ten places are the only queue.
TEST_F(MqttClientTest, InflightPublishesStopAtTheBrokersReceiveMaximum) {
  FakeBroker broker({"--receive-maximum", "3", "--no-puback"});
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  std::vector<Runtime::Task<std::expected<void, sdk_mqtt::MqttSdkError>>> publishes;
  for (int i = 0; i < 14; ++i) {
    publishes.push_back(
        rt.spawn(sdk_mqtt::mqtt_publish(*client, "t/" + std::to_string(i), "x", {})));
    if (i == 13) break;
    ASSERT_TRUE(publishes[i].wait()) << i;
    EXPECT_TRUE(publishes[i].result.get().has_value());
    if (i < 3) {
      EXPECT_EQ(broker.next("publish")["topic"], "t/" + std::to_string(i));
    }
  }
  EXPECT_FALSE(publishes[13].ready()) << "three in flight and ten queued: the fourteenth waits";
  stop(run);
  ASSERT_TRUE(publishes[13].wait());
  EXPECT_EQ(publishes[13].result.get().error().display(),
            "Mqtt Client Error: Failed to send mqtt requests to eventloop");
}

// A broker with a packet-size limit of 1,000 bytes (`extra` says whether its
// CONNACK advertises it and what shares the refusal's TLS record), and the
// publishes of the tests below: two small QoS 2 ones around a 2,000-byte one.
// The broker acknowledges nothing: the small ones stay in flight.
std::vector<std::string> limited_broker(std::vector<std::string> extra) {
  std::vector<std::string> args{"--max-packet-size", "1000", "--no-puback"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}
const std::string kBigPayload(2000, 'b');

void publish_around_a_big_one(Runtime& rt, const MqttClient& client,
                              sdk_mqtt::QoS big_qos = sdk_mqtt::QoS::ExactlyOnce) {
  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"t/before", "a"}, {"t/big", kBigPayload}, {"t/after", "c"}}) {
    sdk_mqtt::PublishOptions options;
    if (topic == "t/big") options.qos = big_qos;
    ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(client, topic, payload, options))) << topic;
  }
}

// The broker's DISCONNECT is logged with the reason code it carries, also
// when a PUBLISH shares its TLS record or messages are in flight (the library
// then reads on past the closed connection and reports a second disconnect,
// with code 0).
class RefusalReason : public MqttClientTest,
                      public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(RefusalReason, IsTheBrokers) {
  FakeBroker broker(limited_broker(GetParam()));
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  sleeper.hold();
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  publish_around_a_big_one(rt, *client);
  EXPECT_EQ(broker.next("too_large")["topic"], "t/big");
  ASSERT_TRUE(sleeper.wait_for(1));
  EXPECT_EQ(client_errors(),
            std::vector<std::string>{"Error while polling MQTT event loop: Disconnected by the "
                                     "broker: Packet too large (reason code 0x95)\n -> Retrying "
                                     "in 1.0s..."});
  sleeper.release();
  stop(run);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RefusalReason,
    ::testing::Values(std::vector<std::string>{},
                      std::vector<std::string>{"--refusal-behind",
                                               "registries/3/devices/abc/config"}),
    [](const auto& info) { return info.param.empty() ? "Alone" : "BehindAPublish"; });

// A message too large for the broker is dropped with an ERROR naming its
// topic and size, and is never sent again: whether the CONNACK advertised the
// limit (the library refuses the message) or not (the broker disconnects with
// 0x95, and the resumed session must not carry the message again, which
// would refuse it for ever). The messages in flight with it stay in the same
// session (re-sent under their own message ids), and the link carries what
// comes after. A QoS 0 message goes with the connection; it is named all the
// same, and the QoS 2 ones beside it stay.
struct TooLargeCase {
  std::string name;
  bool advertised;
  sdk_mqtt::QoS qos;  // of the big message
  friend void PrintTo(const TooLargeCase& c, std::ostream* os) { *os << c.name; }
};

class TooLargeMessage : public MqttClientTest,
                        public ::testing::WithParamInterface<TooLargeCase> {};

TEST_P(TooLargeMessage, IsDroppedAndTheRestGoOn) {
  const bool advertised = GetParam().advertised;
  FakeBroker broker(limited_broker(
      advertised
          ? std::vector<std::string>{"--advertise-max-packet-size"}
          : std::vector<std::string>{"--refusal-behind", "registries/3/devices/abc/config"}));
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  broker.next("connect");
  publish_around_a_big_one(rt, *client, GetParam().qos);
  ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, "t/next", "d", {})));

  // What the broker sees up to the first t/next it takes.
  std::vector<nlohmann::json> events;
  int too_large_seen = 0;
  while (events.empty() || events.back()["topic"] != "t/next") {
    for (auto& e : broker.until("publish")) {
      too_large_seen += e["event"] == "too_large";
      events.push_back(std::move(e));
    }
    ASSERT_LE(too_large_seen, 1) << "the big message was sent again";
  }
  std::vector<nlohmann::json> before;
  int too_large = 0;
  int connects = 0;
  for (const auto& e : events) {
    SCOPED_TRACE(e.dump());
    if (e["event"] == "too_large") {
      EXPECT_EQ(e["topic"], "t/big");
      ++too_large;
    }
    if (e["event"] == "connect") ++connects;
    if (e["event"] == "publish" && e["topic"] == "t/before") before.push_back(e);
  }
  EXPECT_EQ(too_large, advertised ? 0 : 1);
  EXPECT_EQ(connects, advertised ? 0 : 1);
  ASSERT_EQ(before.size(), advertised ? 1u : 2u);
  if (!advertised) {
    EXPECT_EQ(before[1]["mid"], before[0]["mid"]) << "re-sent in the same session";
    EXPECT_TRUE(before[1]["dup"].get<bool>());
  }
  // The link may report the CONNACK a moment after the library sent what was
  // in flight.
  wait_status(rt, *client, is_connected);
  expect_one_dropped("t/big", 2000);
  stop(run);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TooLargeMessage,
    ::testing::Values(TooLargeCase{"Advertised", true, sdk_mqtt::QoS::ExactlyOnce},
                      TooLargeCase{"Unadvertised", false, sdk_mqtt::QoS::ExactlyOnce},
                      TooLargeCase{"UnadvertisedAtMostOnce", false, sdk_mqtt::QoS::AtMostOnce}),
    [](const auto& info) { return info.param.name; });

TEST_F(MqttClientTest, SubscribeRequestsReachTheBrokerInOrder) {
  FakeBroker broker;
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  const std::vector<std::string> filters{
      "registries/3/devices/abc/actions", "registries/3/devices/abc/commands",
      "registries/3/devices/abc/config", "registries/3/devices/abc/pfwd/tx"};
  for (const auto& f : filters)
    EXPECT_TRUE(rt.run(sdk_mqtt::mqtt_subscribe(*client, f, sdk_mqtt::QoS::ExactlyOnce)));
  for (const auto& f : filters) {
    const auto sub = broker.next("subscribe");
    EXPECT_EQ(sub["topics"], nlohmann::json::parse(R"([{"topic":")" + f + R"(","qos":2}])"));
  }
  // A subscription this session holds already is not made again: sets
  // queued for connections that went down before they went out pile up.
  for (const auto& f : filters)
    EXPECT_TRUE(rt.run(sdk_mqtt::mqtt_subscribe(*client, f, sdk_mqtt::QoS::ExactlyOnce)));
  EXPECT_TRUE(rt.run(sdk_mqtt::mqtt_subscribe(*client, filters[0], sdk_mqtt::QoS::AtMostOnce)));
  EXPECT_EQ(broker.next("subscribe")["topics"],
            nlohmann::json::parse(R"([{"topic":")" + filters[0] + R"(","qos":0}])"));
  // An invalid filter is refused before anything is queued.
  auto bad = rt.run(sdk_mqtt::mqtt_subscribe(*client, "a/#/b", sdk_mqtt::QoS::ExactlyOnce));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Mqtt Client Error: Failed to send mqtt requests to eventloop");
  stop(run);
}

// An acknowledgement that refuses a subscription or a message is an ERROR
// naming what it refuses and why; the link goes on (nothing is retried).
struct RefusalCase {
  std::string name;
  std::vector<std::string> broker_args;
  // A subscription to `topic` when `qos` is empty, else a publication.
  std::optional<sdk_mqtt::QoS> qos;
  std::string topic;
  // The ERROR line before "(message id N): " and after it; none when empty.
  std::string subject;
  std::string reason;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusal : public MqttClientTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, IsLoggedWithWhatItRefuses) {
  const RefusalCase& c = GetParam();
  FakeBroker broker(c.broker_args);
  auto client = make_client(broker);
  auto messages = sdk_mqtt::subscribe_messages(*client);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  nlohmann::json sent;
  if (c.qos) {
    sdk_mqtt::PublishOptions options;
    options.qos = *c.qos;
    ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, c.topic, "x", options)));
    sent = broker.next("publish");
  } else {
    ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_subscribe(*client, c.topic, sdk_mqtt::QoS::ExactlyOnce)));
    sent = broker.next("subscribe");
  }
  // The broker answers before it takes this command: once its message is
  // in, the answer has been read.
  broker.command("publish registries/3/devices/abc/config 31");
  auto config = rt.run(
      [](runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> rx) -> asio::awaitable<bool> {
        for (;;) {
          auto m = co_await rx.recv();
          if (!m) co_return false;
          if ((*m)->get_if<sdk_mqtt::CloudMessage::Config>()) co_return true;
        }
      }(std::move(messages)));
  EXPECT_TRUE(config);
  std::vector<std::string> expected;
  if (!c.subject.empty())
    expected.push_back(c.subject + " (message id " + std::to_string(sent["mid"].get<int>()) +
                       "): " + c.reason);
  EXPECT_EQ(client_errors("The broker refused "), expected);
  EXPECT_TRUE(client_errors().empty()) << "the connection stays up";
  stop(run);
}

INSTANTIATE_TEST_SUITE_P(
    Acknowledgements, Refusal,
    ::testing::Values(
        RefusalCase{"SubAckForbidden",
                    {"--suback-code", "0x8F"},
                    std::nullopt,
                    "registries/3/devices/abc/config",
                    "The broker refused the subscription to registries/3/devices/abc/config",
                    "Topic Filter invalid (reason code 0x8F)"},
        RefusalCase{"PubAckRefused",
                    {"--puback-code", "0x90"},
                    sdk_mqtt::QoS::AtLeastOnce,
                    "registries/3/devices/abc/events/a",
                    "The broker refused the message on registries/3/devices/abc/events/a",
                    "Topic Name invalid (reason code 0x90)"},
        RefusalCase{"PubRecRefused",
                    {"--puback-code", "0x90"},
                    sdk_mqtt::QoS::ExactlyOnce,
                    "registries/3/devices/abc/events/b",
                    "The broker refused the message on registries/3/devices/abc/events/b",
                    "Topic Name invalid (reason code 0x90)"},
        RefusalCase{"PubAckNoSubscribers",
                    {"--puback-code", "0x10"},
                    sdk_mqtt::QoS::AtLeastOnce,
                    "registries/3/devices/abc/events/c",
                    "",
                    ""}),
    [](const auto& info) { return info.param.name; });

// Reads configuration messages "0".."count-1", pausing after every
// `pause_every`-th (0: never); the last value read.
asio::awaitable<int> read_configs_in_order(
    runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> rx, int count, int pause_every) {
  int last = -1;
  while (last < count - 1) {
    auto m = co_await rx.recv();
    if (!m) throw std::runtime_error(m.error().display());
    const auto* c = (*m)->get_if<sdk_mqtt::CloudMessage::Config>();
    if (!c) continue;
    if (c->value.get<int>() != last + 1) throw std::runtime_error("out of order");
    last = c->value.get<int>();
    if (pause_every > 0 && last % pause_every == 0) co_await runtime::sleep_for(5ms);
  }
  co_return last;
}

// Packets that arrive in one TLS record are decrypted at once: epoll sees
// nothing of the ones still inside OpenSSL. The library's own loop over them
// stops early once its internal socketpair is full (nobody drains it when the
// library's loop is not used), which takes a few hundred packets.
TEST_F(MqttClientTest, PacketsSharingATlsRecordAreAllRead) {
  FakeBroker broker;
  constexpr int kPackets = 1000;
  auto client = make_client(burst_settings(broker.port()));
  auto messages = sdk_mqtt::subscribe_messages(*client);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  broker.command("burst registries/3/devices/abc/config " + std::to_string(kPackets));
  // A slow receiver: the ring of 4 fills while bytes wait in OpenSSL.
  auto consumer = rt.spawn(read_configs_in_order(std::move(messages), kPackets, 100));
  ASSERT_TRUE(consumer.wait(10s)) << "packets left unread inside OpenSSL";
  EXPECT_EQ(consumer.result.get(), kPackets - 1);
  stop(run);
}

// Takes messages until cancelled.
asio::awaitable<int> drain(runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> rx) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) throw std::runtime_error(m.error().display());
  }
}

// Bytes to read on every turn do not hold the keep-alive back: with the
// broker streaming messages that need no answer, only a ping keeps the
// connection going.
TEST_F(MqttClientTest, KeepAliveGoesOnWhileReadingContinuously) {
  FakeBroker broker;
  auto settings = test_settings(broker.port());
  settings.keep_alive_secs = 5;
  auto client = make_client(std::move(settings));
  auto consumer = rt.spawn(drain(sdk_mqtt::subscribe_messages(*client)));
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  broker.command("stream registries/3/devices/abc/config 9");
  broker.next("pingreq", 9s);
  EXPECT_TRUE(client_errors().empty());
  stop(run);
  consumer.cancel();
}

// A length as MQTT writes it: a variable byte integer.
std::string varint(std::size_t n) {
  std::string out;
  do {
    out += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    n >>= 7;
  } while (n);
  return out;
}

// One MQTT packet as hex: the fixed header (with the remaining length) before
// `body`.
std::string packet_hex(std::uint8_t first, const std::string& body) {
  std::string bytes = static_cast<char>(first) + varint(body.size()) + body;
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

// A packet from the broker whose properties hold an identifier that MQTT 5
// does not define ends the connection as malformed, with the usual retry;
// the process goes on.
struct UndefinedPropertyCase {
  std::string packet;
  std::uint8_t identifier;
  friend void PrintTo(const UndefinedPropertyCase& c, std::ostream* os) {
    *os << c.packet << " with property 0x" << fmt::format("{:02X}", c.identifier);
  }
};

class UndefinedProperty : public MqttClientTest,
                          public ::testing::WithParamInterface<UndefinedPropertyCase> {};

TEST_P(UndefinedProperty, EndsTheConnectionNotTheProcess) {
  const auto& c = GetParam();
  // The property: its identifier and a byte that would be its value.
  const std::string props{'\x02', static_cast<char>(c.identifier), '\x01'};
  std::vector<std::string> args;
  if (c.packet == "CONNACK")
    args = {"--connack-properties", fmt::format("{:02x}01,", c.identifier)};
  FakeBroker broker(args);
  // Resuming from the start: the connection after the fault is the second.
  auto settings = test_settings(broker.port());
  settings.clean_start = false;
  auto client = make_client(std::move(settings));
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  broker.next("connect");
  if (c.packet != "CONNACK") {
    wait_status(rt, *client, is_connected);
    const std::string topic = "registries/3/devices/abc/config";
    std::string raw;
    if (c.packet == "PUBLISH")
      raw = packet_hex(0x30,
                       std::string{'\0', static_cast<char>(topic.size())} + topic + props + "0");
    else if (c.packet == "SUBACK")
      raw = packet_hex(0x90, std::string{'\0', '\x01'} + props + '\0');
    else if (c.packet == "PUBREC")
      raw = packet_hex(0x50, std::string{'\0', '\x01', '\0'} + props);
    else
      raw = packet_hex(0xE0, std::string{'\0'} + props);
    broker.command("raw " + raw);
  }
  EXPECT_EQ(broker.next("connect")["n"], 1) << "reconnected";
  wait_status(rt, *client, is_connected);
  EXPECT_EQ(sleeper.delays(), std::vector<std::chrono::milliseconds>{1000ms});
  const auto errors = client_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Error while polling MQTT event loop: MQTT protocol error: Malformed packet.\n"
            " -> Retrying in 1.0s...");
  stop(run);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, UndefinedProperty, ::testing::ValuesIn([] {
      std::vector<UndefinedPropertyCase> cases;
      for (std::string packet : {"CONNACK", "PUBLISH", "SUBACK", "PUBREC", "DISCONNECT"})
        for (std::uint8_t id : {0x00, 0x7F}) cases.push_back({packet, id});
      return cases;
    }()),
    [](const auto& info) {
      return fmt::format("{}_0x{:02X}", info.param.packet, info.param.identifier);
    });

// The values of the configuration messages up to the first of value `last`.
asio::awaitable<std::vector<nlohmann::json>> configs_until(
    runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage>& rx, int last) {
  std::vector<nlohmann::json> values;
  while (values.empty() || values.back() != last) {
    auto m = co_await rx.recv();
    if (!m) throw std::runtime_error(m.error().display());
    if (const auto* c = (*m)->get_if<sdk_mqtt::CloudMessage::Config>()) values.push_back(c->value);
  }
  co_return values;
}

// A QoS 2 message from the broker got its PUBREC, then the link dropped
// before the PUBREL. The next CONNACK says the session is gone, and the
// broker reuses the packet identifier for a new message: the new one is
// delivered, not the old one.
TEST_F(MqttClientTest, SessionLossForgetsAnUnreleasedIncomingMessage) {
  FakeBroker broker({"--session-present", "0", "--no-pubrel", "1,0"});
  auto settings = test_settings(broker.port());
  settings.clean_start = false;
  auto client = make_client(std::move(settings));
  auto messages = sdk_mqtt::subscribe_messages(*client);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  broker.next("connect");
  wait_status(rt, *client, is_connected);
  const std::string config = "publish registries/3/devices/abc/config ";
  broker.command(config + "31 2");  // "1"
  EXPECT_EQ(broker.next("pubrec")["mid"], 1);
  broker.command("drop");
  EXPECT_EQ(broker.next("connect")["n"], 1);
  broker.command(config + "32 2");  // "2", under the same identifier
  EXPECT_EQ(broker.next("pubrec")["mid"], 1);
  EXPECT_EQ(rt.run(configs_until(messages, 2)), std::vector<nlohmann::json>{2});
  stop(run);
}

// A QoS 1 or 2 configuration message from the broker under `mid`, and its PUBREL.
std::string config_hex(int qos, std::uint8_t mid, const std::string& payload, bool dup = false) {
  const std::string topic = "registries/3/devices/abc/config";
  return packet_hex(0x30 | (dup ? 0x08 : 0) | (qos << 1),
                    std::string{'\0', static_cast<char>(topic.size())} + topic +
                        std::string{'\0', static_cast<char>(mid), '\0'} + payload);
}
std::string pubrel_hex(std::uint8_t mid) {
  return packet_hex(0x62, std::string{'\0', static_cast<char>(mid)});
}

// A client that resumes its session on every connection, against a fake
// broker that leaves the PUBRELs to the test: a QoS 2 configuration "1" from
// the broker got its PUBREC, then the link dropped before the PUBREL.
class UnreleasedIncomingMessage : public MqttClientTest {
 protected:
  void start_and_drop(std::vector<std::string> broker_args, std::uint8_t mid) {
    start(std::move(broker_args), mid);
    broker->command("drop");
  }
  // As above, the link still up.
  void start(std::vector<std::string> broker_args, std::uint8_t mid) {
    broker_args.insert(broker_args.end(), {"--no-pubrel", "1"});
    broker.emplace(std::move(broker_args));
    auto settings = test_settings(broker->port());
    settings.clean_start = false;
    client = make_client(std::move(settings));
    messages.emplace(sdk_mqtt::subscribe_messages(*client));
    run.emplace(drive(client, sleeper.sleeper()));
    broker->next("connect");
    wait_status(rt, *client, is_connected);
    broker->command("raw " + config_hex(2, mid, "1"));
    EXPECT_EQ(broker->next("pubrec")["mid"], mid);
  }
  void TearDown() override {
    if (run) stop(*run);
  }

  std::optional<FakeBroker> broker;
  std::shared_ptr<MqttClient> client;
  std::optional<runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage>> messages;
  RecordingSleeper sleeper;
  std::optional<Runtime::Task<std::expected<void, sdk_mqtt::MqttSdkError>>> run;
};

// A refusal says no session, as every refusal does, while the broker keeps
// it: the connection after the refusal resumes it, and the broker's PUBREL
// delivers the message, once.
struct RefusalBeforeResumeCase {
  std::optional<std::string> refusal;
  friend void PrintTo(const RefusalBeforeResumeCase& c, std::ostream* os) {
    *os << "refusal " << c.refusal.value_or("none");
  }
};

class RefusalBeforeResume : public UnreleasedIncomingMessage,
                            public ::testing::WithParamInterface<RefusalBeforeResumeCase> {};

TEST_P(RefusalBeforeResume, KeepsTheUnreleasedIncomingMessage) {
  const auto& c = GetParam();
  if (c.refusal)
    start_and_drop({"--connack", "0x00," + *c.refusal + ",0x00", "--session-present", "0,0,1"}, 1);
  else
    start_and_drop({"--session-present", "0,1"}, 1);
  const int resumed = c.refusal ? 2 : 1;
  for (int n = 1; n <= resumed; ++n) EXPECT_EQ(broker->next("connect")["n"], n);
  broker->command("raw " + pubrel_hex(1));
  broker->command("publish registries/3/devices/abc/config 32");  // "2", QoS 0
  EXPECT_EQ(rt.run(configs_until(*messages, 2)), (std::vector<nlohmann::json>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalBeforeResume,
                         ::testing::Values(RefusalBeforeResumeCase{std::nullopt},
                                           RefusalBeforeResumeCase{"0x89"},
                                           RefusalBeforeResumeCase{"0x97"}),
                         [](const auto& info) { return info.param.refusal.value_or("none"); });

// The broker sends the PUBLISH again (DUP, same identifier) on the resumed
// session. It is the same message: PUBREC again, one delivery at the PUBREL,
// and the next message under that identifier is the next one delivered.
TEST_F(UnreleasedIncomingMessage, SentAgainIsDeliveredOnce) {
  start_and_drop({"--session-present", "0,1"}, 5);
  EXPECT_EQ(broker->next("connect")["n"], 1);
  broker->command("raw " + config_hex(2, 5, "1", true));
  EXPECT_EQ(broker->next("pubrec")["mid"], 5) << "the PUBLISH sent again is answered again";
  broker->command("raw " + pubrel_hex(5));
  broker->command("raw " + config_hex(2, 5, "2"));
  EXPECT_EQ(broker->next("pubrec")["mid"], 5);
  broker->command("raw " + pubrel_hex(5));
  broker->command("publish registries/3/devices/abc/config 33");  // "3", QoS 0
  EXPECT_EQ(rt.run(configs_until(*messages, 3)), (std::vector<nlohmann::json>{1, 2, 3}));
}

// The PUBREL releases the message even when its PUBCOMP cannot be written (the
// broker or a middlebox reset the connection just then): the broker counts it
// delivered, so it is delivered, and the PUBREL the broker sends again on the
// resumed session, for the PUBCOMP, delivers nothing new.
TEST_F(UnreleasedIncomingMessage, IsDeliveredWhenItsPubcompCannotBeWritten) {
  start({"--session-present", "0,1"}, 1);
  // A QoS 1 configuration "2" ahead of the PUBREL, in one write, and the
  // connection closed behind them: the PUBACK meets the closed end, whose
  // reset fails the PUBCOMP's write.
  broker->command("raw " + config_hex(1, 2, "2") + pubrel_hex(1) + " close");
  EXPECT_EQ(broker->next("connect")["n"], 1);
  broker->command("raw " + pubrel_hex(1));
  EXPECT_EQ(broker->next("pubcomp")["mid"], 1);
  broker->command("publish registries/3/devices/abc/config 33");  // "3", QoS 0
  EXPECT_EQ(rt.run(configs_until(*messages, 3)), (std::vector<nlohmann::json>{2, 1, 3}));
}

// Acknowledgements for identifiers not in flight (a PUBREL again after a
// PUBCOMP lost with the connection, or a faulty broker) with a Reason String:
// the library reads the properties and must free them whatever it finds.
struct UnknownAckCase {
  std::string packet;
  std::uint8_t first;
  friend void PrintTo(const UnknownAckCase& c, std::ostream* os) { *os << c.packet; }
};

class UnknownIdentifierAck : public MqttClientTest,
                             public ::testing::WithParamInterface<UnknownAckCase> {};

TEST_P(UnknownIdentifierAck, FreesItsProperties) {
  constexpr int kPackets = 4000;
  constexpr int kPerCommand = 500;
  const std::string reason(1000, 'r');
  // A Reason String (0x1F) of 1,000 (0x03E8) bytes.
  const std::string props = std::string{'\x1F', '\x03', '\xE8'} + reason;
  // Identifier 0x7777, none in flight; reason code 0 (Success).
  const std::string ack = packet_hex(
      GetParam().first, std::string{'\x77', '\x77', '\0'} + varint(props.size()) + props);
  std::string batch;
  for (int i = 0; i < kPerCommand; ++i) batch += ack;

  FakeBroker broker;
  auto client = make_client(broker);
  auto messages = sdk_mqtt::subscribe_messages(*client);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  // A configuration delivered after them: the link has read every packet
  // before it.
  const std::string config = "publish registries/3/devices/abc/config ";
  broker.command(config + "30");
  rt.run(configs_until(messages, 0));
  // The capture keeps every DEBUG line of the library, two a packet: it must
  // not count as growth.
  auto* observer = base::log::observe(nullptr);
  const auto before = mallinfo2().uordblks;
  for (int sent = 0; sent < kPackets; sent += kPerCommand) broker.command("raw " + batch);
  broker.command(config + "31");
  rt.run(configs_until(messages, 1));
  const auto after = mallinfo2().uordblks;
  base::log::observe(observer);
  const auto grown = static_cast<long long>(after) - static_cast<long long>(before);
#if defined(__SANITIZE_ADDRESS__)
  // mallinfo2 knows nothing of AddressSanitizer's heap: its leak check at
  // exit reports what stays.
  (void)grown;
#else
  EXPECT_LT(grown, kPackets * static_cast<long long>(reason.size()) / 4)
      << "the heap grew by " << grown << " bytes over " << kPackets << " packets";
#endif
  stop(run);
}

INSTANTIATE_TEST_SUITE_P(Packets, UnknownIdentifierAck,
                         ::testing::Values(UnknownAckCase{"PUBACK", 0x40},
                                           UnknownAckCase{"PUBREL", 0x62},
                                           UnknownAckCase{"PUBCOMP", 0x70}),
                         [](const auto& info) { return info.param.packet; });

// A session resumed under a lower Receive Maximum, one, with a QoS 2 message
// the broker had PUBREC'd and two QoS 1 ones it had not acknowledged: the
// PUBREC'd one is in flight until its PUBCOMP, wherever it stands in the
// session, and only an acknowledgement of a message in flight makes room for
// the next; one for an identifier not in flight makes none. The broker says
// when more are in flight than its maximum (a strict one ends the connection
// with 0x93). It acknowledges nothing by itself: the test does, one at a time.
struct ReceiveMaximumCase {
  std::string name;
  bool held_first;    // the PUBREC'd one was published before the other two
  std::string stray;  // an acknowledgement for an identifier not in flight, or none
  friend void PrintTo(const ReceiveMaximumCase& c, std::ostream* os) { *os << c.name; }
};

class ResumedUnderAReceiveMaximum : public MqttClientTest,
                                    public ::testing::WithParamInterface<ReceiveMaximumCase> {};

TEST_P(ResumedUnderAReceiveMaximum, KeepsToIt) {
  const auto& c = GetParam();
  FakeBroker broker(
      {"--no-puback", "--no-pubcomp", "--receive-maximum", "0,1", "--session-present", "0,1"});
  auto client = make_client(broker);
  auto messages = sdk_mqtt::subscribe_messages(*client);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  broker.next("connect");
  sdk_mqtt::PublishOptions at_least_once;
  at_least_once.qos = sdk_mqtt::QoS::AtLeastOnce;
  int held = 0;
  auto publish_held = [&] {
    ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, "t/held", "h", {})));
    held = broker.next("publish")["mid"];
    broker.command(fmt::format("ack {}", held));  // PUBREC; the PUBCOMP waits for the resume
    EXPECT_EQ(broker.next("pubrel")["mid"], held);
  };
  if (c.held_first) publish_held();
  std::vector<int> unacknowledged;
  for (const std::string topic : {"t/a", "t/b"}) {
    ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, topic, "x", at_least_once)));
    unacknowledged.push_back(broker.next("publish")["mid"]);
  }
  if (!c.held_first) publish_held();
  broker.command("drop");
  EXPECT_EQ(broker.next("connect")["n"], 1);

  // What the broker sees up to the next `name` event; none past its maximum.
  auto next = [&](const std::string& name) {
    const auto events = broker.until(name);
    for (const auto& e : events) EXPECT_NE(e["event"], "receive_maximum_exceeded") << e.dump();
    return events.back();
  };
  EXPECT_EQ(next("pubrel")["mid"], held);
  if (!c.stray.empty()) {
    broker.command("raw " + c.stray);
    // Read by the link once the configuration behind it arrives.
    broker.command("publish registries/3/devices/abc/config 31");  // "1", QoS 0
    rt.run(configs_until(messages, 1));
  }
  broker.command(fmt::format("ack {}", held));  // PUBCOMP
  for (const int mid : unacknowledged) {
    const auto sent = next("publish");
    EXPECT_EQ(sent["mid"], mid);
    EXPECT_TRUE(sent["dup"]) << "sent before the drop";
    broker.command(fmt::format("ack {}", mid));
  }
  stop(run);
}

// Identifier 0x7777 is in flight in no row.
INSTANTIATE_TEST_SUITE_P(
    Sessions, ResumedUnderAReceiveMaximum,
    ::testing::Values(ReceiveMaximumCase{"HeldFirst", true, ""},
                      ReceiveMaximumCase{"HeldBehindTheOthers", false, ""},
                      ReceiveMaximumCase{"StrayPuback", true, packet_hex(0x40, "\x77\x77")},
                      ReceiveMaximumCase{"StrayPubcomp", true, packet_hex(0x70, "\x77\x77")},
                      ReceiveMaximumCase{"StrayRefusingPubrec", true,
                                         packet_hex(0x50, "\x77\x77\x92")}),
    [](const auto& info) { return info.param.name; });

// A message the broker has PUBREC'd cannot leave the session: only its PUBREL
// goes out again. When a message smaller than that one is refused as too
// large, the refused one is dropped, not the largest in flight: whether the
// broker's limit fell while the session was away (the big one completed but
// for its PUBCOMP on the connection before), or its Receive Maximum fell too,
// to two and then to one, which the held one takes (the next publication
// waits for its PUBCOMP).
struct HeldCase {
  std::string name;
  std::vector<std::string> broker;
  bool refused_first;  // the refused one was published, unacknowledged, before
  friend void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }
};

class TooLargeBesideAHeldOne : public MqttClientTest,
                               public ::testing::WithParamInterface<HeldCase> {};

TEST_P(TooLargeBesideAHeldOne, DropsTheOneThatCanStillGo) {
  const auto& c = GetParam();
  FakeBroker broker(c.broker);
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  broker.next("connect");
  const std::string big(1500, 'b');
  if (c.refused_first) {
    ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, "t/big", big, {})));
  }
  ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, "t/held", std::string(2000, 'h'), {})));
  if (c.refused_first) {
    EXPECT_EQ(broker.next("publish")["topic"], "t/big");
  }
  const auto held_publish = broker.next("publish");
  EXPECT_EQ(held_publish["topic"], "t/held");
  const int held_mid = held_publish["mid"];
  // The broker acknowledges nothing on its own here: only the held one.
  if (c.refused_first)
    broker.command("raw " + packet_hex(0x50, {static_cast<char>(held_mid >> 8),
                                              static_cast<char>(held_mid & 0xFF)}));
  EXPECT_EQ(broker.next("pubrel")["mid"], held_mid);
  broker.command("drop");
  EXPECT_EQ(broker.next("connect")["n"], 1);
  if (!c.refused_first) {
    EXPECT_EQ(broker.next("pubrel")["mid"], held_mid);
    ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, "t/big", big, {})));
  }
  EXPECT_EQ(broker.next("too_large")["topic"], "t/big");
  EXPECT_EQ(broker.next("connect")["n"], 2);
  ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, "t/next", "d", {})));
  std::vector<nlohmann::json> pubrels;
  for (auto events = broker.until("publish"); const auto& e : events) {
    SCOPED_TRACE(e.dump());
    EXPECT_NE(e["event"], "too_large") << "the refused message was sent again";
    if (e["event"] == "publish") {
      EXPECT_EQ(e["topic"], "t/next");
    }
    if (e["event"] == "pubrel") pubrels.push_back(e);
  }
  ASSERT_EQ(pubrels.size(), 1u) << "the held message stays in the session";
  EXPECT_EQ(pubrels[0]["mid"], held_mid);
  expect_one_dropped("t/big", 1500);
  stop(run);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, TooLargeBesideAHeldOne,
    ::testing::Values(HeldCase{"LimitFell", {"--max-packet-size", "0,1000", "--no-pubcomp"}, false},
                      HeldCase{"ReceiveMaximumFellToo",
                               {"--max-packet-size", "0,1000", "--no-pubcomp", "1,1,0",
                                "--no-puback", "1,0", "--receive-maximum", "0,2,1"},
                               true}),
    [](const auto& info) { return info.param.name; });

// A publication in flight when the session resumes with a broker whose
// Maximum QoS is now lower goes at that maximum under its message id (a WARN
// naming it), or is dropped with an ERROR under a maximum of 0; the session
// goes on. Sent again as it was, it would be refused (DISCONNECT 0x9B) on
// every connection.
struct AboveMaximumCase {
  std::string name;
  sdk_mqtt::QoS qos;  // of the publication in flight
  int maximum;        // the next CONNACK's Maximum QoS
  friend void PrintTo(const AboveMaximumCase& c, std::ostream* os) { *os << c.name; }
};

class InflightAboveMaximumQos : public MqttClientTest,
                                public ::testing::WithParamInterface<AboveMaximumCase> {};

TEST_P(InflightAboveMaximumQos, GoesAtTheMaximumOrIsDropped) {
  const auto& c = GetParam();
  FakeBroker broker({"--no-puback", "1,0", "--maximum-qos", fmt::format("2,{}", c.maximum)});
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  broker.next("connect");
  sdk_mqtt::PublishOptions options;
  options.qos = c.qos;
  ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, "t/held", "a", options)));
  const auto first = broker.next("publish");
  broker.command("drop");
  EXPECT_EQ(broker.next("connect")["n"], 1);
  ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_publish(*client, "t/next", "b", {})));

  std::vector<nlohmann::json> held;
  for (;;) {
    const auto e = broker.next("publish");
    if (e["topic"] == "t/next") {
      EXPECT_EQ(e["qos"], c.maximum);
      break;
    }
    held.push_back(e);
  }
  if (c.maximum > 0) {
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["qos"], c.maximum);
    EXPECT_EQ(held[0]["mid"], first["mid"]);
  } else {
    EXPECT_TRUE(held.empty());
  }
  EXPECT_EQ(sleeper.delays().size(), 1u) << "one reconnection, for the drop";
  // The link may report the CONNACK a moment after the library sent what was
  // in flight.
  wait_status(rt, *client, is_connected);
  // Said once, at WARN when it still goes, at ERROR when it is dropped.
  std::vector<LogRecord> named;
  for (const auto& r : capture.records())
    if (r.target == kClientTarget && r.message.find("\"t/held\"") != std::string::npos)
      named.push_back(r);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].level, c.maximum > 0 ? base::log::Level::Warn : base::log::Level::Error)
      << named[0].message;
  stop(run);
}

INSTANTIATE_TEST_SUITE_P(
    Maximums, InflightAboveMaximumQos,
    ::testing::Values(AboveMaximumCase{"ExactlyOnceUnderOne", sdk_mqtt::QoS::ExactlyOnce, 1},
                      AboveMaximumCase{"ExactlyOnceUnderZero", sdk_mqtt::QoS::ExactlyOnce, 0},
                      AboveMaximumCase{"AtLeastOnceUnderZero", sdk_mqtt::QoS::AtLeastOnce, 0}),
    [](const auto& info) { return info.param.name; });

// --- against a real mosquitto --------------------------------------------

struct Published {
  std::string name;
  std::function<asio::awaitable<std::expected<void, sdk_mqtt::MqttSdkError>>(const MqttClient&)>
      publish;
  std::string topic;
  std::string payload;
  int qos;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> user_properties;
};

TEST_F(MqttClientTest, PublishesReachACloudSubscriber) {
  Broker broker;
  CloudClient cloud(broker.plain_port());
  cloud.subscribe("registries/#");
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);

  using namespace sdk_mqtt;
  const std::vector<Published> cases{
      {"command status",
       [](const MqttClient& c) {
         return publish_command_status(
             c, CommandStatusReport{"Rebooting...", 12, CommandStatus::Ongoing, {}});
       },
       "registries/3/devices/abc/commands/12",
       R"({"status":"ongoing","message":"Rebooting..."})",
       2,
       std::nullopt,
       {}},
      {"telemetry with options",
       [](const MqttClient& c) {
         PublishOptions o;
         o.qos = QoS::AtLeastOnce;
         o.content_type = "application/octet-stream";
         o.user_properties = std::map<std::string, std::string>{{"k", "v"}};
         return publish_telemetry(c, TelemetryMessage{std::string("\0\1x", 3), "a/b", o});
       },
       "registries/3/devices/abc/events/a/b",
       std::string("\0\1x", 3),
       1,
       "application/octet-stream",
       {{"k", "v"}}},
      {"heartbeat",
       [](const MqttClient& c) { return publish_heartbeat(c, HeartBeat{90}); },
       "registries/3/devices/abc/heartbeat",
       R"({"uptime":90})",
       2,
       std::nullopt,
       {}},
      {"qos 0 states",
       [](const MqttClient& c) {
         PublishOptions o;
         o.qos = QoS::AtMostOnce;
         return publish_states(c, StatesReport{5, {}, nullptr}, o);
       },
       "registries/3/devices/abc/states",
       R"({"timestamp":5,"beacons":[]})",
       0,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) EXPECT_TRUE(rt.run(c.publish(*client))) << c.name;
  const auto got = cloud.wait_messages(cases.size());
  ASSERT_EQ(got.size(), cases.size());
  // The broker forwards a QoS 2 message only once its exchange completes, so
  // different QoS levels may overtake each other: match by topic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it =
        std::find_if(got.begin(), got.end(), [&](const auto& m) { return m.topic == c.topic; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->payload, c.payload);
    EXPECT_EQ(it->qos, c.qos);
    EXPECT_EQ(it->content_type, c.content_type);
    EXPECT_EQ(it->user_properties, c.user_properties);
  }

  // Wildcards never leave the device, nor topics the broker would answer
  // by dropping the connection (a NUL character, more than 65,535 bytes).
  const std::vector<std::string> refused{"x/+", "#", std::string("a\0b", 3),
                                         std::string(65535, 'a')};
  for (const std::string& sub : refused) {
    auto r = rt.run(publish_telemetry(*client, TelemetryMessage{"p", sub, {}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Mqtt Client Error: Failed to send mqtt requests to eventloop");
  }
  stop(run);

  // The teardown closes the connection without a DISCONNECT.
  client.reset();
  const std::string id = "projects/1/regions/2/registries/3/devices/abc";
  EXPECT_TRUE(broker.wait_log("Client " + id + " closed its connection.")) << broker.log_text();
}

// Each CONNACK's Maximum QoS holds for its connection only, and under it a
// publication asking for more goes at the broker's maximum (one WARN per
// connection), waited for or not: a limit of 1, then none, then 0.
TEST_F(MqttClientTest, PublicationsAboveTheBrokersMaximumQosGoAtTheMaximum) {
  Broker broker;
  broker.stop();
  broker.set_max_qos(1);
  broker.start();
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.records())
      if (r.target == kClientTarget && r.level == base::log::Level::Warn &&
          r.message.starts_with("The broker takes QoS "))
        ++n;
    return n;
  };

  struct Phase {
    int max_qos;
    std::size_t warnings;
  };
  for (const Phase phase : {Phase{1, 1}, Phase{2, 1}, Phase{0, 2}}) {
    SCOPED_TRACE(phase.max_qos);
    if (phase.max_qos != 1) {
      sleeper.hold();
      broker.stop();
      wait_status(rt, *client, is_failed);
      broker.set_max_qos(phase.max_qos);
      broker.start();
      sleeper.release();
      wait_status(rt, *client, is_connected);
    }
    CloudClient cloud(broker.plain_port());
    cloud.subscribe("registries/#");
    EXPECT_TRUE(rt.run(sdk_mqtt::publish_heartbeat(*client, sdk_mqtt::HeartBeat{1})));
    EXPECT_TRUE(rt.run(sdk_mqtt::publish_command_status(
        *client, sdk_mqtt::CommandStatusReport{"done", 7, sdk_mqtt::CommandStatus::Success, {}})));
    EXPECT_TRUE(sdk_mqtt::try_publish_telemetry(*client, sdk_mqtt::TelemetryMessage{"t", "a", {}}));
    const auto got = cloud.wait_messages(3);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& m : got) EXPECT_EQ(m.qos, phase.max_qos) << m.topic;
    EXPECT_EQ(warnings(), phase.warnings);
  }
  const auto messages = capture.messages(kClientTarget);
  EXPECT_TRUE(std::none_of(messages.begin(), messages.end(),
                           [](const auto& m) { return m.starts_with("Dropped MQTT request"); }));
  stop(run);
}

// Cloud-side publishes arrive decoded; a payload that does not decode is
// logged and dropped, and the connection carries on. A burst of QoS 2
// messages (TLS records pile up inside OpenSSL, and the library's default
// Receive Maximum of 20 would be overrun) arrives whole.
TEST_F(MqttClientTest, IncomingMessagesAreBroadcastWithoutLoss) {
  Broker broker;
  CloudClient cloud(broker.plain_port());
  constexpr int kBurst = 200;
  auto client = make_client(burst_settings(broker.port()));
  auto messages = sdk_mqtt::subscribe_messages(*client);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_subscribe(*client, "registries/3/devices/abc/config",
                                              sdk_mqtt::QoS::ExactlyOnce)));
  ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_subscribe(*client, "registries/3/devices/abc/commands",
                                              sdk_mqtt::QoS::ExactlyOnce)));
  // A subscription is only queued: publish once the broker holds both.
  ASSERT_TRUE(broker.wait_log("abc/config"));
  ASSERT_TRUE(broker.wait_log("abc/commands"));

  auto consumer = rt.spawn([](runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> rx)
                               -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    while (values.size() < static_cast<std::size_t>(kBurst)) {
      auto m = co_await rx.recv();
      if (!m) throw std::runtime_error(m.error().display());
      if (const auto* c = (*m)->get_if<sdk_mqtt::CloudMessage::Config>())
        values.push_back(c->value.get<int>());
    }
    co_return values;
  }(std::move(messages)));

  cloud.publish("registries/3/devices/abc/commands", "{not json", 2);
  for (int i = 0; i < kBurst; ++i)
    cloud.publish("registries/3/devices/abc/config", std::to_string(i), 2);
  ASSERT_TRUE(consumer.wait(30s));
  std::vector<int> expected(kBurst);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(consumer.result.get(), expected);

  EXPECT_TRUE(client_errors().empty()) << "no connection error during the burst";
  const auto dropped = client_errors("Error while handling MQTT event: ");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(
      dropped[0].starts_with("Error while handling MQTT event: Failed to deserialize json: "))
      << dropped[0];
  stop(run);
}

// A receiver that takes nothing holds the link back only for the bound;
// then it loses the oldest messages and the others go on without loss.
TEST_F(MqttClientTest, StalledReceiverLosesMessagesOnlyAfterTheBound) {
  FakeBroker broker;
  constexpr int kPackets = 200;
  auto settings = burst_settings(broker.port());
  settings.stalled_receiver_bound = 300ms;
  auto client = make_client(std::move(settings));
  auto stalled = sdk_mqtt::subscribe_messages(*client);
  auto messages = sdk_mqtt::subscribe_messages(*client);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);
  broker.command("burst registries/3/devices/abc/config " + std::to_string(kPackets));
  auto consumer = rt.spawn(read_configs_in_order(std::move(messages), kPackets, 0));
  ASSERT_TRUE(consumer.wait(10s)) << "the stalled receiver held the link for good";
  EXPECT_EQ(consumer.result.get(), kPackets - 1);
  auto first = stalled.try_recv();
  ASSERT_TRUE(first && !first->has_value());
  EXPECT_EQ(first->error().kind, runtime::broadcast::RecvError::Kind::Lagged);
  std::size_t warnings = 0;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn &&
        r.message == "A receiver of cloud messages took none for 0.3s: it loses the oldest")
      ++warnings;
  EXPECT_EQ(warnings, 1u) << "one hold given up, then the stalled receiver holds nobody back";
  stop(run);
}

// Messages the broker queued for a kept session arrive in one burst when
// the device comes back; mosquitto 2.0.11 then overshoots a small Receive
// Maximum, which would make the library drop the connection.
TEST_F(MqttClientTest, QueuedBurstOfAKeptSessionArrivesWhole) {
  Broker broker;
  CloudClient cloud(broker.plain_port());
  constexpr int kBurst = 200;
  auto settings = [&broker] {
    auto s = burst_settings(broker.port());
    s.clean_start = false;
    return s;
  };
  {
    auto first = make_client(settings());
    RecordingSleeper sleeper;
    auto run = drive(first, sleeper.sleeper());
    wait_status(rt, *first, is_connected);
    ASSERT_TRUE(rt.run(sdk_mqtt::mqtt_subscribe(*first, "registries/3/devices/abc/config",
                                                sdk_mqtt::QoS::ExactlyOnce)));
    ASSERT_TRUE(broker.wait_log("abc/config"));
    stop(run);
  }
  ASSERT_TRUE(broker.wait_log("closed its connection."));
  for (int i = 0; i < kBurst; ++i)
    cloud.publish("registries/3/devices/abc/config", std::to_string(i), 2);
  cloud.subscribe("registries/3/devices/abc/config");  // a round trip: all 200 are in

  auto client = make_client(settings());
  auto messages = sdk_mqtt::subscribe_messages(*client);
  auto consumer = rt.spawn(
      [](runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> rx) -> asio::awaitable<int> {
        int received = 0;
        while (received < kBurst) {
          auto m = co_await rx.recv();
          if (!m) throw std::runtime_error(m.error().display());
          if ((*m)->get_if<sdk_mqtt::CloudMessage::Config>()) ++received;
        }
        co_return received;
      }(std::move(messages)));
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  ASSERT_TRUE(consumer.wait(30s));
  EXPECT_EQ(consumer.result.get(), kBurst);
  EXPECT_TRUE(client_errors().empty());
  stop(run);
}

// During an outage the event loop takes no requests: ten publishes are
// queued at once, the eleventh waits, and after the reconnection (on the
// same handle) all eleven go out in order.
TEST_F(MqttClientTest, TenRequestsWaitOutAnOutage) {
  auto broker = std::make_unique<Broker>();
  auto client = make_client(*broker);
  RecordingSleeper sleeper(20);
  auto run = drive(client, sleeper.sleeper());
  wait_status(rt, *client, is_connected);

  sleeper.hold();
  broker->stop();
  wait_status(rt, *client, is_failed);
  std::vector<Runtime::Task<std::expected<void, sdk_mqtt::MqttSdkError>>> publishes;
  for (std::uint64_t i = 0; i < 11; ++i) {
    publishes.push_back(rt.spawn(sdk_mqtt::publish_heartbeat(*client, sdk_mqtt::HeartBeat{i})));
    if (i < 10) {
      ASSERT_TRUE(publishes[i].wait()) << i;
    }
  }
  EXPECT_FALSE(publishes[10].ready());

  broker->start();
  CloudClient cloud(broker->plain_port());
  cloud.subscribe("registries/#");
  sleeper.release();
  ASSERT_TRUE(publishes[10].wait(20s));
  const auto got = cloud.wait_messages(11);
  ASSERT_EQ(got.size(), 11u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(got[i].payload, fmt::format(R"({{"uptime":{}}})", i));
  EXPECT_EQ(sdk_mqtt::current_client_status(client->status_receiver()),
            ConnectionStatus::connected());
  const auto infos = capture.messages(kClientTarget);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "MQTT connection restored"), 1);
  stop(run);
}

// When nobody drives the client any more, a publisher waiting for room and
// every later one fail at once instead of waiting for ever.
TEST_F(MqttClientTest, PublishersFailOnceTheEventLoopIsGone) {
  auto client = make_client();
  RecordingSleeper sleeper;
  sleeper.hold();
  auto run = drive(client, sleeper.sleeper());
  ASSERT_TRUE(sleeper.wait_for(1));
  // One after another: each of the first ten is queued at once.
  std::vector<Runtime::Task<std::expected<void, sdk_mqtt::MqttSdkError>>> publishes;
  for (int i = 0; i < 11; ++i) {
    publishes.push_back(rt.spawn(sdk_mqtt::publish_heartbeat(*client, sdk_mqtt::HeartBeat{1})));
    if (i < 10) {
      ASSERT_TRUE(publishes[i].wait()) << i;
    }
  }
  EXPECT_FALSE(publishes[10].ready());
  stop(run);
  ASSERT_TRUE(publishes[10].wait());
  const auto waiting = publishes[10].result.get();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().display(),
            "Mqtt Client Error: Failed to send mqtt requests to eventloop");
  const auto later = rt.run(sdk_mqtt::publish_heartbeat(*client, sdk_mqtt::HeartBeat{2}));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is<sdk_mqtt::mqtt_sdk_error::Client>());
}

// The broker's certificate must chain to a trusted CA and name the host.
class TlsVerification : public MqttClientTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TlsVerification, RefusesTheBroker) {
  Broker broker(GetParam());
  auto client = make_client(broker);
  RecordingSleeper sleeper(1000, 2);
  auto run = drive(client, sleeper.sleeper());
  ASSERT_TRUE(sleeper.wait_for(2));
  const auto status = sdk_mqtt::current_client_status(client->status_receiver());
  EXPECT_EQ(status.kind, Kind::Failed);
  EXPECT_TRUE(status.text.starts_with("TLS error: ")) << status.text;
  EXPECT_NE(status.text.find("certificate verify failed"), std::string::npos) << status.text;
  stop(run);
  EXPECT_EQ(broker.log_text().find("New client connected"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsVerification,
                         ::testing::Values("untrusted", "wronghost"));

TEST_F(MqttClientTest, BrokerRefusingTheTokenEndsTheRun) {
  Broker broker("trusted", "unused:something-else");
  auto client = make_client(broker);
  RecordingSleeper sleeper;
  auto run = drive(client, sleeper.sleeper());
  ASSERT_TRUE(run.wait());
  auto result = run.result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "Mqtt Connection Error: Connection refused by the broker: Not authorized (reason code "
            "0x87)");
  EXPECT_TRUE(sleeper.delays().empty());
}

// --- building a client and its status ---------------------------------------

TEST_F(MqttClientTest, SessionExpiryMustFitInThirtyTwoBits) {
  struct Case {
    std::uint64_t expiry;
    bool builds;
  };
  for (const Case c : {Case{4294967295, true}, Case{4294967296, false}}) {
    auto settings = test_settings(nowhere.port());
    settings.session_expiry_secs = c.expiry;
    auto client = rt.run(sdk_mqtt::new_mqtt_client(std::move(settings)));
    EXPECT_EQ(client.has_value(), c.builds) << c.expiry;
    if (!client)
      EXPECT_EQ(client.error().display(),
                "Failed to convert integer value: out of range integral type conversion attempted");
    else
      EXPECT_EQ(sdk_mqtt::current_client_status((*client)->status_receiver()),
                ConnectionStatus::disconnected());
  }
}

TEST_F(MqttClientTest, StatusWakesWatchersOnlyOnChange) {
  auto client = make_client();
  auto stream = sdk_mqtt::client_status_stream(*client);
  EXPECT_EQ(rt.run(sdk_mqtt::next_client_status(stream)), ConnectionStatus::disconnected());
  const std::vector<ConnectionStatus> sets{
      ConnectionStatus::failed("a"), ConnectionStatus::failed("a"), ConnectionStatus::failed("b"),
      ConnectionStatus::connected(), ConnectionStatus::connected()};
  std::vector<ConnectionStatus> seen;
  for (const auto& s : sets) {
    const auto before = stream.receiver().has_changed();
    sdk_mqtt::set_client_status(*client, s);
    if (stream.receiver().has_changed() != before)
      seen.push_back(*rt.run(sdk_mqtt::next_client_status(stream)));
  }
  EXPECT_EQ(seen, (std::vector<ConnectionStatus>{ConnectionStatus::failed("a"),
                                                 ConnectionStatus::failed("b"),
                                                 ConnectionStatus::connected()}));
}

}  // namespace
}  // namespace corvanta::test
