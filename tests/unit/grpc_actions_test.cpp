// The Actions service: which cloud messages reach a subscription, how a
// subscription ends, and the bytes an UpdateStatus publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include "base/log.h"
#include "sdk_mqtt/client.h"

#include "src/services/grpc/routes.h"
#include "src/services/grpc/service/actions.h"
#include "src/services/grpc/texts.h"
#include "tests/unit/device_link.h"
#include "tests/unit/local_server.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

using sdk_mqtt::CloudMessage;
using sdk_mqtt::SharedCloudMessage;
using test::run_async;
using namespace std::string_literals;

// Moving into a shared_ptr to const lets one message go to several receivers without a copy for
// each, and none of them can change it.
SharedCloudMessage shared(CloudMessage message) {
  return std::make_shared<const CloudMessage>(std::move(message));
}

// The defaults leave version, type and payload at their proto3 default values, which the debug
// text omits. That is why `client_action(2)` is expected as just "{id: 2}" further down.
SharedCloudMessage client_action(std::uint64_t id, std::vector<std::string> targets = {},
                                 std::uint32_t version = 0, std::uint32_t type = 0,
                                 std::string payload = {}) {
  sdk_mqtt::ActionRequest request;
  request.id = id;
  request.target_devices = std::move(targets);
  request.action = sdk_mqtt::ClientAction{version, type, std::move(payload)};
  return shared(CloudMessage{CloudMessage::Action{std::move(request)}});
}

// This is also a CloudMessage::Action with an id and targets. Only the alternative held in
// `action` sets it apart from a client action, so it checks that the filter looks inside the
// request.
SharedCloudMessage file_transfer(std::uint64_t id) {
  sdk_mqtt::ActionRequest request;
  request.id = id;
  request.target_devices = {"abc"};
  sdk_mqtt::DeviceToCloudRequest upload;
  upload.file_path = "/var/log/messages";
  request.action = sdk_mqtt::FileTransferAction{upload};
  return shared(CloudMessage{CloudMessage::Action{std::move(request)}});
}

// Every kind of message that is not a client action.
std::vector<SharedCloudMessage> everything_but_client_actions() {
  return {
      file_transfer(8),
      shared(CloudMessage{CloudMessage::Commands{}}),
      shared(CloudMessage{CloudMessage::Config{nlohmann::json{{"a", 1}}}}),
      shared(CloudMessage{CloudMessage::PortForward{{{"op", "tx"}}, "frame"}}),
      shared(
          CloudMessage{CloudMessage::Other{sdk_mqtt::IncomingPacket::publish("elsewhere", "x")}}),
  };
}

// Comparing the whole debug text catches a field that was set by mistake as well as a wrong value.
// The braces keep an all-default request, "{}", distinct from "none".
std::string described(const std::optional<edge::ActionRequest>& request) {
  return request ? "{" + request->ShortDebugString() + "}" : "none";
}

TEST(ActionsConversion, OnlyClientActionsBecomeRequests) {
  // The `s` suffix keeps the leading NUL byte; a plain literal would end there and give an empty
  // payload. Protobuf prints the three bytes as octal escapes, so 0xff shows up as \377.
  EXPECT_EQ(
      described(client_action_to_request(*client_action(7, {"a", "b"}, 1, 2, "\x00\x01\xff"s))),
      R"({id: 7 target_devices: "a" target_devices: "b" version: 1 type: 2 )"
      R"(payload: "\000\001\377"})");
  // The target devices are not compared with the device's own serial number.
  EXPECT_EQ(described(client_action_to_request(*client_action(9, {"someone-else"}))),
            R"({id: 9 target_devices: "someone-else"})");
  for (const SharedCloudMessage& message : everything_but_client_actions())
    EXPECT_EQ(described(client_action_to_request(*message)), "none") << debug(*message);
}

