// The daemon's configuration file: the records of its tables, their defaults,
// the reader and the fixed-layout writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/app_core/config/socket_addr.h"
#include "src/app_core/config/time_span.h"
#include "src/utils/store_format.h"

namespace corvanta::daemon {

// The device API endpoint used when the file names none.
std::string api_base_url_default();

// `grpc.server.socket`: a TCP listening address or a Unix-domain socket path.
class ServerSocketAddr {
 public:
  ServerSocketAddr() : value_(SocketAddr::v4({127, 0, 0, 1}, 8080)) {}
  static ServerSocketAddr tcp(SocketAddr addr) { return ServerSocketAddr(std::move(addr)); }
  static ServerSocketAddr uds(std::filesystem::path path) {
    return ServerSocketAddr(std::move(path));
  }

  bool is_tcp() const { return std::holds_alternative<SocketAddr>(value_); }
  bool is_uds() const { return !is_tcp(); }
  const SocketAddr* as_tcp() const { return std::get_if<SocketAddr>(&value_); }
  const std::filesystem::path* as_uds() const {
    return std::get_if<std::filesystem::path>(&value_);
  }

  friend bool operator==(const ServerSocketAddr&, const ServerSocketAddr&) = default;

 private:
  explicit ServerSocketAddr(SocketAddr a) : value_(std::move(a)) {}
  explicit ServerSocketAddr(std::filesystem::path p) : value_(std::move(p)) {}
  std::variant<SocketAddr, std::filesystem::path> value_;
};

struct ServerConfig {
  ServerSocketAddr socket;
  TimeSpan force_shutdown_timeout_sec = TimeSpan::from_secs(3);
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct ProvisioningConfig {
  std::string default_api_base_url = api_base_url_default();
  friend bool operator==(const ProvisioningConfig&, const ProvisioningConfig&) = default;
};

struct FirmwareUpdateConfig {
  // Built from a 64-bit millisecond count; whoever sets it keeps to that.
  TimeSpan batch_timeout_ms = TimeSpan::from_millis(1000);
  std::uint64_t max_batch_size = 1000;  // at least 1
  friend bool operator==(const FirmwareUpdateConfig&, const FirmwareUpdateConfig&) = default;
};

struct ServicesConfig {
  ProvisioningConfig provisioning;
  FirmwareUpdateConfig firmware_update;
  friend bool operator==(const ServicesConfig&, const ServicesConfig&) = default;
};

struct GrpcConfig {
  ServerConfig server;
  ServicesConfig services;
  friend bool operator==(const GrpcConfig&, const GrpcConfig&) = default;
};

struct HeartbeatConfig {
  bool enabled = true;
  TimeSpan interval_min = TimeSpan::from_mins(15);  // positive, whole minutes when read
  friend bool operator==(const HeartbeatConfig&, const HeartbeatConfig&) = default;
};

struct RebootConfig {
  bool enabled = true;
  TimeSpan boot_grace_period_sec = TimeSpan::from_secs(5);
  friend bool operator==(const RebootConfig&, const RebootConfig&) = default;
};

struct PortForwardingConfig {
  bool enabled = false;
  friend bool operator==(const PortForwardingConfig&, const PortForwardingConfig&) = default;
};

struct MqttConfig {
  bool clean_start = true;
  // May exceed the MQTT limit of 4294967295: the connection refuses it.
  TimeSpan session_expiry_interval_sec = TimeSpan::from_secs(300);
  TimeSpan keep_alive_sec = TimeSpan::from_secs(60);  // 5 to 65535 when read
  friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

struct AppConfig {
  std::optional<std::filesystem::path> state_dir;
  GrpcConfig grpc;
  HeartbeatConfig heartbeat;
  RebootConfig reboot;
  PortForwardingConfig pfwd;
  MqttConfig mqtt;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// Limits the reader enforces, so that no component sees a value it cannot use.
inline constexpr std::uint64_t kMaxHeartbeatIntervalMin = UINT64_MAX / 60;
inline constexpr std::uint64_t kMinKeepAliveSec = 5;
inline constexpr std::uint64_t kMaxKeepAliveSec = 65535;

// Reads the whole text of the configuration file. The error's text is the
// rendered reading error (position, offending line, marker, message).
std::expected<AppConfig, FormatError> load_app_config(std::string_view text);

// The complete file text in the fixed layout: every key, schema order, one
// header per table that holds keys, no comments.
std::expected<std::string, FormatError> serialize_app_config(const AppConfig& config);

// `state_dir` as written, else the working directory.
std::expected<std::filesystem::path, std::string> resolve_state_dir(const AppConfig& config);

template <>
struct StoreFormat<AppConfig> {
  static std::expected<AppConfig, FormatError> parse(std::string_view text) {
    return load_app_config(text);
  }
  static std::expected<std::string, FormatError> serialize(const AppConfig& value) {
    return serialize_app_config(value);
  }
  static AppConfig default_value() { return AppConfig{}; }
};

}  // namespace corvanta::daemon
