/*
 * Converts the stored device configuration between JSON text and DeviceConfiguration. A field
 * table reads the outer object and hands "config" to parse_config_value, which takes an object or
 * a two-element array. As the form of "value" depends on "type", and the two may come in either
 * order, an early value is held as generic content until the tag is known. Errors travel up as
 * std::unexpected, and the StoreFormat functions turn them into the store's error type. Writing
 * builds an ordered document, so member order is fixed.
 */
#include "src/app_core/state/device_configuration.h"

#include "base/base64.h"
#include "base/debug.h"

namespace corvanta::daemon {
namespace {

namespace json = base::json;

constexpr std::string_view kConfig = "adjacently tagged enum Config";
constexpr std::string_view kBase64Payload = "a base64 encoded string";
constexpr std::string_view kUndefinedContent = "unit variant Config::Undefined";

// Only "base64" names a payload; every other tag, "undefined" included, means none.
enum class Tag { Base64, Undefined };

// A name in another spelling, such as "Base64", is not refused: it reads as no configuration.
json::Result<Tag> read_tag(json::Reader& r) {
  auto name = r.read_unit_variant();
  if (!name) return std::unexpected(std::move(name.error()));
  return *name == "base64" ? Tag::Base64 : Tag::Undefined;
}

// Shared by both member orders, so a bad payload gives the same decoder text in either.
json::Result<Config> decode_payload(std::string_view text) {
  auto bytes = base::base64::decode(text);
  if (!bytes) return std::unexpected(json::custom(bytes.error().display()));
  return Config::base64(std::move(*bytes));
}

// "value" read once the tag is known.
json::Result<Config> read_value(json::Reader& r, Tag tag) {
  // An undefined configuration admits null as its value, so {"type": "undefined", "value": 5} is
  // an error while the same object with null is not.
  if (tag == Tag::Undefined) {
    if (auto v = r.read_null_only(kUndefinedContent); !v) return std::unexpected(v.error());
    return Config::undefined();
  }
  auto text = r.read_string(kBase64Payload);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = decode_payload(*text);
  if (!config) return std::unexpected(r.fix(std::move(config.error())));
  return config;
}

// "value" that came before "type", held until the tag was read.
json::Result<Config> read_held_value(const json::Content& c, Tag tag) {
  // Accepts the same values as read_value, so member order does not change what is valid.
  if (tag == Tag::Undefined) {
    if (c.is_null()) return Config::undefined();
    return std::unexpected(json::invalid_type(json::describe(c), kUndefinedContent));
  }
  auto text = json::read_string(c, kBase64Payload);
  if (!text) return std::unexpected(std::move(text.error()));
  return decode_payload(*text);
}

enum class Relevant { None, Tag, Value };

// The next member named "type" or "value"; others are skipped.
json::Result<Relevant> next_relevant(json::Reader& r) {
  // An empty optional marks the end of the object. A skipped member's value has to be consumed
  // before the reader can go on to the next key.
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return Relevant::None;
    if (**key == "type") return Relevant::Tag;
    if (**key == "value") return Relevant::Value;
    if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
  }
}

// Called once both members are read. It runs to the end of the object, which also consumes unknown
// trailing members, and refuses a second "type" or "value" instead of letting the last one win.
json::Result<void> no_more_relevant(json::Reader& r) {
  auto next = next_relevant(r);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Relevant::Tag) return std::unexpected(json::duplicate_field("type"));
  if (*next == Relevant::Value) return std::unexpected(json::duplicate_field("value"));
  return {};
}

