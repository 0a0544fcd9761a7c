/*
 * Checks how incoming MQTT packets become cloud messages and how these reach subscribers. The
 * first tests call convert_incoming directly: the topic's suffix picks the kind, then the payload
 * is decoded or refused, and whatever matches no suffix comes back whole as Other. The later tests
 * go through handle_mqtt_event, which puts converted messages on a broadcast channel, and read
 * them back from the receivers to see what was sent and what was left out.
 */
#include <gtest/gtest.h>

#include "sdk_mqtt/message.h"

namespace corvanta::sdk_mqtt {
namespace {

// Error has no counterpart among the message alternatives and kind_of does not return it; it marks
// table rows whose conversion must fail.
enum class Kind { PortForward, Action, Commands, Config, Other, Error };

// Asks for one alternative after another and falls back to Other, so an alternative added to
// CloudMessage is reported as Other until it gets its own line here.
Kind kind_of(const CloudMessage& m) {
  if (m.get_if<CloudMessage::PortForward>()) return Kind::PortForward;
  if (m.get_if<CloudMessage::Action>()) return Kind::Action;
  if (m.get_if<CloudMessage::Commands>()) return Kind::Commands;
  if (m.get_if<CloudMessage::Config>()) return Kind::Config;
  return Kind::Other;
}

const std::string kDevice = "registries/7/devices/SN-1";
// A client action with version 1.
const std::string kClientAction("\x1A\x02\x08\x01", 4);

TEST(ConvertIncoming, ClassifiesPublishesByTopicSuffix) {
  struct Case {
    const char* name;
    std::string topic;
    // An absent set and an empty set are different inputs: port forwarding refuses the first and
    // accepts the second.
    std::optional<UserProperties> properties;
    std::string payload;
    Kind kind;
    std::string error;  // display text when kind is Error
  };
  const UserProperties none_set{};
  // Error columns count from 1 and point at the offending character: in "{} {}" the second value
  // starts at column 4, and with 129 brackets the 129th is one level too deep. A wrong top-level
  // type or an empty payload reports column 0. Suffixes are matched exactly, including case, and
  // must end the topic, so "/config/" and "/config/x" do not count. The bad wire payload is given
  // an explicit length because it holds a NUL byte, at which a plain C string would end.
  const std::vector<Case> cases = {
      {"commands, empty list", kDevice + "/commands", none_set, "[]", Kind::Commands, ""},
      {"commands, an object", kDevice + "/commands", none_set, R"({"device_command_id":1})",
       Kind::Error,
       "Failed to deserialize json: invalid type: map, expected a sequence at line 1 column 0"},
      {"config null", kDevice + "/config", none_set, "null", Kind::Config, ""},
      {"config object with white space", kDevice + "/config", std::nullopt, " \r\n\t{}\n",
       Kind::Config, ""},
      {"config empty payload", kDevice + "/config", none_set, "", Kind::Error,
       "Failed to deserialize json: EOF while parsing a value at line 1 column 0"},
      {"config with a second value", kDevice + "/config", none_set, "{} {}", Kind::Error,
       "Failed to deserialize json: trailing characters at line 1 column 4"},
      {"config with a trailing byte", kDevice + "/config", none_set, "1;", Kind::Error,
       "Failed to deserialize json: trailing characters at line 1 column 2"},
      {"config nested 128 levels", kDevice + "/config", none_set,
       std::string(128, '[') + std::string(128, ']'), Kind::Config, ""},
      {"config nested 129 levels", kDevice + "/config", none_set,
       std::string(129, '[') + std::string(129, ']'), Kind::Error,
       "Failed to deserialize json: recursion limit exceeded at line 1 column 129"},
      {"config suffix in upper case", kDevice + "/CONFIG", none_set, "{}", Kind::Other, ""},
      {"config with a further level", kDevice + "/config/x", none_set, "{}", Kind::Other, ""},
      {"config with a further slash", kDevice + "/config/", none_set, "{}", Kind::Other, ""},
      {"actions alone", "/actions", none_set, kClientAction, Kind::Action, ""},
      {"actions of any device", "registries/1/devices/other/actions", none_set, kClientAction,
       Kind::Action, ""},
      {"actions, empty payload", kDevice + "/actions", none_set, "", Kind::Error,
       "Request received from cloud is invalid"},
      {"actions, bad wire", kDevice + "/actions", none_set, std::string("\x0A\x00", 2), Kind::Error,
       "Could not decode MQTT proto data: failed to decode Protobuf message: ActionRequest.id: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"port forwarding", kDevice + "/pfwd/tx", UserProperties{{"v", "1"}}, "\x01",
       Kind::PortForward, ""},
      {"port forwarding without properties", kDevice + "/pfwd/tx", std::nullopt, "x", Kind::Error,
       "Failed to find properties inside packet"},
      {"port forwarding reply topic", kDevice + "/pfwd/rx", none_set, "x", Kind::Other, ""},
      {"shorter than every suffix", "x", none_set, "", Kind::Other, ""},
      {"no suffix", kDevice + "/events", none_set, "[]", Kind::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = convert_incoming(IncomingPacket::publish(c.topic, c.payload, c.properties));
    if (c.kind == Kind::Error) {
      // The streamed text is evaluated only when the assertion fails, that is when m does hold a
      // message, so the dereference is valid there. The success branch uses error() in the same
      // way.
      ASSERT_FALSE(m.has_value()) << debug(*m);
      EXPECT_EQ(m.error().display(), c.error);
    } else {
      ASSERT_TRUE(m.has_value()) << m.error().display();
      EXPECT_EQ(kind_of(*m), c.kind) << debug(*m);
    }
  }
}

TEST(ConvertIncoming, DecodedContent) {
  auto config =
      convert_incoming(IncomingPacket::publish(kDevice + "/config", R"({"b":1,"a":[1.5]})"));
  ASSERT_TRUE(config.has_value());
  // Keys come out sorted, not in the order received: the payload has "b" first, the debug text
  // "a".
  EXPECT_EQ(debug(*config), R"(Config({"a": [1.5], "b": 1}))");

  auto commands = convert_incoming(IncomingPacket::publish(
      kDevice + "/commands",
      R"([{"device_command_id":4,"command_short_name":"reboot","parameters":{}}])"));
  ASSERT_TRUE(commands.has_value());
  EXPECT_EQ(debug(*commands),
            "Commands([Command { device_command_id: 4, parameters: Reboot(RebootParameters) }])");

  // The payload reads as protobuf: 0x1A opens field 3 as a length-delimited message, 0x02 is its
  // length, and 0x08 0x01 inside it sets field 1 to 1, the version. Nothing else is on the wire,
  // so the other members show their defaults.
  auto action = convert_incoming(IncomingPacket::publish(kDevice + "/actions", kClientAction));
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(debug(*action),
            "Action(ActionRequest { id: 0, target_devices: [], action: ClientAction(ClientAction { "
            "version: 1, type: 0, payload: [] }) })");

  // A repeated property name keeps its last value; properties other than user
  // properties never reach the headers.
  auto pf = convert_incoming(
      IncomingPacket::publish(kDevice + "/pfwd/tx", std::string("\x00\xff", 2),
                              UserProperties{{"usid", "a"}, {"op", "open"}, {"usid", "b"}}));
  ASSERT_TRUE(pf.has_value());
  // The payload was built with an explicit length of 2 so that its leading NUL byte survives; both
  // bytes are listed as numbers, 0 and 255.
  EXPECT_EQ(debug(*pf),
            R"(PortForward { headers: {"op": "open", "usid": "b"}, payload: [0, 255] })");
  // Empty properties are enough for port forwarding. Only their absence is an error, and the
  // headers then simply stay empty.
  auto empty =
      convert_incoming(IncomingPacket::publish(kDevice + "/pfwd/tx", "", UserProperties{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->get_if<CloudMessage::PortForward>()->headers.empty());
}

TEST(ConvertIncoming, OtherPacketsUnchanged) {
  std::vector<IncomingPacket> packets = {IncomingPacket::connack(0, true)};
  for (PacketKind k : {PacketKind::SubAck, PacketKind::UnsubAck, PacketKind::PubAck,
                       PacketKind::PubRec, PacketKind::PubRel, PacketKind::PubComp,
                       PacketKind::PingResp, PacketKind::Disconnect, PacketKind::Auth}) {
    // Only kind and packet id are set here; the rest keeps its defaults, which the comparison
    // below covers as well.
    IncomingPacket p;
    p.kind = k;
    p.packet_id = 3;
    packets.push_back(p);
  }
  // A non-publish is never classified by a topic it happens to carry.
  IncomingPacket odd;
  odd.kind = PacketKind::SubAck;
  odd.topic = "/config";
  odd.payload = "not json";
  packets.push_back(odd);
  // This publish matches no suffix. Its qos and packet id are given values of their own so that
  // losing either on the way into Other would show up in the comparison.
  auto unmatched = IncomingPacket::publish(kDevice + "/states", "x");
  unmatched.qos = 1;
  unmatched.packet_id = 9;
  packets.push_back(unmatched);

  for (const auto& p : packets) {
    auto m = convert_incoming(p);
    ASSERT_TRUE(m.has_value());
    const auto* other = m->get_if<CloudMessage::Other>();
    ASSERT_NE(other, nullptr) << debug(*m);
    EXPECT_EQ(other->packet, p);
  }
  // The reason code is printed in decimal: 0x87 becomes 135.
  EXPECT_EQ(debug(*convert_incoming(IncomingPacket::connack(0x87, true))),
            "Other(ConnAck { session_present: true, reason_code: 135 })");
}

TEST(HandleMqttEvent, BroadcastsToEveryReceiver) {
  // Both receivers exist before the first event is handled, so both are expected to hold the same
  // two messages at the end.
  auto [tx, rx1] = runtime::broadcast::channel<SharedCloudMessage>(50);
  auto rx2 = tx.subscribe();

  ASSERT_TRUE(handle_mqtt_event(tx, IncomingPacket::connack(0, false)).has_value());
  // Success here does not mean that something was sent: the notice must leave no message behind,
  // which the drained receivers confirm below.
  ASSERT_TRUE(handle_mqtt_event(tx, OutgoingNotice{"PingReq", 0}).has_value());
  // The acknowledgements of our own requests take no room in the ring.
  for (PacketKind k : {PacketKind::PubAck, PacketKind::PubRec, PacketKind::PubComp,
                       PacketKind::SubAck, PacketKind::UnsubAck}) {
    IncomingPacket ack;
    ack.kind = k;
    ack.packet_id = 7;
    ASSERT_TRUE(handle_mqtt_event(tx, ack).has_value());
  }
  ASSERT_TRUE(
      handle_mqtt_event(tx, IncomingPacket::publish(kDevice + "/commands", "[]")).has_value());
  // A decoding failure drops that one packet.
  auto bad = handle_mqtt_event(tx, IncomingPacket::publish(kDevice + "/commands", "{"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<mqtt_sdk_error::Json>());

  // Holds addresses for comparison only. The shared pointers read in the loop end with each pass,
  // so these must not be dereferenced later.
  std::vector<const CloudMessage*> seen;
  // Each receiver has its own read position: draining rx1 leaves both messages for rx2. The three
  // dereferences in ***first go through the optional (was there anything to read), the expected
  // (was the read successful) and the shared pointer.
  for (auto* rx : {&rx1, &rx2}) {
    auto first = rx->try_recv();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(kind_of(***first), Kind::Other);
    auto second = rx->try_recv();
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ(kind_of(***second), Kind::Commands);
    EXPECT_FALSE(
        rx->try_recv().has_value());  // the notice, the acks and the bad packet left nothing
    seen.push_back((**second).get());
  }
  EXPECT_EQ(seen[0], seen[1]) << "both receivers read the one decoded message";
}

TEST(HandleMqttEvent, NoReceiverIsAnError) {
  // Moving rx into a variable of the inner block destroys the receiver at the closing brace, while
  // tx lives on. This leaves a channel with a sender and nobody listening.
  auto [tx, rx] = runtime::broadcast::channel<SharedCloudMessage>(50);
  { auto drop = std::move(rx); }

  auto r = handle_mqtt_event(tx, IncomingPacket::connack(0, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Error while sending packet inside incoming sender event: channel closed");
  // The error carries the debug text of the message that could not be delivered, so the lost
  // packet can still be identified.
  EXPECT_EQ(debug(r.error()),
            "ErrorSendingIncomingEvent(Other(ConnAck { session_present: false, reason_code: 0 }))");
  // Outgoing notices never touch the channel.
  EXPECT_TRUE(handle_mqtt_event(tx, OutgoingNotice{"Publish", 1}).has_value());
}

}  // namespace
}  // namespace corvanta::sdk_mqtt
