/*
 * Exercises the dispatcher that splits a commands message into separate streams for reboots,
 * configurations and firmware updates. Most tests call `dispatch_commands` directly and then drain
 * the streams, which needs no event loop; the last one runs the dispatcher's loop against a
 * client. Two rules recur: a command goes out live only if its id was not in the message before,
 * and a new subscriber first receives the remembered commands of the latest message. The tests
 * also fix what a slow reader loses and what is logged about it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "base/log.h"
#include "src/app_core/app_error.h"
#include "src/services/commands_dispatcher.h"
#include "tests/unit/device_link.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

using sdk_mqtt::ClientPtr;
using sdk_mqtt::Command;
using sdk_mqtt::CommandParameters;
using namespace std::chrono_literals;

Command reboot(std::uint64_t id) {
  return Command{id, CommandParameters{CommandParameters::Reboot{}}};
}
Command config(std::uint64_t id, int value = 0) {
  sdk_mqtt::ConfigUpdateParameters p;
  p.target_device.new_configuration = {{"v", value}};
  return Command{id, CommandParameters{CommandParameters::CustomConfigurationUpdate{p}}};
}
Command firmware(std::uint64_t id) {
  sdk_mqtt::FirmwareUpdateParameters p;
  p.version.id = static_cast<std::uint32_t>(id);
  return Command{id, CommandParameters{CommandParameters::FirmwareUpdate{p}}};
}

// Takes what is queued at this moment and never waits, so an empty result means that nothing was
// delivered.
template <class T>
std::vector<T> drain(CommandStream<T>& stream) {
  std::vector<T> out;
  while (auto item = stream.try_next()) out.push_back(std::move(*item));
  return out;
}

// Reboot streams carry bare ids, without a `command_id` field. This overload is preferred to the
// template for them, so tests can treat the three kinds alike.
std::vector<std::uint64_t> ids(const std::vector<std::uint64_t>& v) {
  return v;
}
template <class T>
std::vector<std::uint64_t> ids(const std::vector<T>& v) {
  std::vector<std::uint64_t> out;
  for (const auto& c : v) out.push_back(c.command_id);
  return out;
}
// For replays, whose order within one message these tests leave open.
template <class T>
std::vector<std::uint64_t> sorted_ids(const std::vector<T>& v) {
  auto out = ids(v);
  std::sort(out.begin(), out.end());
  return out;
}

struct Kinds {
  std::vector<std::uint64_t> reboots, configs, firmware;
  bool operator==(const Kinds&) const = default;
};
// Found by GoogleTest when a comparison fails, so the three lists are printed by name.
void PrintTo(const Kinds& k, std::ostream* os) {
  auto list = [&](const char* n, const std::vector<std::uint64_t>& v) {
    *os << n << "[";
    for (auto x : v) *os << x << " ";
    *os << "] ";
  };
  list("reboot", k.reboots);
  list("config", k.configs);
  list("firmware", k.firmware);
}

TEST(CommandsDispatcher, MessagesInARow) {
  struct Step {
    const char* what;
    std::vector<Command> message;
    Kinds live;    // what a subscriber of the whole row receives for this message
    Kinds replay;  // what a new subscriber receives first afterwards
  };
  // Ids are compared with the previous message only, and across kinds. In row three firmware 1 is
  // a duplicate of reboot 1 and stays silent, yet it replaces the memory and is what gets
  // replayed. Id 2 is thereby forgotten, so row four sends it out; both copies go, since a message
  // is not compared with itself, but the memory keeps one.
  const std::vector<Step> steps = {
      {"first message: every command goes out",
       {reboot(1), config(2), firmware(3)},
       {{1}, {2}, {3}},
       {{1}, {2}, {3}}},
      {"the same ids again: nothing goes out, the memory keeps them",
       {reboot(1), config(2), firmware(3)},
       {},
       {{1}, {2}, {3}}},
      {"a known id with other parameters is still a duplicate", {firmware(1)}, {}, {{}, {}, {1}}},
      {"an id of two messages ago is new again; one id twice: both go out",
       {reboot(2), reboot(2)},
       {{2, 2}, {}, {}},
       {{2}, {}, {}}},
      {"an empty list empties the memory", {}, {}, {}},
      {"after the empty list the same command goes out again",
       {reboot(2)},
       {{2}, {}, {}},
       {{2}, {}, {}}},
  };

  CommandsDispatcher d =
      commands_dispatcher_new(runtime::watch::channel<ClientPtr>(nullptr).second, 16);
  // A reference into what `d` holds, so `d` has to stay alive for as long as the streams are fed.
  DispatcherState& state = *d.state;
  auto reboots = subscribe_reboots(state);
  auto configs = subscribe_config_updates(state);
  auto updates = subscribe_firmware_updates(state);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    dispatch_commands(state, step.message);
    // Draining here leaves the streams empty for the next step. The outer parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Kinds{ids(drain(reboots)), ids(drain(configs)), ids(drain(updates))}), step.live);
    // Fresh subscribers at each step, dropped at its end, see the memory as this message left it.
    auto late_reboots = subscribe_reboots(state);
    auto late_configs = subscribe_config_updates(state);
    auto late_updates = subscribe_firmware_updates(state);
    EXPECT_EQ((Kinds{sorted_ids(drain(late_reboots)), sorted_ids(drain(late_configs)),
                     sorted_ids(drain(late_updates))}),
              step.replay);
  }
}

TEST(CommandsDispatcher, ReplayedCommandsComeBeforeLiveOnesWithTheirParameters) {
  CommandsDispatcher d =
      commands_dispatcher_new(runtime::watch::channel<ClientPtr>(nullptr).second, 16);
  dispatch_commands(*d.state, {config(7, 1), reboot(8)});
  auto configs = subscribe_config_updates(*d.state);
  // This message replaces the dispatcher's memory, but the stream took its replay of 7 when it was
  // created and still delivers it first.
  dispatch_commands(*d.state, {config(9, 2)});
  auto got = drain(configs);
  ASSERT_EQ(ids(got), (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(got[0].parameters.target_device.new_configuration, nlohmann::json({{"v", 1}}));
  EXPECT_EQ(got[1].parameters.target_device.new_configuration, nlohmann::json({{"v", 2}}));
}

TEST(CommandsDispatcher, LaggingSubscriberIsToldAndGetsTheNewest) {
  test::LogCapture cap;
  CommandsDispatcher d =
      commands_dispatcher_new(runtime::watch::channel<ClientPtr>(nullptr).second, 16);
  auto reboots = subscribe_reboots(*d.state);
  // One more than the 16 places of the channel: id 1 is pushed out and 2 to 17 remain.
  for (std::uint64_t id = 1; id <= 17; ++id) dispatch_commands(*d.state, {reboot(id)});
  std::vector<std::uint64_t> want;
  for (std::uint64_t id = 2; id <= 17; ++id) want.push_back(id);
  EXPECT_EQ(drain(reboots), want);
  EXPECT_EQ(cap.messages(kCommandsDispatcherTarget),
            std::vector<std::string>{"Subscriber lagged, missed 1 commands"});

  // The waiting form reports the same.
  auto again = subscribe_reboots(*d.state);  // replays 17
  // Seventeen live commands again overrun the channel, so 18 is lost. The replayed 17 is held
  // apart from it and survives, which makes 19 the second result.
  for (std::uint64_t id = 18; id <= 34; ++id) dispatch_commands(*d.state, {reboot(id)});
  auto first = test::run(again.next());
  auto second = test::run(again.next());
  EXPECT_EQ(first, std::optional<std::uint64_t>(17));
  EXPECT_EQ(second, std::optional<std::uint64_t>(19));
  // The older subscriber has fallen behind as well, but a lag is logged only when the stream is
  // read, so there is one new line.
  EXPECT_EQ(cap.messages(kCommandsDispatcherTarget).size(), 2u);
}

// Subscriptions taken while commands are dispatched: each subscriber gets an
// unbroken run of ids up to the last one, none missing, none twice.
TEST(CommandsDispatcher, SubscribingDuringDispatchLosesNothing) {
  constexpr std::uint64_t kMessages = 3000;
  // There is room for more than the whole row of messages, so no stream can lag and a gap can only
  // come from the moment of subscribing.
  CommandsDispatcher d =
      commands_dispatcher_new(runtime::watch::channel<ClientPtr>(nullptr).second, kMessages + 1);
  DispatcherState& state = *d.state;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::vector<CommandStream<std::uint64_t>> streams;
  std::thread subscriber([&] {
    // The cap bounds memory and time if dispatching is slow. `streams` belongs to this thread
    // until the join.
    while (!done && streams.size() < 5000) {
      streams.push_back(subscribe_reboots(state));
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  // A stream taken between 10 and 11 must replay 10 and then receive 11 to 3000 live. Were the
  // replay and the subscription not one step, 11 could be missed or come twice.
  for (std::uint64_t id = 1; id <= kMessages; ++id) dispatch_commands(state, {reboot(id)});
  done = true;
  subscriber.join();
  ASSERT_FALSE(streams.empty());
  for (auto& stream : streams) {
    auto got = drain(stream);
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], got.front() + i) << "gap or repeat after " << got.front();
    ASSERT_EQ(got.back(), kMessages);
  }
}

// A lag costs messages, never the dispatcher: the next commands message
// carries the whole list again.
TEST(CommandsDispatcher, FollowsTheClientAndGoesOnAfterALag) {
  test::LogCapture cap;
  asio::io_context io;
  auto link = test::DeviceLink::make();
  auto [clients_tx, clients_rx] = runtime::watch::channel<ClientPtr>(nullptr);
  CommandsDispatcher d = commands_dispatcher_new(clients_rx, 16);
  // Taken before `d` is moved into the run, as the test still needs the state to subscribe.
  DispatcherHandle state = commands_dispatcher_clone(d);
  auto reboots = subscribe_reboots(*state);
  runtime::CancellationToken token;
  auto done = asio::co_spawn(io, commands_dispatcher_run(std::move(d), token), asio::use_future);

  io.poll();  // no client: waiting for one
  clients_tx.send(link.client);
  // A context that ran out of work counts as stopped, and `poll` would then do nothing; hence a
  // restart before each later turn.
  io.restart();
  io.poll();  // subscribed to the client's messages, nothing there yet
  // Must hold before anything is sent, since a message sent with no receiver would not reach the
  // dispatcher.
  ASSERT_EQ(link.messages.receiver_count(), 1u);
  auto commands = [](std::vector<sdk_mqtt::Command> list) {
    return std::make_shared<const sdk_mqtt::CloudMessage>(
        sdk_mqtt::CloudMessage{sdk_mqtt::CloudMessage::Commands{std::move(list)}});
  };
  (void)link.messages.send(commands({reboot(4)}));
  io.restart();
  io.poll();
  EXPECT_EQ(drain(reboots), std::vector<std::uint64_t>{4});

  // 51 messages while the dispatcher does not run: the oldest is lost.
  for (int i = 0; i < 50; ++i) (void)link.messages.send(commands({reboot(4)}));
  (void)link.messages.send(commands({reboot(4), reboot(5)}));
  io.restart();
  io.poll();
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the dispatcher ended";
  EXPECT_EQ(cap.messages(kCommandsDispatcherTarget),
            std::vector<std::string>{"Error receiving MQTT message: channel lagged by 1"});
  // The messages that were left repeat the known id 4, so nothing goes out for them; only 5 in the
  // last one is new.
  EXPECT_EQ(drain(reboots), std::vector<std::uint64_t>{5});

  token.cancel();
  io.restart();
  // The time limit turns a run that ignores the cancellation into a failed check. Without the
  // check that follows, `get` would block forever.
  io.run_for(5s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(link.messages.receiver_count(), 0u);
}

}  // namespace
}  // namespace corvanta::daemon
