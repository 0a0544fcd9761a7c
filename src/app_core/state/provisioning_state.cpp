/*
 * Reads, writes, compares and prints the provisioning state. The JSON does not name its kind, so
 * reading takes "schema" from the stream, sets the other members aside as generic content and then
 * tries the field tables on them: provisioned, then shelf, then no members at all. The tables
 * nest, an outer one calling read_fields with the next one down. Writing goes the other way and
 * checks key paths before it produces text. StoreFormat wraps both directions for the store, while
 * the debug functions and check_certificate_files work on the parsed state.
 */
#include "src/app_core/state/provisioning_state.h"

#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/debug.h"
#include "base/read_file.h"
#include "base/utf8.h"

namespace corvanta::daemon {
namespace {

namespace json = base::json;
using json::Content;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum ProvisioningKind";
constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

const json::Fields<Schema> kSchema{"struct Schema",
                                   {json::member("version", &Schema::version, json::as_u32)}};

// {"path": "..."}: externally tagged with the single variant `path`.
json::Result<KeyLocation> read_key_location(const Content& c) {
  // A variant may come with or without a payload. {"path": "a.pem"} has one; a bare "path" names
  // the right variant but is refused for lack of it.
  auto form = json::read_variant(c);
  if (!form) return std::unexpected(std::move(form.error()));
  if (form->name != "path") return std::unexpected(json::unknown_variant(form->name, {"path"}));
  if (!form->payload) return std::unexpected(json::invalid_type("unit variant", "newtype variant"));
  auto path = json::read_string(*form->payload, "path string");
  if (!path) return std::unexpected(std::move(path.error()));
  return KeyLocation{std::filesystem::path(std::move(*path))};
}

// Describes the record left once read_cert has taken the tag out, so "type" is not listed here.
const json::Fields<Cert> kRsa{"struct variant Cert::Rsa",
                              {json::member("private", &Cert::private_key, read_key_location),
                               json::member("public", &Cert::public_key, read_key_location)}};

// The tag of `Cert`: the name "rsa" or its index 0.
json::Result<void> read_cert_tag(const Content& tag) {
  if (const auto* name = tag.string()) {
    if (*name == "rsa") return {};
    return std::unexpected(json::unknown_variant(*name, {"rsa"}));
  }
  // Index 1 gives the range error, while content that is neither a string nor an unsigned number
  // falls to the type error below.
  if (const auto* index = std::get_if<std::uint64_t>(&tag.value)) {
    if (*index == 0) return {};
    return std::unexpected(
        json::invalid_value(json::found_unsigned(*index), "variant index 0 <= i < 1"));
  }
  return std::unexpected(json::invalid_type(json::describe(tag), "variant identifier"));
}

// Internally tagged: "type" among the members (or first in array form), the
// other members forming the `Rsa` record.
json::Result<Cert> read_cert(const Content& c) {
  // `c` is const and may be read again by the shelf attempt after the provisioned one failed, so
  // members are copied into `rest` and not moved out.
  Content rest;
  if (const auto* members = c.object()) {
    bool tagged = false;
    Content::Object others;
    for (const auto& m : *members) {
      if (m.name != "type") {
        others.push_back(m);
        continue;
      }
      // Tested before the second tag is read, so {"type": "rsa", "type": 5} reports the duplicate
      // and not the wrong type.
      if (tagged) return std::unexpected(json::duplicate_field("type"));
      tagged = true;
      if (auto t = read_cert_tag(m.value); !t) return std::unexpected(std::move(t.error()));
    }
    if (!tagged) return std::unexpected(json::missing_field("type"));
    rest.value = std::move(others);
  } else if (const auto* items = c.array()) {
    // In ["rsa", private, public] the first element is the tag and the others become the array
    // that read_fields gets. The emptiness test has to come first, as `front` and `begin() + 1`
    // need an element.
    if (items->empty()) return std::unexpected(json::missing_field("type"));
    if (auto t = read_cert_tag(items->front()); !t) return std::unexpected(std::move(t.error()));
    rest.value = Content::Array(items->begin() + 1, items->end());
  } else {
    return std::unexpected(json::invalid_type(json::describe(c), "internally tagged enum Cert"));
  }
  return json::read_fields(rest, kRsa);
}

// null is a valid reading, an identity without a certificate; a malformed certificate is an error
// and is not dropped.
json::Result<std::optional<Cert>> read_optional_cert(const Content& c) {
  if (c.is_null()) return std::optional<Cert>{};
  auto cert = read_cert(c);
  if (!cert) return std::unexpected(std::move(cert.error()));
  return std::optional<Cert>{std::move(*cert)};
}

const json::Fields<ProvisionedIdentity> kProvisionedIdentity{
    "struct ProvisionedIdentity",
    {json::member("serial", &ProvisionedIdentity::serial, json::as_string),
     json::member("project", &ProvisionedIdentity::project, json::as_u32),
     json::member("region", &ProvisionedIdentity::region, json::as_u32),
     json::member("registry", &ProvisionedIdentity::registry, json::as_u32),
     json::member("certificate", &ProvisionedIdentity::certificate, read_optional_cert, true)}};

const json::Fields<ShelfIdentity> kShelfIdentity{
    "struct ShelfIdentity",
    {json::member("serial", &ShelfIdentity::serial, json::as_string),
     json::member("asset_type", &ShelfIdentity::asset_type, json::as_i32),
     json::member("project", &ShelfIdentity::project, json::as_u32),
     json::member("region", &ShelfIdentity::region, json::as_u32),
     json::member("certificate", &ShelfIdentity::certificate, read_optional_cert, true)}};

const json::Fields<MqttBrokerConfig> kMqttBrokerConfig{
    "struct MqttBrokerConfig",
    {json::member("host", &MqttBrokerConfig::host, json::as_string),
     json::member("port", &MqttBrokerConfig::port, json::as_u16)}};

const json::Fields<MqttStateConfig> kMqttStateConfig{
    "struct MqttStateConfig",
    {json::member("broker", &MqttStateConfig::broker,
                  [](const Content& c) { return json::read_fields(c, kMqttBrokerConfig); })}};

const json::Fields<ProvisionedState> kProvisionedState{
    "struct ProvisionedState",
    {json::member("identity", &ProvisionedState::identity,
                  [](const Content& c) { return json::read_fields(c, kProvisionedIdentity); }),
     json::member("mqtt", &ProvisionedState::mqtt,
                  [](const Content& c) { return json::read_fields(c, kMqttStateConfig); })}};

// "api_base_url" here against "mqtt" in the table above is the outer difference between the two
// kinds.
const json::Fields<ShelfState> kShelfState{
    "struct ShelfState",
    {json::member("identity", &ShelfState::identity,
                  [](const Content& c) { return json::read_fields(c, kShelfIdentity); }),
     json::member("api_base_url", &ShelfState::api_base_url, json::as_string)}};

// The kind from the members set aside, tried in order; the first reading that
// succeeds wins and the failures of the others say nothing.
json::Result<ProvisioningKind> read_kind(const Content& aside) {
  auto provisioned = json::read_fields(aside, kProvisionedState);
  if (provisioned) return ProvisioningKind{std::move(*provisioned)};

  auto shelf = json::read_fields(aside, kShelfState);
  if (shelf) return ProvisioningKind{std::move(*shelf)};

  // With nothing but "schema" in the file the state is unprovisioned. Leftover members that fit
  // neither record are an error, so a damaged provisioned file is not taken for an unprovisioned
  // one. `aside` has to be an object, as the pointer is not tested; the caller builds it that way.
  if (aside.object()->empty()) return ProvisioningKind{Unprovisioned{}};
  return std::unexpected(json::custom(std::string(kNoVariant)));
}

json::Result<ProvisioningState> read_provisioning_state(json::Reader& r) {
  if (auto open = r.begin_object("struct ProvisioningState"); !open)
    return std::unexpected(std::move(open.error()));
  // The body is a lambda called on the spot, so that its many early returns all pass through
  // close_object below.
  auto body = [&]() -> json::Result<ProvisioningState> {
    // Optional, so that a repeated "schema" and an absent one can both be told from a plain
    // version 0.
    std::optional<Schema> schema;
    Content::Object aside;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == "schema") {
        if (schema) return std::unexpected(json::duplicate_field("schema"));
        auto s = read_schema(r);
        if (!s) return std::unexpected(std::move(s.error()));
        schema = *s;
        continue;
      }
      // The kind is unknown until all members are in, so values are stored uninterpreted; "schema"
      // may stand before, between or after them.
      auto value = r.read_content();
      if (!value) return std::unexpected(std::move(value.error()));
      aside.push_back(json::Member{std::move(**key), std::move(*value)});
    }
    if (!schema) return std::unexpected(json::missing_field("schema"));
    auto kind = read_kind(Content{std::move(aside)});
    if (!kind) return std::unexpected(std::move(kind.error()));
    return ProvisioningState{*schema, std::move(*kind)};
  }();
  return r.close_object(std::move(body));
}