// Streams over a link without a broker; the test holds the server's stop.
class ActionsStreamTest : public ::testing::Test {
 protected:
  // Each call takes a new receiver on the client's channel, so the stream starts at the messages
  // sent after this point. It dereferences both the client and the shutdown, so it can't be called
  // after drop_client() or a reset until they are made again.
  ActionsStream subscribe() {
    return ActionsStream{sdk_mqtt::subscribe_messages(*link_.client), stream_shutdown_->listener()};
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  void send(SharedCloudMessage message) { ASSERT_TRUE(link_.messages.send(std::move(message))); }
  // What a discarded client leaves: no sender of its messages.
  void drop_client() {
    // Both steps are needed, because the client and `link_.messages` each keep the channel open.
    // The assignment replaces the old sender with that of an unrelated channel. `link_.client` is
    // null afterwards.
    link_.client.reset();
    link_.messages = runtime::broadcast::channel<SharedCloudMessage>(1).first;
  }

  // Declared ahead of `bystander_`, whose initialiser subscribes through this link's client.
  test::DeviceLink link_ = test::DeviceLink::make();
  // The daemon's other readers of the client's messages.
  runtime::broadcast::Receiver<SharedCloudMessage> bystander_ =
      sdk_mqtt::subscribe_messages(*link_.client);
  // Optional so that a test can destroy it with reset(), which is how these tests stop the server;
  // `in_place` builds it at once.
  std::optional<StreamShutdown> stream_shutdown_{std::in_place};
  test::LogCapture log_;
};

TEST_F(ActionsStreamTest, EveryOpenStreamGetsTheClientActionsSentSinceItOpened) {
  run_async([&]() -> asio::awaitable<void> {
    // The bystander receives this one, but both streams open later and must not see it: their
    // first result has to be 7, not 1.
    send(client_action(1));  // before any Subscribe
    ActionsStream first = subscribe();
    ActionsStream second = subscribe();
    // Five messages now lie ahead of action 7 in each stream's queue. A single
    // actions_stream_next() call has to pass over all five and return the action.
    for (SharedCloudMessage& message : everything_but_client_actions()) send(std::move(message));
    send(client_action(7, {"a", "b"}, 1, 2, "xyz"));
    const std::array<ActionsStream*, 2> streams{&first, &second};
    // The streams are read one after the other, which shows that a read by the first takes nothing
    // away from the second.
    for (ActionsStream* stream : streams) {
      std::optional<edge::ActionRequest> got = co_await actions_stream_next(*stream);
      EXPECT_EQ(described(got),
                R"({id: 7 target_devices: "a" target_devices: "b" version: 1 type: 2 )"
                R"(payload: "xyz"})");
    }
    // A stream opened now starts after both.
    ActionsStream late = subscribe();
    // Sent after `late` has subscribed. Getting id 2 first shows that it was not handed the
    // earlier action 7.
    send(client_action(2));
    std::optional<edge::ActionRequest> got = co_await actions_stream_next(late);
    EXPECT_EQ(described(got), "{id: 2}");
  });
  EXPECT_TRUE(log_.messages(texts::kActionsTarget).empty());
}

TEST_F(ActionsStreamTest, AStreamThatFellBehindSaysHowManyItLostAndGoesOn) {
  run_async([&]() -> asio::awaitable<void> {
    ActionsStream stream = subscribe();
    // Nothing reads while this loop runs, so the channel overflows by three and drops its oldest
    // entries. Ids 1, 2 and 3 are lost, and 4 is the oldest one left.
    for (std::uint64_t id = 1; id <= sdk_mqtt::kMessageChannelCapacity + 3; ++id)
      send(client_action(id));
    // The lag is not reported to the caller: the same call logs it and then returns the next
    // action that is still held.
    std::optional<edge::ActionRequest> got = co_await actions_stream_next(stream);
    EXPECT_EQ(described(got), "{id: 4}");
    got = co_await actions_stream_next(stream);
    EXPECT_EQ(described(got), "{id: 5}");
  });
  // Comparing the whole list also shows that the loss is logged once with its count, not once per
  // lost message.
  EXPECT_EQ(log_.messages(texts::kActionsTarget),
            std::vector<std::string>{"Error while processing action requests: "
                                     "channel lagged by 3"});
  const auto records = log_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const test::LogRecord& r) {
    return r.level == base::log::Level::Error && r.target == texts::kActionsTarget;
  }));
}