json::Result<Config> read_config_object(json::Reader& r) {
  auto first = next_relevant(r);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first == Relevant::None) return std::unexpected(json::missing_field("type"));

  // Tag first: the value can be read straight into its type, without the detour through generic
  // content.
  if (*first == Relevant::Tag) {
    auto tag = read_tag(r);
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto second = next_relevant(r);
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second == Relevant::Tag) return std::unexpected(json::duplicate_field("type"));
    if (*second == Relevant::None) {
      // The undefined kind may go without a value; {"type": "base64"} alone is an error.
      if (*tag == Tag::Undefined) return Config::undefined();
      return std::unexpected(json::missing_field("value"));
    }
    auto config = read_value(r, *tag);
    if (!config) return config;
    if (auto rest = no_more_relevant(r); !rest) return std::unexpected(std::move(rest.error()));
    return config;
  }

  // Value first: {"value": "AQI=", "type": "base64"} holds "AQI=", reads the tag, then decodes to
  // the bytes 1 and 2.
  auto held = r.read_content();
  if (!held) return std::unexpected(std::move(held.error()));
  auto second = next_relevant(r);
  if (!second) return std::unexpected(std::move(second.error()));
  if (*second == Relevant::Value) return std::unexpected(json::duplicate_field("value"));
  if (*second == Relevant::None) return std::unexpected(json::missing_field("type"));
  auto tag = read_tag(r);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto config = read_held_value(*held, *tag);
  if (!config) return config;
  if (auto rest = no_more_relevant(r); !rest) return std::unexpected(std::move(rest.error()));
  return config;
}

// [tag, value]
json::Result<Config> read_config_array(json::Reader& r) {
  // Both elements are required here, unlike in the object form: ["undefined"] fails with length 1,
  // while ["undefined", null] is read.
  auto more = r.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(json::invalid_length(0, kConfig));
  auto tag = read_tag(r);
  if (!tag) return std::unexpected(std::move(tag.error()));
  more = r.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(json::invalid_length(1, kConfig));
  return read_value(r, *tag);
}

const json::Fields<DeviceConfiguration> kDeviceConfiguration{
    "struct DeviceConfiguration",
    {json::member("schema", &DeviceConfiguration::schema, read_schema),
     json::member("config", &DeviceConfiguration::config, parse_config_value)}};

json::Result<DeviceConfiguration> read_device_configuration(json::Reader& r) {
  return json::read_fields(r, kDeviceConfiguration);
}

}  // namespace

// The body's result, value or error, goes through the matching close call, so its early returns
// need no closing of their own.
json::Result<Config> parse_config_value(json::Reader& r) {
  auto open = r.begin_record(kConfig);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open == json::Container::Object) return r.close_object(read_config_object(r));
  return r.close_array(read_config_array(r));
}

// "type" is inserted first and ordered_json keeps that order, so files written here are read back
// without holding the value.
nlohmann::ordered_json serialize_config_value(const Config& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const std::string* bytes = config.bytes()) {
    out["type"] = "base64";
    out["value"] = base::base64::encode(*bytes);
  } else {
    out["type"] = "undefined";
  }
  return out;
}

std::expected<DeviceConfiguration, json::Error> parse_device_configuration(std::string_view text) {
  return json::parse(text, read_device_configuration);
}

// The strings in this document are ASCII, as the payload is base64 text, so `dump` meets no
// invalid UTF-8, on which it would throw.
std::string serialize_device_configuration(const DeviceConfiguration& value) {
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["version"] = value.schema.version;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schema"] = std::move(schema);
  doc["config"] = serialize_config_value(value.config);
  return doc.dump(2);
}

std::string debug(const Config& config) {
  if (const std::string* bytes = config.bytes())
    return base::debug_tuple("Base64", {base::debug_bytes(*bytes)});
  return "Undefined";
}

std::string debug(const DeviceConfiguration& value) {
  return base::DebugStruct("DeviceConfiguration")
      .field("schema", debug(value.schema))
      .field("config", debug(value.config))
      .finish();
}

std::expected<DeviceConfiguration, FormatError> StoreFormat<DeviceConfiguration>::parse(
    std::string_view text) {
  auto value = parse_device_configuration(text);
  if (!value) return std::unexpected(format_error(value.error()));
  return std::move(*value);
}

// Has no failure of its own to report; the expected type fits the store's interface.
std::expected<std::string, FormatError> StoreFormat<DeviceConfiguration>::serialize(
    const DeviceConfiguration& value) {
  return serialize_device_configuration(value);
}

}  // namespace corvanta::daemon