// ---- Writing ----

json::Result<OrderedJson> key_location_json(const KeyLocation& k) {
  const std::string& bytes = k.path.native();
  // Checked here since the later `dump` replaces invalid bytes silently: the stored path would
  // then name another file.
  if (!base::is_valid_utf8(bytes)) return std::unexpected(json::custom(std::string(kPathNotUtf8)));
  OrderedJson out = OrderedJson::object();
  out["path"] = bytes;
  return out;
}

json::Result<OrderedJson> certificate_json(const std::optional<Cert>& cert) {
  // Written as null, which read_optional_cert reads back as no certificate.
  if (!cert) return OrderedJson(nullptr);
  auto private_key = key_location_json(cert->private_key);
  if (!private_key) return std::unexpected(std::move(private_key.error()));
  auto public_key = key_location_json(cert->public_key);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  OrderedJson out = OrderedJson::object();
  out["type"] = "rsa";
  out["private"] = std::move(*private_key);
  out["public"] = std::move(*public_key);
  return out;
}

OrderedJson schema_json(const Schema& s) {
  OrderedJson out = OrderedJson::object();
  out["version"] = s.version;
  return out;
}

// ---- Paths ----

// Components as the path comparison sees them: the root, a leading "." of a
// relative path, then every non-empty name other than ".".
std::vector<std::string_view> components(std::string_view p) {
  // "/a/./b/" gives "/", "a", "b" and "./a//b" gives ".", "a", "b"; ".." is kept as a name and not
  // resolved. The views point into `p`, whose text must outlive the result.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!p.empty() && p.front() == '/') {
    out.emplace_back("/");
  } else if (p == "." || p.starts_with("./")) {
    out.emplace_back(".");
    // Steps over the dot already added; the slash after it yields an empty name, which the loop
    // drops.
    i = 1;
  }
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    // The last name has no slash after it. Ending it at the size also ends the loop, as `i`
    // becomes size + 1.
    if (j == std::string_view::npos) j = p.size();
    const std::string_view name = p.substr(i, j - i);
    if (!name.empty() && name != ".") out.push_back(name);
    i = j + 1;
  }
  return out;
}