TEST_F(ActionsStreamTest, AStreamEndsWhenTheServerStopsOrTheClientIsGone) {
  struct Case {
    const char* name;
    bool pending;  // a client action is waiting to be read when the end comes
    bool server_stops;
  };
  const std::vector<Case> cases{
      {"server stops while the stream waits", false, true},
      {"server stops with an action unread", true, true},
      {"client discarded while the stream waits", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three are rebuilt for each case, since the previous one destroyed either the shutdown or
    // the client. The bystander comes after the link because it must subscribe to the new client.
    link_ = test::DeviceLink::make();
    bystander_ = sdk_mqtt::subscribe_messages(*link_.client);
    stream_shutdown_.emplace();
    run_async([&]() -> asio::awaitable<void> {
      ActionsStream stream = subscribe();
      auto end = [&] {
        if (c.server_stops)
          stream_shutdown_.reset();
        else
          drop_client();
      };
      // Action 3 is already queued when the server stops, yet the stream must answer "none": the
      // stop takes precedence over unread actions.
      if (c.pending) {
        send(client_action(3));
        end();
        std::optional<edge::ActionRequest> got = co_await actions_stream_next(stream);
        EXPECT_EQ(described(got), "none");
        co_return;
      }
      // The end comes once the stream is waiting.
      auto ending = [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        // Posting gives up one turn of the executor, so that actions_stream_next() gets to its
        // wait before end() runs. Without it this case could turn into an end that comes before
        // the wait.
        co_await asio::post(ex, asio::use_awaitable);
        end();
      };
      // An awaitable is lazy, so neither coroutine has started yet. Both begin at the `&&` below,
      // the left one first, and the result is the left one's value because the right one returns
      // void.
      auto next = actions_stream_next(stream);
      auto later = ending();
      using namespace asio::experimental::awaitable_operators;
      std::optional<edge::ActionRequest> got = co_await (std::move(next) && std::move(later));
      EXPECT_EQ(described(got), "none");
    });
  }
}

// UpdateStatus through a connected link: what it publishes or answers.
TEST(ActionsUpdateStatus, PublishesTheCloudResponseOrRefuses) {
  using Response = edge::ActionResponse;
  struct Case {
    const char* name;
    Response request;
    bool link_closed = false;
    // Published: topic, payload bytes and QoS; or the status answered.
    std::string topic{};
    std::string payload{};
    // A request that leaves its qos unset is expected to go out as ExactlyOnce. The refused cases
    // pass `{}` here, but the loop skips this field for them.
    sdk_mqtt::QoS qos = sdk_mqtt::QoS::ExactlyOnce;
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message{};
  };
  auto response = [](std::uint64_t id, auto set_status) {
    Response r;
    r.set_id(id);
    set_status(r);
    return r;
  };
  // Calling the mutable accessor is enough to mark the status as present, even though the message
  // inside stays empty. That presence is what becomes the bytes 22 00.
  auto deferred = [](Response& r) { r.mutable_deferred(); };
  // `progress` is captured by value because the returned lambda is used after this call has ended.
  auto ongoing = [](std::uint32_t progress) {
    return [progress](Response& r) { r.mutable_ongoing()->set_progress(progress); };
  };
  auto none = [](Response&) {};
  Response full = response(7, [](Response& r) {
    r.mutable_success();
    r.add_serial_numbers("a");
    // An empty serial number is still an element of the list, so it must appear in the payload as
    // 6a 00 and not be dropped.
    r.add_serial_numbers("");
    r.set_message("done");
    r.set_payload("\x00\x01"s);
    r.set_qos(edge::QOS_AT_LEAST_ONCE);
  });
  Response failure = response(8, [](Response& r) {
    r.mutable_failure();
    r.set_qos(edge::QOS_AT_MOST_ONCE);
  });
  Response bad_qos = response(1, none);  // no status either: QoS is checked first
  bad_qos.set_qos(static_cast<edge::Qos>(5));
  // The status is valid here, so the QoS alone causes the refusal. The negative value checks that
  // the message prints the number as signed.
  Response negative_qos = response(1, deferred);
  negative_qos.set_qos(static_cast<edge::Qos>(-1));
  // The action id completes the topic: id 12 gives "registries/3/devices/abc/actions/12/response".
  // The id is found only there, not in the payload.
  const std::string topic = "registries/3/devices/abc/actions/";

  // A tag byte is the field number times 8 plus the wire type, so 0x22 is field 4 with a length: 4
  // * 8 + 2. Progress 50 encodes as 1a 02 08 32, where 0x32 is 50; progress 0 is a default and is
  // left out, giving 1a 00. The literals are split because a hex escape takes in every hex digit
  // after it: "\x01" joined to "a" would be read as \x01a.
  const std::vector<Case> cases{
      {"deferred alone", response(12, deferred), false, topic + "12/response", "\x22\x00"s},
      {"ongoing at 0", response(3, ongoing(0)), false, topic + "3/response", "\x1a\x00"s},
      {"ongoing at 50", response(3, ongoing(50)), false, topic + "3/response", "\x1a\x02\x08\x32"},
      {"success with everything", full, false, topic + "7/response",
       "\x0a\x00"
       "\x6a\x01"
       "a"
       "\x6a\x00"
       "\x72\x04"
       "done"
       "\x7a\x02\x00\x01"s,
       sdk_mqtt::QoS::AtLeastOnce},
      {"failure at most once", failure, false, topic + "8/response", "\x12\x00"s,
       sdk_mqtt::QoS::AtMostOnce},
      {"no status",
       response(1, none),
       false,
       "",
       "",
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to parse action response: The response status can't be empty."},
      {"qos 5",
       bad_qos,
       false,
       "",
       "",
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "QoS is invalid: unknown enumeration value 5"},
      {"qos -1",
       negative_qos,
       false,
       "",
       "",
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "QoS is invalid: unknown enumeration value -1"},
      {"the link's event loop is gone",
       response(1, deferred),
       true,
       "",
       "",
       {},
       grpc::StatusCode::INTERNAL,
       "Mqtt Client Error: Failed to send mqtt requests to eventloop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::DeviceLink link = test::DeviceLink::make();
    // The client is still there, so this case reaches the send and fails on the closed request
    // queue.
    if (c.link_closed) link.requests.close();
    StreamShutdown stream_shutdown;
    // Only the receiving half of the watch channel is kept. Its sender is gone at once, but the
    // service can still read the client that was stored in it.
    auto service = new_actions_service(runtime::watch::channel(link.client).second,
                                       stream_shutdown.listener());
    // No event loop takes requests from the link here, so the answer has to come once the publish
    // is queued, without waiting for a broker.
    const CallResult<Empty> answer = test::run(actions_update_status(service, c.request));
    std::vector<sdk_mqtt::PublishRequest> published;
    // The queue may hold other kinds of request; they are taken out and ignored.
    while (auto r = link.requests.try_recv())
      if (auto* p = std::get_if<sdk_mqtt::PublishRequest>(&*r)) published.push_back(*p);
    if (c.code != grpc::StatusCode::OK) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().error_code(), c.code);
      EXPECT_EQ(answer.error().error_message(), c.message);
      // A refusal must leave nothing behind in the queue.
      EXPECT_TRUE(published.empty());
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error().error_message();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, c.topic);
    EXPECT_EQ(published[0].payload, c.payload);
    EXPECT_EQ(published[0].qos, c.qos);
    EXPECT_FALSE(published[0].retain);
    EXPECT_TRUE(published[0].user_properties.empty());
  }
}

// Subscribe calls through the route on an in-process server: how they open
// and end, as a local client sees it.
class ActionsRouteTest : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning in the workers while no call is active.
  ActionsRouteTest() : guard_(asio::make_work_guard(io_)) {
    route_.emplace(io_.get_executor(),
                   new_actions_service(clients_.subscribe(), stream_shutdown_->listener()));
    // The server gets a plain pointer to the route. `route_` is declared before `server_`, so it
    // is destroyed after it.
    server_.emplace(std::vector<grpc_bridge::AsyncService*>{&*route_});
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
    stub_ = edge::Actions::NewStub(server_->channel());
  }
  ~ActionsRouteTest() override {
    // The server stops while the workers still run, because open calls need them to finish. Only
    // then may the guard and the context go, and the threads must be joined before their vector is
    // destroyed.
    server_->stop(std::chrono::system_clock::now());
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }

  // The context has to outlive its reader. Members are destroyed in reverse order, so the reader
  // goes first.
  struct Stream {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<edge::ActionRequest>> reader;
  };
  std::unique_ptr<Stream> subscribe() {
    auto stream = std::make_unique<Stream>();
    // Bounds the blocking Read and Finish calls: a stream that never ends fails the test after 20
    // seconds and doesn't hang it.
    stream->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    stream->reader = stub_->Subscribe(&stream->context, Empty{});
    return stream;
  }
  void streams_end_with_ok(const std::function<void()>& end);
  // Waits (bounded) until `n` lines of `text` were logged.
  bool logged(const std::string& text, std::size_t n) {
    // 2000 rounds of 5 ms give about ten seconds. More than `n` lines also count as success, so a
    // caller that needs an exact number must count again.
    for (int i = 0; i < 2000; ++i) {
      const auto lines = log_.messages(texts::kActionsTarget);
      if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text)) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  test::LogCapture log_;
  test::DeviceLink link_ = test::DeviceLink::make();
  // Holds a second reference to the client besides `link_.client`; both have to be released before
  // the client can go away.
  runtime::watch::Sender<sdk_mqtt::ClientPtr> clients_ =
      runtime::watch::channel<sdk_mqtt::ClientPtr>(link_.client).first;
  std::optional<StreamShutdown> stream_shutdown_{std::in_place};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<ActionsRoute> route_;
  std::optional<test::LocalServer> server_;
  std::vector<std::thread> workers_;
  std::unique_ptr<edge::Actions::Stub> stub_;
};

