// What the broker hands the client, and the typed message each incoming
// packet becomes before it is broadcast to the daemon's services.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/broadcast.h"
#include "sdk_mqtt/error.h"
#include "sdk_mqtt/models/action.h"
#include "sdk_mqtt/models/command.h"

namespace corvanta::sdk_mqtt {

enum class PacketKind {
  ConnAck,
  Publish,
  SubAck,
  UnsubAck,
  PubAck,
  PubRec,
  PubRel,
  PubComp,
  PingResp,
  Disconnect,
  Auth,
};

std::string_view packet_kind_name(PacketKind kind);

// MQTT v5 User Property pairs in the order received (names may repeat).
using UserProperties = std::vector<std::pair<std::string, std::string>>;

// One packet from the broker, independent of the client library.
struct IncomingPacket {
  PacketKind kind = PacketKind::PingResp;

  // Publish only.
  std::string topic{};    // raw bytes
  std::string payload{};  // raw bytes
  std::uint8_t qos = 0;
  bool retain = false;
  // nullopt: the packet had no properties block at all.
  std::optional<UserProperties> user_properties{};

  // ConnAck, Disconnect, PubAck/PubRec/PubRel/PubComp.
  std::uint8_t reason_code = 0;
  bool session_present = false;  // ConnAck
  // SubAck / UnsubAck: one reason code (granted QoS) per topic filter.
  std::vector<std::uint8_t> reason_codes{};
  std::uint16_t packet_id = 0;

  bool operator==(const IncomingPacket&) const = default;

  static IncomingPacket connack(std::uint8_t reason_code, bool session_present);
  static IncomingPacket publish(std::string topic, std::string payload,
                                std::optional<UserProperties> user_properties = UserProperties{});
};

std::string debug(const IncomingPacket& p);

// The library's report of a packet it has just sent.
struct OutgoingNotice {
  std::string packet{};  // "PingReq", "Publish", "Subscribe", ...
  std::uint16_t packet_id = 0;
};

using Event = std::variant<IncomingPacket, OutgoingNotice>;

struct CloudMessage {
  struct PortForward {
    std::unordered_map<std::string, std::string> headers;  // the user properties
    std::string payload;                                   // bytes
    bool operator==(const PortForward&) const = default;
  };
  struct Action {
    ActionRequest request;
    bool operator==(const Action&) const = default;
  };
  struct Commands {
    std::vector<Command> commands;
    bool operator==(const Commands&) const = default;
  };
  struct Config {
    nlohmann::json value;
    bool operator==(const Config&) const = default;
  };
  struct Other {
    IncomingPacket packet;
    bool operator==(const Other&) const = default;
  };

  std::variant<PortForward, Action, Commands, Config, Other> value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const CloudMessage&) const = default;
};

std::string debug(const CloudMessage& m);

// What the client broadcasts: every receiver reads the one decoded copy.
using SharedCloudMessage = std::shared_ptr<const CloudMessage>;

// Classifies a publish by the end of its topic ("/actions", "/commands",
// "/pfwd/tx", "/config", tested in that order) and decodes its payload; every
// other packet is Other.
std::expected<CloudMessage, MqttSdkError> convert_incoming(IncomingPacket packet);

// Whether the event goes to the broadcast: incoming packets do, except the
// broker's acknowledgements of our own requests; outgoing notices do not.
bool is_broadcast(const Event& event);

// One event of the client's event loop: what `is_broadcast` selects is
// converted and broadcast, the rest is ignored.
std::expected<void, MqttSdkError> handle_mqtt_event(
    runtime::broadcast::Sender<SharedCloudMessage>& sender, Event event);

}  // namespace corvanta::sdk_mqtt
