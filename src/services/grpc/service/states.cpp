/*
 * Turns one StateJsonData request into a states report and publishes it over MQTT. The client
 * guard comes first, then the states, the timestamp, the sub-devices and the QoS are handled in
 * that order; the first failure is the answer, and nothing is published before all have passed.
 * Protobuf Struct values become JSON through two functions that call each other, one for objects
 * and one for single values. A bad field gives INVALID_ARGUMENT, a failed publication INTERNAL.
 */
#include "src/services/grpc/service/states.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "sdk_mqtt/client.h"
#include "src/services/grpc/request_checks.h"

namespace corvanta::daemon {

namespace {

namespace pb = google::protobuf;

constexpr std::string_view kStatesQosInvalid = "`qos` is invalid: {}";
constexpr std::string_view kTimestampInvalid = "'timestamp' is invalid: {}";
constexpr std::string_view kOutOfRangeConversion =
    "out of range integral type conversion attempted";
constexpr std::string_view kSubDevicesInvalid = "`sub_devices` is invalid: {}";

grpc::Status invalid_argument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

nlohmann::json value_to_json(const pb::Value& value);

// Members come out in ascending byte order of their names (std::map order).
nlohmann::json struct_to_json(const pb::Struct& s) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : s.fields()) out[name] = value_to_json(value);
  return out;
}

// Lists recurse here and objects through struct_to_json, so the call depth follows the nesting of
// the message.
nlohmann::json value_to_json(const pb::Value& value) {
  switch (value.kind_case()) {
    case pb::Value::kNumberValue:
      // JSON has no NaN or infinity; both become null. Other numbers stay doubles, so a 3 is held
      // as 3.0.
      if (!std::isfinite(value.number_value())) return nullptr;
      return value.number_value();
    case pb::Value::kStringValue:
      return value.string_value();
    case pb::Value::kBoolValue:
      return value.bool_value();
    case pb::Value::kStructValue:
      return struct_to_json(value.struct_value());
    case pb::Value::kListValue: {
      nlohmann::json out = nlohmann::json::array();
      for (const pb::Value& item : value.list_value().values()) out.push_back(value_to_json(item));
      return out;
    }
    // An explicit null and a value with no kind set both end as JSON null.
    case pb::Value::kNullValue:
    case pb::Value::KIND_NOT_SET:
      break;
  }
  return nullptr;
}

std::expected<sdk_mqtt::Beacon, std::string> convert_sub_device(
    edge::StateJsonData::SubDevice sub_device) {
  auto serial = validate_serial_number(sub_device.serial_number());
  if (!serial) return std::unexpected(std::move(serial.error()));
  sdk_mqtt::Beacon beacon;
  beacon.identification = std::move(*serial);
  // An absent field leaves the beacon's default, while a present but empty Struct gives an empty
  // object.
  if (sub_device.has_states()) beacon.states = struct_to_json(sub_device.states());
  return beacon;
}

std::uint64_t now_in_whole_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 counts as 0, as the cast would wrap a negative count to a huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::shared_ptr<StatesEventService> new_states_event_service(sdk_mqtt::ClientWatch clients) {
  return std::make_shared<StatesEventService>(StatesEventService{std::move(clients)});
}

asio::awaitable<CallResult<Empty>> states_publish_json(std::shared_ptr<StatesEventService> service,
                                                       edge::StateJsonData request) {
  auto client = guard_mqtt_client(service->clients);
  if (!client) co_return std::unexpected(client.error());

  sdk_mqtt::StatesReport report;
  if (request.has_states()) report.states = struct_to_json(request.states());

  if (request.has_timestamp()) {
    // Only whole seconds are used, the nanos are dropped. Without this check the cast below would
    // turn -1 into 18446744073709551615.
    if (request.timestamp().seconds() < 0)
      co_return std::unexpected(
          invalid_argument(fmt::format(kTimestampInvalid, kOutOfRangeConversion)));
    report.timestamp = static_cast<std::uint64_t>(request.timestamp().seconds());
  } else {
    report.timestamp = now_in_whole_seconds();
  }

  // The items are moved out of the request, which is not read for them again. One bad serial
  // number refuses the whole report.
  for (edge::StateJsonData::SubDevice& sub_device : *request.mutable_sub_devices()) {
    auto beacon = convert_sub_device(std::move(sub_device));
    if (!beacon)
      co_return std::unexpected(invalid_argument(fmt::format(kSubDevicesInvalid, beacon.error())));
    report.beacons.push_back(std::move(*beacon));
  }

  const auto qos = resolve_qos(raw_qos_of(request));
  if (!qos)
    co_return std::unexpected(
        invalid_argument(fmt::format(kStatesQosInvalid, qos.error().display())));

  sdk_mqtt::PublishOptions options;
  options.qos = *qos;
  auto published =
      co_await sdk_mqtt::publish_states(**client, std::move(report), std::move(options));
  if (!published)
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, published.error().display()));
  co_return Empty{};
}

}  // namespace corvanta::daemon