const std::string kConnected = "New client connected to `com.corvanta.edge.v1.Actions.Subscribe`";
const std::string kDisconnected =
    "Client disconnected from `com.corvanta.edge.v1.Actions.Subscribe`";

// Two open streams get an action, then `end` comes: both end with OK and
// each logs its end once.
void ActionsRouteTest::streams_end_with_ok(const std::function<void()>& end) {
  auto first = subscribe();
  auto second = subscribe();
  // A stream gets only what is sent after it subscribed. Sending before both connections are
  // logged could lose action 5 for one of them and leave its Read waiting for the deadline.
  ASSERT_TRUE(logged(kConnected, 2));
  ASSERT_TRUE(link_.messages.send(client_action(5)));
  const std::array<Stream*, 2> streams{first.get(), second.get()};
  for (Stream* s : streams) {
    edge::ActionRequest got;
    ASSERT_TRUE(s->reader->Read(&got));
    EXPECT_EQ(got.id(), 5u);
  }
  end();
  for (Stream* s : streams) {
    edge::ActionRequest got;
    // Read returns false at the end of a stream whatever the reason; only Finish tells an orderly
    // end from an error.
    EXPECT_FALSE(s->reader->Read(&got));
    const grpc::Status status = s->reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  // The client can see the end before the server has logged it, hence the wait. The count that
  // follows then rules out a third line.
  EXPECT_TRUE(logged(kDisconnected, 2));
  const auto lines = log_.messages(texts::kActionsTarget);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kDisconnected), 2);
}