// ---- Debug forms ----

std::string debug_path(const KeyLocation& k) {
  return base::debug_tuple("Path", {base::debug_quote(k.path.native())});
}

std::string debug_cert(const std::optional<Cert>& cert) {
  if (!cert) return "None";
  return "Some(" + debug(*cert) + ")";
}

std::string debug_broker(const MqttStateConfig& mqtt) {
  return base::DebugStruct("MqttStateConfig")
      .field("broker", base::DebugStruct("MqttBrokerConfig")
                           .field("host", base::debug(mqtt.broker.host))
                           .field("port", base::debug(mqtt.broker.port))
                           .finish())
      .finish();
}

// Tests the two kinds that carry data; what is left over prints as unprovisioned. A kind added to
// the variant would print as that too until it gets a branch here.
std::string debug_kind(const ProvisioningKind& kind) {
  if (const auto* p = std::get_if<ProvisionedState>(&kind)) {
    const auto& id = p->identity;
    return base::debug_tuple(
        "Provisioned", {base::DebugStruct("ProvisionedState")
                            .field("identity", base::DebugStruct("ProvisionedIdentity")
                                                   .field("serial", base::debug(id.serial))
                                                   .field("project", base::debug(id.project))
                                                   .field("region", base::debug(id.region))
                                                   .field("registry", base::debug(id.registry))
                                                   .field("certificate", debug_cert(id.certificate))
                                                   .finish())
                            .field("mqtt", debug_broker(p->mqtt))
                            .finish()});
  }
  if (const auto* s = std::get_if<ShelfState>(&kind)) {
    const auto& id = s->identity;
    return base::debug_tuple(
        "Shelf", {base::DebugStruct("ShelfState")
                      .field("identity", base::DebugStruct("ShelfIdentity")
                                             .field("serial", base::debug(id.serial))
                                             .field("asset_type", base::debug(id.asset_type))
                                             .field("project", base::debug(id.project))
                                             .field("region", base::debug(id.region))
                                             .field("certificate", debug_cert(id.certificate))
                                             .finish())
                      .field("api_base_url", base::debug(s->api_base_url))
                      .finish()});
  }
  return "Unprovisioned";
}

}  // namespace

// Compares by components when the bytes differ, so "keys//a.pem" equals "keys/a.pem", but
// "./a.pem" differs from "a.pem". The file system is not asked, so two names linked to one file
// are unequal.
bool KeyLocation::operator==(const KeyLocation& other) const {
  const std::string& a = path.native();
  const std::string& b = other.path.native();
  return a == b || components(a) == components(b);
}

// The pointer leads into this object and stays valid while the state lives and its kind and
// certificate are not replaced. Null stands for an unprovisioned state as well as for an identity
// without a certificate.
const Cert* ProvisioningState::certificate() const {
  if (const auto* p = provisioned(); p && p->identity.certificate) return &*p->identity.certificate;
  if (const auto* s = shelf(); s && s->identity.certificate) return &*s->identity.certificate;
  return nullptr;
}

