/*
 * Pins the outgoing side of the link as exact text: topic names, the merging of publish options,
 * and the JSON bodies for command status, heartbeat and states. Bodies are compared as strings and
 * not as parsed JSON, so member order, escapes and number forms are part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk_mqtt/publish.h"
#include "sdk_mqtt/topics.h"

namespace corvanta::sdk_mqtt {
namespace {

using nlohmann::json;
using Props = std::map<std::string, std::string>;

TEST(Topics, DeviceTopics) {
  EXPECT_EQ(command_topic(7, "SN-1", 12), "registries/7/devices/SN-1/commands/12");
  // Both numbers are the largest of their unsigned 32-bit and 64-bit types; a signed conversion on
  // the way would print them as negative.
  EXPECT_EQ(action_response_topic(4294967295u, "d", 18446744073709551615ull),
            "registries/4294967295/devices/d/actions/18446744073709551615/response");
  EXPECT_EQ(states_topic(0, "a b"), "registries/0/devices/a b/states");
  EXPECT_EQ(heartbeat_topic(3, "x"), "registries/3/devices/x/heartbeat");
  EXPECT_EQ(pfwd_rx_topic(9, "SN-1"), "registries/9/devices/SN-1/pfwd/rx");
  // Compared as an array, so the order of the topics counts as well as their text.
  const std::array<std::string, 4> subscribed = {
      "registries/9/devices/SN-1/actions", "registries/9/devices/SN-1/commands",
      "registries/9/devices/SN-1/config", "registries/9/devices/SN-1/pfwd/tx"};
  EXPECT_EQ(subscribed_topics(9, "SN-1"), subscribed);
}

TEST(Topics, EventsSubTopic) {
  EXPECT_EQ(events_topic(7, "SN-1"), "registries/7/devices/SN-1/events");
  EXPECT_EQ(events_topic(7, "SN-1", "a/b"), "registries/7/devices/SN-1/events/a/b");
  // Present but empty still adds the separator; callers pass an empty one as absent.
  EXPECT_EQ(events_topic(7, "SN-1", ""), "registries/7/devices/SN-1/events/");
}

TEST(PublishOptions, MergeRules) {
  // Only qos is given. The defaults supply retain and an empty property map, while the content
  // type stays absent.
  const PublishOptions merged = effective_publish_options(PublishOptions{.qos = QoS::AtLeastOnce});
  EXPECT_EQ(merged.qos, QoS::AtLeastOnce);
  EXPECT_EQ(merged.retain, false);
  EXPECT_EQ(merged.user_properties, Props{});
  EXPECT_EQ(merged.content_type, std::nullopt);

  EXPECT_EQ(effective_publish_options({}), publish_defaults());
  EXPECT_EQ(publish_defaults().qos, QoS::ExactlyOnce);

  // Designated initialisers must follow the declaration order of PublishOptions, which is why
  // retain stands last here and content_type first below.
  const PublishOptions a{.user_properties = Props{{"a", "1"}}, .retain = true};
  const PublishOptions b{.content_type = "text/plain",
                         .user_properties = Props{{"a", "2"}, {"b", "3"}}};
  // Property maps merge key by key and the second operand wins: "a" changes from "1" to "2" and
  // "b" is added. retain comes from the first because the second leaves it unset, and qos, unset
  // in both, stays unset.
  const PublishOptions ab = merge_publish_options(a, b);
  EXPECT_EQ(ab.user_properties, (Props{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(ab.retain, true);
  EXPECT_EQ(ab.content_type, "text/plain");
  EXPECT_EQ(ab.qos, std::nullopt);

  // No map in the second operand keeps the first's; the content type is never the first's.
  const PublishOptions ba = merge_publish_options(b, PublishOptions{.retain = false});
  EXPECT_EQ(ba.user_properties, (Props{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(ba.retain, false);
  EXPECT_EQ(ba.content_type, std::nullopt);
  // An absent first map counts as empty.
  EXPECT_EQ(merge_publish_options({}, {}).user_properties, Props{});
  // The operands stay as they were.
  EXPECT_EQ(a.user_properties, (Props{{"a", "1"}}));
}

TEST(Payloads, CommandStatus) {
  struct Case {
    CommandStatus status;
    std::string message;
    std::string json;
  };
  const std::vector<Case> cases = {
      {CommandStatus::Ongoing, "Rebooting...", R"({"status":"ongoing","message":"Rebooting..."})"},
      {CommandStatus::Success, "ok", R"({"status":"success","message":"ok"})"},
      {CommandStatus::Failure, "a\"b\\c", R"({"status":"failure","message":"a\"b\\c"})"},
      {CommandStatus::Retry, "", R"({"status":"retry","message":""})"},
      {CommandStatus::Ongoing, "l1\nl2\r\t\b\f",
       R"({"status":"ongoing","message":"l1\nl2\r\t\b\f"})"},
      {CommandStatus::Ongoing, std::string("\x00\x01\x1f\x7f", 4) + "é€",
       "{\"status\":\"ongoing\",\"message\":\"\\u0000\\u0001\\u001f\x7f"
       "é€\"}"},
      // Bytes that are not UTF-8 cannot reach the cloud raw.
      {CommandStatus::Ongoing,
       "a\xff"
       "b",
       "{\"status\":\"ongoing\",\"message\":\"a\xEF\xBF\xBD"
       "b\"}"},
  };
  for (const auto& c : cases) {
    auto out = command_status_json(CommandStatusReport{.message = c.message, .status = c.status});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.json);
  }
  EXPECT_EQ(static_cast<int>(CommandStatus::Retry), 3);
}

TEST(Payloads, Heartbeat) {
  EXPECT_EQ(heartbeat_json({.uptime = 90}).value(), R"({"uptime":90})");
  // The largest 64-bit value has to come out digit for digit, which a detour through double would
  // not preserve.
  EXPECT_EQ(heartbeat_json({.uptime = 18446744073709551615ull}).value(),
            R"({"uptime":18446744073709551615})");
}

TEST(Payloads, States) {
  struct Case {
    const char* name;
    StatesReport report;
    std::string json;
  };
  // The beacons array is written even when empty, whereas states is left out when unset but kept
  // when it is an empty object. A null is dropped only as a beacon's states; inside the states
  // data it stays. Names sort by byte value, giving B, a, n, z, é. Doubles keep a sign of being
  // doubles (2.0, -0.0), exponents carry no plus sign (1e21), and infinity and NaN become null.
  const std::vector<Case> cases = {
      {"empty", {.timestamp = 1700000000}, R"({"timestamp":1700000000,"beacons":[]})"},
      {"beacons keep order, null states left out",
       {.timestamp = 5,
        .beacons = {{"b", json(nullptr)}, {"a", json{{"t", 1}}}},
        .states = json::object()},
       R"({"timestamp":5,"beacons":[{"identification":"b"},{"identification":"a","states":{"t":1}}],"states":{}})"},
      {"members by name, numbers in their forms",
       {.timestamp = 1,
        .states = json{{"z", 2.0},
                       {"B", -3},
                       {"a", json::array({1e21, 1.5e-7, 0.1, -0.0, 18446744073709551615ull})},
                       {"é", true},
                       {"n", nullptr}}},
       R"({"timestamp":1,"beacons":[],"states":{"B":-3,"a":[1e21,1.5e-7,0.1,-0.0,18446744073709551615],"n":null,"z":2.0,"é":true}})"},
      {"non-finite as null",
       {.timestamp = 1,
        .states = json::array({std::numeric_limits<double>::infinity(), std::nan("")})},
       R"({"timestamp":1,"beacons":[],"states":[null,null]})"},
      {"strings escaped",
       {.timestamp = 1, .states = json{{"k\n", "v\"\x02"}}},
       R"({"timestamp":1,"beacons":[],"states":{"k\n":"v\"\u0002"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = states_json(c.report);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.json);
  }
}

}  // namespace
}  // namespace corvanta::sdk_mqtt
