/*
 * Turns what the client's event loop reports into typed messages and broadcasts them, and renders
 * packets and messages as text. An event enters at handle_mqtt_event, which drops what
 * is_broadcast rejects, has convert_incoming decode the rest by topic, and sends the result behind
 * a shared pointer to a const message. A failed decode or send comes back as an error value, and
 * the debug forms supply the text for a failed send. No state is kept between calls.
 */
#include "sdk_mqtt/message.h"

#include <algorithm>
#include <map>

#include "base/debug.h"
#include "base/json_reader.h"
#include "base/memory.h"
#include "sdk_mqtt/topics.h"

namespace corvanta::sdk_mqtt {

std::string_view packet_kind_name(PacketKind kind) {
  switch (kind) {
    case PacketKind::ConnAck:
      return "ConnAck";
    case PacketKind::Publish:
      return "Publish";
    case PacketKind::SubAck:
      return "SubAck";
    case PacketKind::UnsubAck:
      return "UnsubAck";
    case PacketKind::PubAck:
      return "PubAck";
    case PacketKind::PubRec:
      return "PubRec";
    case PacketKind::PubRel:
      return "PubRel";
    case PacketKind::PubComp:
      return "PubComp";
    case PacketKind::PingResp:
      return "PingResp";
    case PacketKind::Disconnect:
      return "Disconnect";
    case PacketKind::Auth:
      return "Auth";
  }
  // Reached only when `kind` holds a value outside the enumerators. The switch has no default, so
  // a compiler that warns about unhandled enumerators can point at a kind added later.
  return "Unknown";
}

IncomingPacket IncomingPacket::connack(std::uint8_t reason_code, bool session_present) {
  IncomingPacket p;
  p.kind = PacketKind::ConnAck;
  p.reason_code = reason_code;
  p.session_present = session_present;
  return p;
}

// The qos, retain and packet_id fields keep their defaults. Leaving out `user_properties` gives an
// empty list, not nullopt, so such a packet passes the properties check for port forwarding in
// convert_incoming; pass nullopt to stand for a packet without a properties block.
IncomingPacket IncomingPacket::publish(std::string topic, std::string payload,
                                       std::optional<UserProperties> user_properties) {
  IncomingPacket p;
  p.kind = PacketKind::Publish;
  p.topic = std::move(topic);
  p.payload = std::move(payload);
  p.user_properties = std::move(user_properties);
  return p;
}

namespace {

// Keeps a missing block ("None") apart from an empty list (still wrapped in "Some"), because
// convert_incoming refuses the first and accepts the second. Repeated names all appear, in the
// order received.
std::string debug_properties(const std::optional<UserProperties>& props) {
  if (!props) return "None";
  std::vector<std::string> items;
  items.reserve(props->size());
  for (const auto& [k, v] : *props)
    items.push_back(base::debug_tuple("", {base::debug_quote(k), base::debug_quote(v)}));
  return "Some(" + base::debug_list(items) + ")";
}

std::string debug_codes(const std::vector<std::uint8_t>& codes) {
  std::vector<std::string> items;
  // std::to_string promotes the byte to int, so code 128 reads as "128" and not as a character.
  for (auto c : codes) items.push_back(std::to_string(c));
  return base::debug_list(items);
}

}  // namespace

// Prints just the fields that belong to the packet's kind, so two packets that differ elsewhere
// compare unequal yet can read the same.
std::string debug(const IncomingPacket& p) {
  const std::string_view name = packet_kind_name(p.kind);
  base::DebugStruct s(name);
  switch (p.kind) {
    case PacketKind::ConnAck:
      s.field("session_present", base::debug(p.session_present))
          .field("reason_code", base::debug(p.reason_code));
      break;
    case PacketKind::Publish:
      s.field("topic", base::debug_quote(p.topic))
          .field("qos", base::debug(p.qos))
          .field("retain", base::debug(p.retain))
          .field("packet_id", base::debug(p.packet_id))
          .field("payload", base::debug_bytes(p.payload))
          .field("user_properties", debug_properties(p.user_properties));
      break;
    case PacketKind::SubAck:
    case PacketKind::UnsubAck:
      s.field("packet_id", base::debug(p.packet_id))
          .field("reason_codes", debug_codes(p.reason_codes));
      break;
    case PacketKind::PubAck:
    case PacketKind::PubRec:
    case PacketKind::PubRel:
    case PacketKind::PubComp:
      s.field("packet_id", base::debug(p.packet_id))
          .field("reason_code", base::debug(p.reason_code));
      break;
    case PacketKind::Disconnect:
    case PacketKind::Auth:
      s.field("reason_code", base::debug(p.reason_code));
      break;
    case PacketKind::PingResp:
      break;
  }
  return s.finish();
}

std::string debug(const CloudMessage& m) {
  if (const auto* pf = m.get_if<CloudMessage::PortForward>()) {
    // Sorted so the same message always reads the same.
    const std::map<std::string, std::string> sorted(pf->headers.begin(), pf->headers.end());
    return base::DebugStruct("PortForward")
        .field("headers", base::debug(sorted))
        .field("payload", base::debug_bytes(pf->payload))
        .finish();
  }
  if (const auto* a = m.get_if<CloudMessage::Action>())
    return base::debug_tuple("Action", {debug(a->request)});
  if (const auto* c = m.get_if<CloudMessage::Commands>())
    return base::debug_tuple("Commands", {debug(c->commands)});
  if (const auto* c = m.get_if<CloudMessage::Config>())
    return base::debug_tuple("Config", {base::debug(c->value)});
  // The four alternatives above are ruled out, so Other is left. An alternative added to the
  // variant without a branch of its own would make this std::get throw.
  return base::debug_tuple("Other", {debug(std::get<CloudMessage::Other>(m.value).packet)});
}

namespace {

// A message whose pages are worth handing back once it is gone.
constexpr std::size_t kLargeMessage = 1 << 20;

InnerError json_error(const base::json::Error& e) {
  return InnerError{e.display(), base::json::debug(e)};
}

// The length is tested first because `topic.end() - suffix.size()` would point before the start of
// a shorter topic. A topic equal to the suffix matches too.
bool ends_with(std::string_view topic, std::string_view suffix) {
  return topic.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), topic.end() - suffix.size());
}

}  // namespace