json::Result<Schema> read_schema(json::Reader& r) {
  return json::read_fields(r, kSchema);
}

std::expected<ProvisioningState, json::Error> parse_provisioning_state(std::string_view text) {
  return json::parse(text, read_provisioning_state);
}

std::expected<std::string, json::Error> serialize_provisioning_state(
    const ProvisioningState& state) {
  // An unprovisioned state passes both branches below and writes "schema" alone, which read_kind
  // turns back into Unprovisioned.
  OrderedJson doc = OrderedJson::object();
  doc["schema"] = schema_json(state.schema);
  if (const auto* p = state.provisioned()) {
    // Converted first, as it is the one part of the identity that can fail.
    auto cert = certificate_json(p->identity.certificate);
    if (!cert) return std::unexpected(std::move(cert.error()));
    OrderedJson identity = OrderedJson::object();
    identity["serial"] = p->identity.serial;
    identity["project"] = p->identity.project;
    identity["region"] = p->identity.region;
    identity["registry"] = p->identity.registry;
    identity["certificate"] = std::move(*cert);
    OrderedJson broker = OrderedJson::object();
    broker["host"] = p->mqtt.broker.host;
    broker["port"] = p->mqtt.broker.port;
    OrderedJson mqtt = OrderedJson::object();
    mqtt["broker"] = std::move(broker);
    doc["identity"] = std::move(identity);
    doc["mqtt"] = std::move(mqtt);
  } else if (const auto* s = state.shelf()) {
    auto cert = certificate_json(s->identity.certificate);
    if (!cert) return std::unexpected(std::move(cert.error()));
    OrderedJson identity = OrderedJson::object();
    identity["serial"] = s->identity.serial;
    identity["asset_type"] = s->identity.asset_type;
    identity["project"] = s->identity.project;
    identity["region"] = s->identity.region;
    identity["certificate"] = std::move(*cert);
    doc["identity"] = std::move(identity);
    doc["api_base_url"] = s->api_base_url;
  }
  try {
    // Invalid UTF-8 in a string such as the serial becomes U+FFFD instead of raising an exception.
    // `false` writes non-ASCII characters as they are, without escapes.
    return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(json::custom(e.what()));
  }
}

ProvisioningState clone_provisioning_state(const ProvisioningState& state) {
  return state;
}

bool replace_provisioning_state(ProvisioningState& current, ProvisioningState next) {
  // An equal state leaves `current` untouched and returns false, so callers can tell a real change
  // from a repeat. `next` is owned here and can be moved from.
  if (current == next) return false;
  current = std::move(next);
  return true;
}

// A state without a certificate passes. Otherwise both files must be found, and one missing file
// gives the same message as two. Key paths are joined to `state_dir`; by the rules of
// std::filesystem an absolute key path replaces it.
std::expected<void, std::string> check_certificate_files(const std::filesystem::path& state_dir,
                                                         const ProvisioningState& state) {
  const Cert* cert = state.certificate();
  if (!cert) return {};
  if (base::metadata_readable(state_dir / cert->private_key.path) &&
      base::metadata_readable(state_dir / cert->public_key.path))
    return {};
  return std::unexpected(std::string("certificate files not found."));
}

std::string debug(const Schema& schema) {
  return base::DebugStruct("Schema").field("version", base::debug(schema.version)).finish();
}

// Prints under the variant's name, Rsa, and not as Cert.
std::string debug(const Cert& cert) {
  return base::DebugStruct("Rsa")
      .field("private", debug_path(cert.private_key))
      .field("public", debug_path(cert.public_key))
      .finish();
}

std::string provisioning_state_debug(const ProvisioningState& state) {
  return base::DebugStruct("ProvisioningState")
      .field("schema", debug(state.schema))
      .field("kind", debug_kind(state.kind))
      .finish();
}

std::string debug(const ProvisioningState& state) {
  return provisioning_state_debug(state);
}

// Renders the error twice, as display text and in debug form, so that the store's callers need not
// know json::Error. The device configuration uses it as well.
FormatError format_error(const json::Error& e) {
  return FormatError{e.display(), debug(e)};
}

std::expected<ProvisioningState, FormatError> StoreFormat<ProvisioningState>::parse(
    std::string_view text) {
  auto state = parse_provisioning_state(text);
  if (!state) return std::unexpected(format_error(state.error()));
  return std::move(*state);
}

// Fails on a key path that is not UTF-8 or on an exception from `dump`; no partial text is
// returned then.
std::expected<std::string, FormatError> StoreFormat<ProvisioningState>::serialize(
    const ProvisioningState& value) {
  auto text = serialize_provisioning_state(value);
  if (!text) return std::unexpected(format_error(text.error()));
  return std::move(*text);
}

}  // namespace corvanta::daemon