TEST_F(ActionsRouteTest, OpenStreamsEndWithOkWhenTheServerStops) {
  streams_end_with_ok([&] { stream_shutdown_.reset(); });
}

TEST_F(ActionsRouteTest, OpenStreamsEndWithOkWhenTheClientIsReplaced) {
  streams_end_with_ok([&] {
    // The service lets go of the old client; so does its last other holder.
    clients_.send(nullptr);
    // The open streams end only when no sender of the old channel is left, so the test's own
    // sender has to be replaced as well.
    link_.client.reset();
    link_.messages = runtime::broadcast::channel<SharedCloudMessage>(1).first;
  });
}

// A client learns that its subscription is live from the headers, which come
// before any action: nothing is sent until the wait for them has returned.
TEST_F(ActionsRouteTest, AStreamSendsItsHeadersAsItOpens) {
  auto stream = subscribe();
  stream->reader->WaitForInitialMetadata();  // bounded by the call's deadline
  ASSERT_TRUE(link_.messages.send(client_action(7)));
  edge::ActionRequest got;
  ASSERT_TRUE(stream->reader->Read(&got));
  EXPECT_EQ(got.id(), 7u);
  // This time the client ends the call, so it sees CANCELLED and not the OK of a stream ended by
  // the server.
  stream->context.TryCancel();
  EXPECT_EQ(stream->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ActionsRouteTest, SubscribeWithoutAClientIsRefusedAndLogsNothing) {
  // The server keeps running and only the client is missing, so the refusal comes from the service
  // itself.
  clients_.send(nullptr);
  auto stream = subscribe();
  edge::ActionRequest got;
  // Opening a stream returns a reader even when the call is refused. The refusal shows as a first
  // Read that fails, with the reason in Finish.
  EXPECT_FALSE(stream->reader->Read(&got));
  const grpc::Status status = stream->reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(),
            "Mqtt client is unavailable: The device must be provisioned before invoking this "
            "route.");
  EXPECT_TRUE(log_.messages(texts::kActionsTarget).empty());
}

}  // namespace
}  // namespace corvanta::daemon