// A true result also guarantees that the event holds an IncomingPacket; handle_mqtt_event relies
// on this for its std::get calls.
bool is_broadcast(const Event& event) {
  const auto* packet = std::get_if<IncomingPacket>(&event);
  if (!packet) return false;
  // The broker's answers to our own requests come at our own rate and nobody
  // reads them: broadcast, a telemetry stream, a busy tunnel or a burst of
  // re-subscriptions would push the cloud's messages out of every ring.
  switch (packet->kind) {
    case PacketKind::PubAck:
    case PacketKind::PubRec:
    case PacketKind::PubComp:
    case PacketKind::SubAck:
    case PacketKind::UnsubAck:
      return false;
    // PubRel passes, as do ConnAck, Publish, PingResp, Disconnect and Auth. A kind added later is
    // broadcast unless it is listed above.
    default:
      return true;
  }
}

std::expected<CloudMessage, MqttSdkError> convert_incoming(IncomingPacket packet) {
  if (packet.kind != PacketKind::Publish)
    return CloudMessage{CloudMessage::Other{std::move(packet)}};

  // A view into `packet.topic`, so the packet must stay whole while suffixes are tested. The
  // branches move out the payload or the properties at most; the packet itself is moved only after
  // the last test.
  const std::string_view topic = packet.topic;
  if (ends_with(topic, kActionsSuffix)) {
    auto request = decode_action_request(std::move(packet.payload));
    if (!request) return std::unexpected(std::move(request.error()));
    return CloudMessage{CloudMessage::Action{std::move(*request)}};
  }
  if (ends_with(topic, kCommandsSuffix)) {
    auto commands = parse_commands(packet.payload);
    if (!commands) return std::unexpected(mqtt_sdk_error::Json{json_error(commands.error())});
    return CloudMessage{CloudMessage::Commands{std::move(*commands)}};
  }
  if (ends_with(topic, kPfwdTxSuffix)) {
    // Only a missing properties block is an error. An empty one gives a PortForward without
    // headers.
    if (!packet.user_properties) return std::unexpected(mqtt_sdk_error::FailedToFindProperties{});
    CloudMessage::PortForward pf;
    // Later pairs overwrite earlier ones of the same name: ("a", "1") followed by ("a", "2")
    // leaves a single header "a" with the value "2".
    for (auto& [name, value] : *packet.user_properties)
      pf.headers[std::move(name)] = std::move(value);
    pf.payload = std::move(packet.payload);
    return CloudMessage{std::move(pf)};
  }
  if (ends_with(topic, kConfigSuffix)) {
    // A configuration may nest 128 levels deep; one more is refused.
    auto value =
        base::json::parse_json(packet.payload, base::json::ReaderOptions{.max_depth = 128});
    if (!value) return std::unexpected(mqtt_sdk_error::Json{json_error(value.error())});
    return CloudMessage{CloudMessage::Config{std::move(*value)}};
  }
  // A topic with none of the known endings is not an error; the packet travels on unchanged.
  return CloudMessage{CloudMessage::Other{std::move(packet)}};
}

std::expected<void, MqttSdkError> handle_mqtt_event(
    runtime::broadcast::Sender<SharedCloudMessage>& sender, Event event) {
  // An ignored event counts as success, so the caller sees errors only from decoding or sending.
  if (!is_broadcast(event)) return {};
  // Read before the next line moves the packet away. It measures the raw payload, not the decoded
  // form, and exactly 1,048,576 bytes already counts as large.
  const bool large = std::get<IncomingPacket>(event).payload.size() >= kLargeMessage;
  auto message = convert_incoming(std::move(std::get<IncomingPacket>(event)));
  if (!message) return std::unexpected(std::move(message.error()));
  SharedCloudMessage shared;
  if (large) {
    // Decoded, a large message is many small blocks in the heap: their pages
    // go back once the last receiver is done with it.
    shared = SharedCloudMessage(new CloudMessage(std::move(*message)), [](const CloudMessage* m) {
      // The delete must come first, since only memory already freed can be handed back. This runs
      // on whichever thread drops the last reference.
      delete m;
      base::memory::release_free_pages();
    });
  } else {
    shared = std::make_shared<const CloudMessage>(std::move(*message));
  }
  auto sent = sender.send(std::move(shared));
  if (!sent) {
    // The error gives the unsent message back, and its debug text, payload included, becomes part
    // of the returned error.
    const auto& unsent = sent.error();
    return std::unexpected(
        mqtt_sdk_error::SendingIncomingEvent{InnerError{unsent.display(), debug(*unsent.value)}});
  }
  return {};
}

}  // namespace corvanta::sdk_mqtt
