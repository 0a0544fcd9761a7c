/*
 * Follows firmware commands from the dispatcher to the subscriber and the reports back to the
 * cloud. A subscription collects commands into a batch until it is full, its timer expires, the
 * dispatcher closes or the server stops; firmware_batch_next then groups the batch by version into
 * one request with an id computed from its commands. The pending table ties that id and a serial
 * number to a command id, and firmware_update_status uses it to publish a report under the right
 * command. Fixture drives the first half and StatusFixture the second, and the last test joins
 * them through one shared table. Published answers are read from the request queue of the test
 * link.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "sdk_mqtt/client.h"
#include "src/services/grpc/service/firmware/batch.h"
#include "src/services/grpc/service/firmware/subscription.h"
#include "src/services/grpc/service/firmware_update.h"
#include "tests/unit/device_link.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

using namespace std::chrono_literals;
using sdk_mqtt::ClientPtr;
using Response = edge::FirmwareUpdateResponse;

// LogCapture filters by this text, so it has to equal the target under which the service logs;
// with a different one the log checks would see no messages.
constexpr const char* kTarget = "corvanta_edge_daemon::services::grpc::service::firmware_update";

FirmwareUpdateCommand fw(std::uint64_t id, std::string serial, std::uint32_t version,
                         nlohmann::json metadata = nullptr) {
  FirmwareUpdateCommand c;
  c.command_id = id;
  c.parameters.target_device.serial_number = std::move(serial);
  c.parameters.version.id = version;
  c.parameters.version.name = "fw-" + std::to_string(version);
  c.parameters.version.identifier = "id-" + std::to_string(id);
  c.parameters.version.urls = {"https://files/" + std::to_string(id), "https://mirror"};
  c.parameters.version.metadata = std::move(metadata);
  return c;
}

std::vector<std::uint64_t> ids(const std::vector<FirmwareUpdateCommand>& batch) {
  std::vector<std::uint64_t> out;
  for (const auto& c : batch) out.push_back(c.command_id);
  return out;
}

std::vector<std::string> texts_of(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return {r.begin(), r.end()};
}

// A failed conversion is recorded as a test failure, but the function still returns, with whatever
// text was produced.
std::string json_of(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

// A dispatcher, a stopping signal and a connected client, as a Subscribe
// call of the service sees them.
struct Fixture {
  Fixture() : Fixture(test::DeviceLink::make()) {}
  explicit Fixture(test::DeviceLink l)
      : link(std::move(l)), clients_tx(runtime::watch::channel<ClientPtr>(link.client).first) {}

  // Both the dispatcher and the shutdown signal are dereferenced here, so a test must subscribe
  // before it resets either. Subscriptions of one fixture share its pending table and follow the
  // same client channel.
  FirmwareSubscription subscribe(FirmwareBatchSettings settings) {
    return FirmwareSubscription(subscribe_firmware_updates(*dispatcher), shutdown->listener(),
                                settings, pending, clients_tx.subscribe());
  }
  void send(const std::vector<FirmwareUpdateCommand>& commands) {
    // ASSERT leaves just this function: the calling test is marked as failed but goes on running.
    for (const auto& c : commands) ASSERT_TRUE(dispatcher->firmware_tx.send(c));
  }

  // The link has to be declared before clients_tx, whose initial value is link.client: members are
  // initialised in declaration order, whatever the initializer list says.
  test::DeviceLink link;
  runtime::watch::Sender<ClientPtr> clients_tx;
  DispatcherHandle dispatcher = std::make_shared<DispatcherState>(16);
  // Held in an optional so that a test can destroy it with reset(), which is how the stop of the
  // server is signalled.
  std::optional<StreamShutdown> shutdown{std::in_place};
  std::shared_ptr<PendingFirmwareCommands> pending = std::make_shared<PendingFirmwareCommands>();
};

// One operation run on a strand of its own while the test goes on.
template <class T>
class Background {
 public:
  // The executor of the running test coroutine is passed in, so the operation advances while the
  // test is suspended in a sleep or another wait.
  explicit Background(asio::any_io_executor ex) : tasks_(std::move(ex)) {}
  void start(asio::awaitable<T> op) { tasks_.spawn(std::move(op)); }
  // Needs a start() before it: with no task to join, or with one that ended without a value, it
  // throws instead of returning an empty result. The value is moved out, so one start() yields one
  // result.
  asio::awaitable<T> result() {
    auto end = co_await tasks_.join_next();
    if (!end || !end->value) throw std::runtime_error("the operation did not return");
    co_return std::move(*end->value);
  }

 private:
  runtime::TaskSet<T> tasks_;
};

// Ids run from 1 to count and each command has its own device, so no command of a batch hides
// another one.
std::vector<FirmwareUpdateCommand> numbered(std::uint64_t count) {
  std::vector<FirmwareUpdateCommand> out;
  for (std::uint64_t i = 1; i <= count; ++i) out.push_back(fw(i, "d" + std::to_string(i), 1));
  return out;
}

// Commands that are there at once: full batches go out without the timer, a
// zero time-out takes what is there, and the end of the dispatcher sends the
// rest. The 10-minute timers would stop the test if they were waited for.
TEST(FirmwareBatching, CommandsAvailableAtOnce) {
  // The batches in before_close are read while the dispatcher is alive, those in after_close once
  // it is gone.
  struct Case {
    const char* name;
    std::uint64_t max_batch_size;
    std::chrono::nanoseconds timeout;
    std::uint64_t sent;
    std::vector<std::vector<std::uint64_t>> before_close, after_close;
  };
  // Reserving this many elements would throw, so the cases using it also prove that the batch
  // grows on demand.
  const std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  // In the first row seven commands meet a maximum of 3: 1 to 3 and 4 to 6 fill two batches and
  // leave at once. Command 7 stays in an open batch under a 10-minute timer, and the close
  // releases it.
  const Case cases[] = {
      {"full batches then the rest", 3, 10min, 7, {{1, 2, 3}, {4, 5, 6}}, {{7}}},
      {"batches of one", 1, 10min, 2, {{1}, {2}}, {}},
      {"zero time-out", 10, 0ms, 3, {{1, 2, 3}}, {}},
      {"huge maximum reserves nothing up front", kHuge, 0ms, 2, {{1, 2}}, {}},
      {"open batch at the close", kHuge, 10min, 2, {}, {{1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto sub = f.subscribe({c.max_batch_size, c.timeout});
    f.send(numbered(c.sent));
    test::run_async([&]() -> asio::awaitable<void> {
      std::vector<std::vector<std::uint64_t>> got;
      // Reads exactly the expected number of batches. One more call would wait for the timer or
      // for commands that do not come while the dispatcher is open.
      for (std::size_t i = 0; i < c.before_close.size(); ++i)
        got.push_back(ids(co_await sub.next_batch()));
      EXPECT_EQ(got, c.before_close);
      // Gives up the fixture's handle to the dispatcher. Commands already queued are still
      // delivered after this.
      f.dispatcher.reset();
      got.clear();
      for (;;) {
        auto batch = co_await sub.next_batch();
        // An empty batch marks the end of the stream; an expiring timer cannot produce one, since
        // it starts with the first command.
        if (batch.empty()) break;
        got.push_back(ids(batch));
      }
      EXPECT_EQ(got, c.after_close);
    });
  }
}

TEST(FirmwareBatching, OneCommandGoesOutWhenTheTimerExpires) {
  Fixture f;
  auto sub = f.subscribe({1000, 100ms});
  test::run_async([&]() -> asio::awaitable<void> {
    // Taken before the send, so the measured time covers the whole timer and cannot fall below 100
    // ms because of a late clock reading.
    const auto sent = std::chrono::steady_clock::now();
    f.send({fw(1, "a", 1)});
    const auto batch = co_await sub.next_batch();
    EXPECT_EQ(ids(batch), std::vector<std::uint64_t>{1});
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 100ms);
  });
}

// The timer runs from the first command: a second one arriving halfway joins
// the batch without restarting it (restarted, the batch would leave a whole
// time-out after the second command).
TEST(FirmwareBatching, LaterCommandsDoNotExtendTheTimer) {
  Fixture f;
  constexpr auto kTimeout = 600ms;
  auto sub = f.subscribe({1000, kTimeout});
  test::run_async([&]() -> asio::awaitable<void> {
    Background<std::vector<FirmwareUpdateCommand>> batch(co_await asio::this_coro::executor);
    f.send({fw(1, "a", 1)});
    // The batch must already be waiting when the second command arrives, so it runs in the
    // background while this coroutine sleeps.
    batch.start(sub.next_batch());
    co_await runtime::sleep_for(kTimeout / 2);
    const auto second = std::chrono::steady_clock::now();
    f.send({fw(2, "b", 1)});
    const auto got = co_await batch.result();
    EXPECT_EQ(ids(got), (std::vector<std::uint64_t>{1, 2}));
    // The second command is sent about 300 ms into a 600 ms timer, so the batch is due about 300
    // ms later. The other half of the time-out is slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - second, kTimeout);
  });
}

// Stopping the server ends the stream, but the batch already open still goes
// out. The pause lets the batch take its commands before the stop: nothing
// shows from outside that it has.
TEST(FirmwareBatching, StoppingSendsTheOpenBatch) {
  Fixture f;
  auto sub = f.subscribe({1000, 10min});
  f.send({fw(1, "a", 1), fw(2, "b", 1)});
  test::run_async([&]() -> asio::awaitable<void> {
    Background<std::vector<FirmwareUpdateCommand>> batch(co_await asio::this_coro::executor);
    batch.start(sub.next_batch());
    co_await runtime::sleep_for(200ms);
    // Destroying the signal ends the wait of the open batch long before its 10-minute timer.
    f.shutdown.reset();
    const auto open = co_await batch.result();
    EXPECT_EQ(ids(open), (std::vector<std::uint64_t>{1, 2}));
    f.send({fw(3, "c", 1)});  // after the stop: never read
    // This call has to return at once and empty, although command 3 was sent before it: the stop
    // takes precedence over new commands.
    const auto after = co_await sub.next_batch();
    EXPECT_TRUE(after.empty());
  });
}

// One version for the devices a, b, a: one update whose fields come from the
// first command, each device once, and the latest command recorded for a.
TEST(FirmwareBatching, CommandsOfOneVersionShareAnUpdate) {
  Fixture f;
  auto sub = f.subscribe({1000, 0ms});
  // The third command carries metadata 7, which would not convert on its own. It does no harm here
  // because the metadata of the group is taken from its first command.
  const std::vector<FirmwareUpdateCommand> batch = {
      fw(1, "a", 5, {{"k", "first"}}), fw(2, "b", 5, {{"k", "second"}}), fw(3, "a", 5, 7)};
  f.send(batch);
  test::run_async([&]() -> asio::awaitable<void> {
    auto request = co_await sub.firmware_batch_next();
    CO_ASSERT_TRUE(request.has_value());
    // The id covers all three commands, including the second one for device a, which adds no
    // further target to the update.
    EXPECT_EQ(request->id(), firmware_request_id(batch));
    CO_ASSERT_TRUE(request->updates_size() == 1);
    const auto& update = request->updates(0);
    EXPECT_EQ(update.name(), "fw-5");
    EXPECT_EQ(update.identifier(), "id-1");
    EXPECT_EQ(texts_of(update.urls()),
              (std::vector<std::string>{"https://files/1", "https://mirror"}));
    EXPECT_EQ(json_of(update.metadata()), R"({"k":"first"})");
    EXPECT_EQ(texts_of(update.target_devices()), (std::vector<std::string>{"a", "b"}));
    // Command 3 replaced command 1 for device a, so a later report for a is published under 3.
    EXPECT_EQ(f.pending->lookup(request->id(), "a"), 3u);
    EXPECT_EQ(f.pending->lookup(request->id(), "b"), 2u);
  });
}

TEST(FirmwareGrouping, UpdatesByAscendingUnsignedVersion) {
  // The largest 32-bit version tells the orderings apart: read as signed it would be -1 and come
  // first. Commands 2 and 4 share version 3 although another command lies between them.
  const std::vector<FirmwareUpdateCommand> batch = {
      fw(1, "a", 7), fw(2, "b", 3), fw(3, "c", 4294967295u), fw(4, "d", 3), fw(5, "e", 0)};
  // The id is handed in by the caller and copied to the request unchanged; this function does not
  // compute it.
  const auto grouped = group_firmware_updates(99, batch);
  EXPECT_TRUE(grouped.failed.empty());
  EXPECT_EQ(grouped.request.id(), 99u);
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& u : grouped.request.updates())
    got.emplace_back(u.identifier(), texts_of(u.target_devices()));
  // Versions 0, 3, 7 and 4294967295 appear as the identifiers id-5, id-2, id-1 and id-3. The
  // shared update has the identifier of command 2, its first, and lists the devices in order of
  // arrival.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                     {"id-5", {"e"}}, {"id-2", {"b", "d"}}, {"id-1", {"a"}}, {"id-3", {"c"}}}));
}

TEST(FirmwareGrouping, MetadataConversion) {
  struct Case {
    const char* name;
    nlohmann::json metadata;
    std::string expected;  // the struct as JSON, or the error text
  };
  // An empty array counts as no metadata, like null, while an array with one element is refused.
  // The other scalars each have their own wording, which ends up in the answer to the cloud and
  // therefore has to stay exact.
  const Case cases[] = {
      {"null", nullptr, "{}"},
      {"empty array", nlohmann::json::array(), "{}"},
      {"object",
       {{"n", 2}, {"s", "x"}, {"l", {true, nullptr, -1.5}}, {"o", {{"i", 1}}}},
       R"({"l":[true,null,-1.5],"n":2,"o":{"i":1},"s":"x"})"},
      {"unsigned", 5, "Could not decode metadata: invalid type: integer `5`, expected a map."},
      {"signed", -2, "Could not decode metadata: invalid type: integer `-2`, expected a map."},
      {"float", 1.5,
       "Could not decode metadata: invalid type: floating point `1.5`, expected a map."},
      {"bool", true, "Could not decode metadata: invalid type: boolean `true`, expected a map."},
      {"string", "s", R"(Could not decode metadata: invalid type: string "s", expected a map.)"},
      {"non-empty array",
       {1},
       "Could not decode metadata: invalid type: sequence, expected a map."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converted = metadata_to_struct(c.metadata);
    // A row that takes the wrong branch still fails: an unexpected error differs from the JSON
    // text, and an unexpected success meets an error text that does not parse as JSON.
    if (!converted) {
      EXPECT_EQ(converted.error().display(), c.expected);
      continue;
    }
    google::protobuf::Struct expected;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(c.expected, &expected).ok());
    // Compared as messages and not as serialized bytes, because the fields of a Struct form a map
    // whose order in the encoding is not fixed.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*converted, expected))
        << json_of(*converted);
  }
}

// Ids computed by hand over the documented byte layout.
TEST(FirmwareRequestId, PinnedValues) {
  // The metadata keys are written as b, a, but nlohmann::json keeps object keys sorted, so the
  // order in the source does not reach the id.
  FirmwareUpdateCommand a = fw(1, "a", 7, {{"b", 1}, {"a", "x"}});
  a.parameters.version.name = "fw";
  a.parameters.version.identifier = "fw-7";
  a.parameters.version.urls = {"https://x/1"};
  // A fixed number catches what comparing two computed ids cannot: a change of the layout that
  // alters both of them alike.
  EXPECT_EQ(firmware_request_id(std::vector{a}), 0x59b22e463a7f94f4ULL);

  // Boundary values for the layout: the largest version, a name whose one character takes two
  // bytes, an empty identifier, no URLs and null metadata.
  FirmwareUpdateCommand b1 = fw(2, "b", 4294967295u);
  b1.parameters.version.name = "é";
  b1.parameters.version.identifier = "";
  b1.parameters.version.urls = {};
  // The metadata holds a quote, a control character and a line break, which need escaping in JSON,
  // together with a fraction, a boolean and a null inside an array.
  FirmwareUpdateCommand b2 = fw(3, "c", 0, {{"k", "q\"\x01\n"}, {"l", {1.5, true, nullptr}}});
  b2.parameters.version.name = "n";
  b2.parameters.version.identifier = "i";
  b2.parameters.version.urls = {"u1", "u2"};
  EXPECT_EQ(firmware_request_id(std::vector{b1, b2}), 0x5e98e44607ba377eULL);
}

TEST(FirmwareRequestId, EveryFieldAndTheOrderCount) {
  const std::vector<FirmwareUpdateCommand> base = {fw(1, "a", 7, {{"k", "v"}}), fw(2, "b", 8)};
  const std::uint64_t id = firmware_request_id(base);
  // An equal copy must give the same id, so the id depends on the values and not on where they are
  // stored.
  EXPECT_EQ(firmware_request_id(std::vector(base)), id);
  using Change = void (*)(std::vector<FirmwareUpdateCommand>&);
  // Each entry alters one aspect of the two base commands. The lambdas capture nothing, which lets
  // them convert to the plain function pointer type Change.
  const std::pair<const char*, Change> changes[] = {
      {"command id", [](auto& b) { b[0].command_id = 3; }},
      {"serial", [](auto& b) { b[1].parameters.target_device.serial_number = "c"; }},
      {"version id", [](auto& b) { b[0].parameters.version.id = 6; }},
      {"name", [](auto& b) { b[0].parameters.version.name = "fw-8"; }},
      {"identifier", [](auto& b) { b[1].parameters.version.identifier = "id-3"; }},
      {"url", [](auto& b) { b[0].parameters.version.urls[1] = "https://mirros"; }},
      {"one url less", [](auto& b) { b[0].parameters.version.urls.pop_back(); }},
      {"text moved between fields",
       [](auto& b) {
         // Joined together, name and identifier read "fw-7id-1" both before and after this change.
         // The ids differ only if the boundary between the two fields also enters the computation.
         b[0].parameters.version.name = "fw-7i";
         b[0].parameters.version.identifier = "d-1";
       }},
      {"metadata",
       [](auto& b) {
         b[0].parameters.version.metadata = {{"k", "w"}};
       }},
      {"order", [](auto& b) { std::swap(b[0], b[1]); }},
      {"one command less", [](auto& b) { b.pop_back(); }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy for each entry keeps the changes from adding up, so a failure points to the one
    // named in the message.
    auto changed = base;
    change(changed);
    EXPECT_NE(firmware_request_id(changed), id) << name;
  }
}

// A group whose metadata does not convert is answered "failure" and
// forgotten; the rest of the batch still reaches the subscriber.
TEST(FirmwareBatching, AGroupThatDoesNotConvertIsAnsweredAndLeftOut) {
  Fixture f;
  test::LogCapture cap;
  auto sub = f.subscribe({1000, 0ms});
  const std::string error = "Could not decode metadata: invalid type: integer `5`, expected a map.";
  test::run_async([&]() -> asio::awaitable<void> {
    // This makes three groups: version 1 with command 1, version 2 with commands 2 and 3, version
    // 3 with commands 4 and 5. Version 2 fails because its first command has metadata 5, and
    // command 3 fails with it although its own metadata is null. Device x is in both a failing and
    // a good group.
    f.send({fw(1, "a", 1), fw(2, "x", 2, 5), fw(3, "y", 2), fw(4, "z", 3), fw(5, "x", 3)});
    auto request = co_await sub.firmware_batch_next();
    CO_ASSERT_TRUE(request.has_value());
    std::vector<std::string> versions;
    for (const auto& u : request->updates()) versions.push_back(u.name());
    EXPECT_EQ(versions, (std::vector<std::string>{"fw-1", "fw-3"}));
    // The failed group is answered command by command, each under its own command id, and these
    // answers are already queued when the request is returned.
    EXPECT_EQ(f.link.take_published(),
              (std::vector<test::Publication>{test::command_status(2, "failure", error),
                                              test::command_status(3, "failure", error)}));
    EXPECT_EQ(f.pending->lookup(request->id(), "y"), std::nullopt);
    EXPECT_EQ(f.pending->lookup(request->id(), "x"), 5u);  // from the group that went out
    EXPECT_EQ(f.pending->lookup(request->id(), "a"), 1u);
    // One log line for the group, although two commands were answered.
    EXPECT_EQ(
        cap.messages(kTarget),
        (std::vector<std::string>{"Failed to convert update command to proto message: " + error}));

    // A batch of failing groups only is not sent: the next request is the
    // batch after it.
    f.send({fw(6, "q", 9, "bad")});
    // Runs in the background because the call does not return for a batch without a usable group;
    // it goes on waiting for another batch.
    Background<std::optional<edge::FirmwareUpdateRequest>> next(co_await asio::this_coro::executor);
    next.start(sub.firmware_batch_next());
    // Waiting for this answer makes sure command 6 has been dealt with before command 7 is sent.
    // Sent together, both could land in one batch, and the id checked below would then cover two
    // commands.
    const test::Publication failed = co_await f.link.next_published();
    EXPECT_EQ(failed.topic, "registries/3/devices/abc/commands/6");
    const std::vector<FirmwareUpdateCommand> after = {fw(7, "r", 1)};
    f.send(after);
    auto delivered = co_await next.result();
    CO_ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(delivered->id(), firmware_request_id(after));
  });
}

// dispatch_commands takes commands in the form the cloud sends them, so the parameters are wrapped
// again. Fixture::send skips that step and writes straight to the firmware channel.
sdk_mqtt::Command as_cloud_command(const FirmwareUpdateCommand& c) {
  using sdk_mqtt::CommandParameters;
  return {c.command_id, CommandParameters{CommandParameters::FirmwareUpdate{c.parameters}}};
}

// Every open subscriber gets the command, and every new one has it replayed:
// still the cloud hears "failure" once per command. An answer that could not
// go out is given by the next subscriber that meets the command.
TEST(FirmwareBatching, AFailingCommandIsAnsweredOnceWhoeverMeetsIt) {
  Fixture f;
  test::LogCapture cap;
  const std::string error = "Could not decode metadata: invalid type: integer `5`, expected a map.";
  const std::string conversion_failed =
      "Failed to convert update command to proto message: " + error;
  test::run_async([&]() -> asio::awaitable<void> {
    std::vector<FirmwareSubscription> open;
    // Room for all three subscriptions is made up front, so no push_back has to move an earlier
    // one.
    open.reserve(3);
    for (int i = 0; i < 2; ++i) open.push_back(f.subscribe({1000, 0ms}));
    // The batch pairs a failing command with a good one. With the failing one alone,
    // firmware_batch_next would have no request to return and the loop below would wait.
    dispatch_commands(*f.dispatcher,
                      {as_cloud_command(fw(2, "x", 2, 5)), as_cloud_command(fw(1, "a", 1))});
    open.push_back(f.subscribe({1000, 0ms}));  // the two commands replayed
    for (FirmwareSubscription& sub : open) {
      auto request = co_await sub.firmware_batch_next();
      CO_ASSERT_TRUE(request.has_value());
      CO_ASSERT_TRUE(request->updates_size() == 1);
      EXPECT_EQ(request->updates(0).name(), "fw-1");
    }
    // Three subscribers met command 2, two of them live and one by replay, yet there is one answer
    // and one log line.
    EXPECT_EQ(f.link.take_published(),
              (std::vector<test::Publication>{test::command_status(2, "failure", error)}));
    EXPECT_EQ(cap.messages(kTarget), (std::vector<std::string>{conversion_failed}));

    // Without a client the answer is not given, and not counted as given.
    f.clients_tx.send(nullptr);
    dispatch_commands(*f.dispatcher,
                      {as_cloud_command(fw(3, "y", 2, 5)), as_cloud_command(fw(4, "b", 1))});
    // Just the first subscriber reads while there is no client. The others keep the new commands
    // queued and meet them after the answer has been given.
    auto request = co_await open[0].firmware_batch_next();
    CO_ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(f.link.take_published().empty());
    f.clients_tx.send(f.link.client);
    // This subscriber arrives after the client is back, so it is the first one able to answer
    // command 3. Command 2 had its answer earlier and is not published again.
    auto later = f.subscribe({1000, 0ms});
    request = co_await later.firmware_batch_next();
    CO_ASSERT_TRUE(request.has_value());
    EXPECT_EQ(f.link.take_published(),
              (std::vector<test::Publication>{test::command_status(3, "failure", error)}));
    // Starts at 1 because open[0] has already taken its request from the second dispatch; another
    // call on it would wait for commands that are not coming.
    for (std::size_t i = 1; i < open.size(); ++i) {
      request = co_await open[i].firmware_batch_next();
      CO_ASSERT_TRUE(request.has_value());
    }
    EXPECT_TRUE(f.link.take_published().empty());
    // Four lines in order: command 2 failing once, command 3 failing at the first subscriber, its
    // answer finding no client, and command 3 failing again at the later subscriber. The remaining
    // two subscribers add nothing, as the command is answered by then.
    EXPECT_EQ(cap.messages(kTarget),
              (std::vector<std::string>{
                  conversion_failed, conversion_failed,
                  "Failed to publish command update status: Mqtt client is unavailable: The "
                  "device must be provisioned before invoking this route.",
                  conversion_failed}));
  });
}

// A Subscribe call's service record with a connected client, entries
// recorded for request 7, and what each report publishes.
struct StatusFixture {
  StatusFixture()
      : clients_tx(runtime::watch::channel<ClientPtr>(link.client).first),
        service(new_firmware_update_service(FirmwareUpdateConfig{}, clients_tx.subscribe(),
                                            std::make_shared<DispatcherState>(16),
                                            shutdown.listener())) {
    // Stands in for a delivered request with id 7, so reports can be tested without running a
    // subscription. Device a maps to command 11, b to 12 and c to 13.
    service->pending->record(7, {{"a", 11}, {"b", 12}, {"c", 13}});
  }

  // Unlike test::Publication this also keeps the QoS and the retain flag, as a report can choose
  // the QoS for its own publication.
  struct Sent {
    std::string topic, payload;
    sdk_mqtt::QoS qos;
    bool retain;
    bool operator==(const Sent&) const = default;
  };
  // Drains the queue without waiting, so it has to be called after the report has finished.
  // Requests of other kinds are taken out and dropped.
  std::vector<Sent> take() {
    std::vector<Sent> out;
    while (auto r = link.requests.try_recv())
      if (auto* p = std::get_if<sdk_mqtt::PublishRequest>(&*r))
        out.push_back({p->topic, p->payload, p->qos, p->retain});
    return out;
  }

  // The service is built from the client channel and the shutdown signal, and the channel from the
  // link, so these three have to be declared ahead of it.
  test::DeviceLink link = test::DeviceLink::make();
  runtime::watch::Sender<ClientPtr> clients_tx;
  StreamShutdown shutdown;
  std::shared_ptr<FirmwareUpdateService> service;
};

void PrintTo(const StatusFixture::Sent& s, std::ostream* os) {
  *os << s.topic << " " << s.payload << " qos " << static_cast<int>(s.qos);
}

// A null status function leaves the status unset, and an absent qos leaves that field unset; the
// rows below show that such a report is published with QoS ExactlyOnce.
Response report(std::uint64_t id, std::vector<std::string> serials,
                void (*status)(Response&) = nullptr, std::string message = {},
                std::optional<int> qos = std::nullopt) {
  Response r;
  r.set_id(id);
  for (auto& s : serials) r.add_serial_numbers(s);
  if (status) status(r);
  r.set_message(std::move(message));
  // The cast lets a row send numbers outside the known values, such as 3 or -1, as a foreign
  // client could.
  if (qos) r.set_qos(static_cast<edge::Qos>(*qos));
  return r;
}
void success(Response& r) {
  // Asking for the mutable message is enough to mark this status as chosen; it needs no content.
  r.mutable_success();
}
// The progress is a template argument so that ongoing<42> is an ordinary function and fits the
// status parameter of report, which is a plain function pointer.
template <int P>
void ongoing(Response& r) {
  r.mutable_ongoing()->set_progress(P);
}
template <int C>
void error(Response& r) {
  // By the rows below, code 0 is reported as "failure" and 1 as "retry", while 5 is unknown and
  // gets refused.
  r.mutable_error()->set_code(static_cast<Response::ErrorStatus::Code>(C));
}

// One row after the other on the same entries: each row's answer and what it
// published.
TEST(FirmwareUpdateStatus, ReportsInARow) {
  using sdk_mqtt::QoS;
  // One fixture serves all rows, so their order matters: a final report removes an entry that
  // later rows then expect to be gone.
  StatusFixture f;
  const auto topic = [](int id) {
    return "registries/3/devices/abc/commands/" + std::to_string(id);
  };
  const auto payload = test::status_payload;
  // The rows also fix the order of the checks. QoS comes before status: with both wrong, the
  // answer is about the QoS. The device lookup comes before the error code: x with code 5 is an
  // unknown device, b with code 5 an unknown code.
  struct Row {
    const char* what;
    Response request;
    grpc::StatusCode code;
    std::string message;
    // Can be filled even when the answer is an error. Serial numbers are handled in turn, so for b
    // and x the report for b is published before x is found to be missing.
    std::vector<StatusFixture::Sent> sent;
  };
  const auto ok = grpc::StatusCode::OK;
  const auto invalid = grpc::StatusCode::INVALID_ARGUMENT;
  const std::string no_a = "No command ID matching serial number 'a' found.";
  const std::string no_b = "No command ID matching serial number 'b' found.";
  const std::string no_x = "No command ID matching serial number 'x' found.";
  // Device a keeps its entry through the two ongoing reports and loses it with success. Device b
  // survives the unknown code and is removed by retry, which is final as well. Device c outlasts
  // the refused reports and goes with the failure, leaving request 7 without entries. Progress is
  // not capped, so 150 is published as "150%". Request 999 is accepted although nothing was
  // recorded for it, because without serial numbers there is nothing to look up.
  const std::vector<Row> rows = {
      {"ongoing with a message",
       report(7, {"a"}, ongoing<42>, "m"),
       ok,
       "",
       {{topic(11), payload("ongoing", "42% - m"), QoS::ExactlyOnce, false}}},
      {"ongoing beyond 100 at QoS 0",
       report(7, {"a"}, ongoing<150>, "", 0),
       ok,
       "",
       {{topic(11), payload("ongoing", "150%"), QoS::AtMostOnce, false}}},
      {"success",
       report(7, {"a"}, success, "", 1),
       ok,
       "",
       {{topic(11), payload("success", "100%"), QoS::AtLeastOnce, false}}},
      {"success again", report(7, {"a"}, success), invalid, no_a, {}},
      {"unknown error code",
       report(7, {"b"}, error<5>),
       invalid,
       "Failed to parse update status: Could not decode QoS: unknown enumeration value 5",
       {}},
      {"unknown code, unknown device", report(7, {"x"}, error<5>), invalid, no_x, {}},
      {"retry, then an unknown device",
       report(7, {"b", "x"}, error<1>),
       invalid,
       no_x,
       {{topic(12), payload("retry", "0%"), QoS::ExactlyOnce, false}}},
      {"retry forgot it", report(7, {"b"}, success), invalid, no_b, {}},
      {"no serial numbers", report(999, {}, success), ok, "", {}},
      {"no status",
       report(7, {"c"}, nullptr, "", 1),
       grpc::StatusCode::INTERNAL,
       "The response status can't be empty",
       {}},
      {"QoS before status",
       report(7, {"c"}, nullptr, "", 3),
       invalid,
       "Could not decode QoS: unknown enumeration value 3",
       {}},
      {"negative QoS",
       report(7, {"c"}, success, "", -1),
       invalid,
       "Could not decode QoS: unknown enumeration value -1",
       {}},
      {"failure of the last device",
       report(7, {"c"}, error<0>, "disk full"),
       ok,
       "",
       {{topic(13), payload("failure", "0% - disk full"), QoS::ExactlyOnce, false}}},
      {"the request is gone",
       report(7, {"c"}, ongoing<1>),
       invalid,
       "No command ID matching serial number 'c' found.",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::run_async([&]() -> asio::awaitable<void> {
      auto answer = co_await firmware_update_status(f.service, row.request);
      const grpc::Status status = answer ? grpc::Status::OK : answer.error();
      EXPECT_EQ(status.error_code(), row.code);
      EXPECT_EQ(status.error_message(), row.message);
    });
    // Emptying the queue after each row keeps its publications out of the comparison for the next
    // one.
    EXPECT_EQ(f.take(), row.sent);
  }
}

TEST(FirmwareUpdateStatus, NeedsAProvisionedDevice) {
  StatusFixture f;
  f.clients_tx.send(nullptr);
  test::run_async([&]() -> asio::awaitable<void> {
    // The report itself is valid, since device a is recorded for request 7, so the missing client
    // is the sole reason for the refusal.
    const Response request = report(7, {"a"}, success);
    auto answer = co_await firmware_update_status(f.service, request);
    CO_ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(answer.error().error_message(),
              "Mqtt client is unavailable: The device must be provisioned before invoking this "
              "route.");
  });
  EXPECT_TRUE(f.take().empty());
}

// Two subscribers of the same commands get the same request id, so a final
// report made through either forgets the entry for both.
TEST(FirmwareUpdateStatus, SubscribersOfOneBatchShareItsEntries) {
  StatusFixture s;
  Fixture f;
  // Has to happen before subscribe, which passes the current table to the subscription; replacing
  // it later would leave the subscribers recording where the service does not look.
  f.pending = s.service->pending;
  auto first = f.subscribe({1000, 0ms});
  auto second = f.subscribe({1000, 0ms});
  f.send({fw(1, "a", 1)});
  test::run_async([&]() -> asio::awaitable<void> {
    auto one = co_await first.firmware_batch_next();
    auto two = co_await second.firmware_batch_next();
    CO_ASSERT_TRUE(one && two);
    // The id is computed from the commands alone, so equal batches lead both subscribers to the
    // same entry of the shared table.
    EXPECT_EQ(one->id(), two->id());
    const Response final_report = report(one->id(), {"a"}, success);
    auto done = co_await firmware_update_status(s.service, final_report);
    EXPECT_TRUE(done.has_value());
    // The same report again is refused: the first one removed the entry, and the second subscriber
    // has no separate copy that could still match.
    auto again = co_await firmware_update_status(s.service, final_report);
    CO_ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().error_message(), "No command ID matching serial number 'a' found.");
  });
}

}  // namespace
}  // namespace corvanta::daemon
