// What the device knows about its registration: "provisioning.json" in the
// state directory and the value of `provisioning_state_watch`.
//
// JSON form: {"schema": {"version": 0}} followed by the members of the kind
// (none for Unprovisioned; "identity" and "mqtt" for Provisioned; "identity"
// and "api_base_url" for Shelf). The kind is not named in the file: the reader
// finds it from the members present.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_reader.h"
#include "src/utils/store_format.h"

namespace corvanta::daemon {

// Format version record; every state the daemon builds carries version 0.
struct Schema {
  std::uint32_t version = 0;
  bool operator==(const Schema&) const = default;
};

// Where one key file is: its only kind is `Path`, relative to the state
// directory (an absolute path is used as it is).
struct KeyLocation {
  std::filesystem::path path;
  // Component by component: "a//b", "a/./b" and "a/b/" equal "a/b"; "./a"
  // does not equal "a".
  bool operator==(const KeyLocation& other) const;
};

// The device key pair files; its only kind is `Rsa`.
struct Cert {
  KeyLocation private_key;  // JSON "private"
  KeyLocation public_key;   // JSON "public"
  bool operator==(const Cert&) const = default;
};

struct ProvisionedIdentity {
  std::string serial;
  std::uint32_t project = 0;
  std::uint32_t region = 0;
  std::uint32_t registry = 0;
  std::optional<Cert> certificate;
  bool operator==(const ProvisionedIdentity&) const = default;
};

struct ShelfIdentity {
  std::string serial;
  std::int32_t asset_type = 0;
  std::uint32_t project = 0;
  std::uint32_t region = 0;
  std::optional<Cert> certificate;
  bool operator==(const ShelfIdentity&) const = default;
};

struct MqttBrokerConfig {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const MqttBrokerConfig&) const = default;
};

struct MqttStateConfig {
  MqttBrokerConfig broker;
  bool operator==(const MqttStateConfig&) const = default;
};

// Provisioned to a registry; the MQTT broker is known.
struct ProvisionedState {
  ProvisionedIdentity identity;
  MqttStateConfig mqtt;
  bool operator==(const ProvisionedState&) const = default;
};

// Registered as a shelf device, waiting to be assigned a registry.
struct ShelfState {
  ShelfIdentity identity;
  std::string api_base_url;
  bool operator==(const ShelfState&) const = default;
};

struct Unprovisioned {
  bool operator==(const Unprovisioned&) const = default;
};

// Provisioned(ProvisionedState) | Shelf(ShelfState) | Unprovisioned.
using ProvisioningKind = std::variant<ProvisionedState, ShelfState, Unprovisioned>;

// The default is version 0, Unprovisioned.
struct ProvisioningState {
  Schema schema;
  ProvisioningKind kind = Unprovisioned{};
  bool operator==(const ProvisioningState&) const = default;

  bool is_unprovisioned() const { return std::holds_alternative<Unprovisioned>(kind); }
  const ProvisionedState* provisioned() const { return std::get_if<ProvisionedState>(&kind); }
  const ShelfState* shelf() const { return std::get_if<ShelfState>(&kind); }
  // The certificate of either identity; null when unprovisioned or absent.
  const Cert* certificate() const;
};

// The whole text of "provisioning.json".
std::expected<ProvisioningState, base::json::Error> parse_provisioning_state(std::string_view text);
// Pretty JSON (two spaces, no final line break); fails only for a certificate
// path that is not UTF-8 ("path contains invalid UTF-8 characters").
std::expected<std::string, base::json::Error> serialize_provisioning_state(
    const ProvisioningState& state);

// `schema` as it stands in the state files: {"version": n} (other members
// skipped) or [n].
base::json::Result<Schema> read_schema(base::json::Reader& r);

ProvisioningState clone_provisioning_state(const ProvisioningState& state);

// Puts `next` in place of `current` only when they differ; tells whether it did.
bool replace_provisioning_state(ProvisioningState& current, ProvisioningState next);

// Both key files of the certificate must exist under `state_dir` (following
// links; any kind of file counts). An unprovisioned state or one without a
// certificate passes without a look at the disk.
std::expected<void, std::string> check_certificate_files(const std::filesystem::path& state_dir,
                                                         const ProvisioningState& state);

// ProvisioningState { schema: Schema { version: 0 }, kind: Unprovisioned }
std::string provisioning_state_debug(const ProvisioningState& state);
std::string debug(const ProvisioningState& state);
std::string debug(const Schema& schema);
std::string debug(const Cert& cert);

template <>
struct StoreFormat<ProvisioningState> {
  static std::expected<ProvisioningState, FormatError> parse(std::string_view text);
  static std::expected<std::string, FormatError> serialize(const ProvisioningState& value);
  static ProvisioningState default_value() { return {}; }
};

// The reader's or writer's error as the store carries it.
FormatError format_error(const base::json::Error& e);

}  // namespace corvanta::daemon
