// The device REST API's envelope, request bodies and answer records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace corvanta::sdk_api {

enum class ApiStatus { Success, Error };

// The envelope of every answer; each member may be absent (or null).
struct ApiResponse {
  std::optional<ApiStatus> status;
  std::optional<std::string> message;
  std::optional<base::json::Content> data;
};
std::string debug(const ApiResponse& r);

// The whole body as one envelope: duplicate members, another status text or
// anything after the value fail.
base::json::Result<ApiResponse> parse_api_response(std::string_view body);

struct ProvisionBody {
  std::uint32_t project_id = 0;
  std::uint32_t region_id = 0;
  std::uint32_t registry_id = 0;
  std::string serial_number;
  std::string access_token;
  std::string secret;  // the public key, PEM
  std::int32_t asset_type_id = 0;
};

struct ShelfDeviceBody {
  std::string serial_number;
  std::string secret;  // the public key, PEM
};

// Compact JSON, members in the API's order.
std::string to_json_text(const ProvisionBody& b);
std::string to_json_text(const ShelfDeviceBody& b);

struct MqttField {
  std::string host;
  std::uint16_t port = 0;
};

struct ProvisionRes {
  nlohmann::json configuration;
  MqttField mqtt;
};

// An RFC 3339 instant in UTC: whole seconds and their fraction, so that every
// year from 0000 to 9999 fits (nanoseconds alone end in 1677 and 2262).
struct Timestamp {
  std::chrono::sys_seconds seconds{};
  std::chrono::nanoseconds fraction{};  // 0 to 999,999,999
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

struct GetShelfDeviceResponse {
  std::uint32_t id = 0;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> deleted_at;
  std::uint32_t project_id = 0;
  std::int32_t asset_type_id = 0;
  std::optional<std::uint32_t> registry_id;
  std::string serial_number;
  std::string secret;
  std::string algorithm;
  std::optional<std::string> mqtt_host;
  std::optional<std::uint16_t> mqtt_port;
};

base::json::Result<Timestamp> parse_timestamp(std::string_view text);

base::json::Result<ProvisionRes> read_provision_res(const base::json::Content& data);
base::json::Result<GetShelfDeviceResponse> read_shelf_device(const base::json::Content& data);

}  // namespace corvanta::sdk_api
