/*
 * Turns one commands message into typed Command values and renders those values as debug text.
 * parse_commands walks the array and calls read_command per element, which takes the id straight
 * from the reader and sets the remaining members aside as whole values. Once the object's keys are
 * exhausted, build_parameters finds the kind, and read_parameters picks the member table that
 * decodes the record for that kind. The tables and key names are constants, and no decoding state
 * outlives a call. The first error travels up unchanged through these functions as a json::Result.
 */
#include "sdk_mqtt/models/command.h"

#include "base/debug.h"

namespace corvanta::sdk_mqtt {

namespace json = base::json;

// ---------------------------------------------------------------- debug forms

std::string debug(const config_update::TargetDeviceConfig& t) {
  return base::DebugStruct("TargetDeviceConfig")
      .field("serial_number", base::debug_quote(t.serial_number))
      .field("actual_configuration", base::debug(t.actual_configuration))
      .field("new_configuration", base::debug(t.new_configuration))
      .finish();
}

// Prints the same struct name as the config_update overload, so only the fields tell the two apart
// in a log.
std::string debug(const firmware_update::TargetDeviceConfig& t) {
  return base::DebugStruct("TargetDeviceConfig")
      .field("serial_number", base::debug_quote(t.serial_number))
      .finish();
}

std::string debug(const ConfigUpdateParameters& p) {
  return base::DebugStruct("ConfigUpdateParameters")
      .field("deep_update", base::debug(p.deep_update))
      .field("retry_timeout", base::debug(p.retry_timeout))
      .field("target_device", debug(p.target_device))
      .finish();
}

// Shows the C++ member names: urls and metadata here are "configuration_file_url" and
// "configuration" in the JSON.
std::string debug(const VersionConfig& v) {
  return base::DebugStruct("VersionConfig")
      .field("id", base::debug(v.id))
      .field("name", base::debug_quote(v.name))
      .field("identifier", base::debug_quote(v.identifier))
      .field("urls", base::debug(v.urls))
      .field("metadata", base::debug(v.metadata))
      .finish();
}

std::string debug(const FirmwareUpdateParameters& p) {
  return base::DebugStruct("FirmwareUpdateParameters")
      .field("target_device", debug(p.target_device))
      .field("version", debug(p.version))
      .finish();
}

std::string debug(const RebootParameters&) {
  return "RebootParameters";
}

std::string debug(const CommandParameters& p) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        // Reboot is the fallback branch, not a test of its own. A fourth alternative that also has
        // a parameters member would compile and print as "Reboot", so it needs a branch here.
        if constexpr (std::is_same_v<K, CommandParameters::CustomConfigurationUpdate>)
          return base::debug_tuple("CustomConfigurationUpdate", {debug(k.parameters)});
        else if constexpr (std::is_same_v<K, CommandParameters::FirmwareUpdate>)
          return base::debug_tuple("FirmwareUpdate", {debug(k.parameters)});
        else
          return base::debug_tuple("Reboot", {debug(k.parameters)});
      },
      p.kind);
}

std::string debug(const Command& c) {
  return base::DebugStruct("Command")
      .field("device_command_id", base::debug(c.device_command_id))
      .field("parameters", debug(c.parameters))
      .finish();
}

std::string debug(const std::vector<Command>& commands) {
  std::vector<std::string> items;
  items.reserve(commands.size());
  for (const auto& c : commands) items.push_back(debug(c));
  return base::debug_list(items);
}

// -------------------------------------------------------------------- decoding

namespace {

constexpr std::string_view kDeviceCommandId = "device_command_id";
constexpr std::string_view kShortName = "command_short_name";
constexpr std::string_view kParameters = "parameters";

// The kind has to be known before its record can be decoded, while the CommandParameters variant
// can only be built afterwards. This tag carries the choice between the two steps.
enum class Kind { CustomConfigurationUpdate, FirmwareUpdate, Reboot };

// Matches the exact text, so "Reboot" with a capital is an unknown variant. The list passed to
// unknown_variant repeats the accepted names and has to change together with the tests above it.
json::Result<Kind> kind_from_name(std::string_view name) {
  if (name == "custom-configuration-update") return Kind::CustomConfigurationUpdate;
  if (name == "firmware-update") return Kind::FirmwareUpdate;
  if (name == "reboot") return Kind::Reboot;
  return std::unexpected(
      json::unknown_variant(name, {"custom-configuration-update", "firmware-update", "reboot"}));
}

// "reboot" or {"reboot": null} / {"reboot": {}}.
json::Result<Kind> read_kind(const json::Content& c) {
  auto form = json::read_variant(c);
  if (!form) return std::unexpected(std::move(form.error()));
  auto kind = kind_from_name(form->name);
  if (!kind) return kind;
  // A bare string has no payload to check. When there is one it must read as a unit, so a
  // command's real parameters cannot be nested under the kind's name.
  if (form->payload)
    if (auto unit = json::read_unit(*form->payload); !unit) return std::unexpected(unit.error());
  return kind;
}

// One item that is not a string fails the whole list, and the strings gathered before it are
// discarded.
json::Result<std::vector<std::string>> read_string_list(const json::Content& c) {
  std::vector<std::string> out;
  auto r = json::read_sequence(c, "a sequence", [&](const json::Content& item) {
    auto s = json::read_string(item);
    // Both returns spell out json::Result<void> because the lambda's return type is deduced, and a
    // plain std::unexpected would not agree with the success value.
    if (!s) return json::Result<void>(std::unexpected(std::move(s.error())));
    out.push_back(std::move(*s));
    return json::Result<void>{};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Member tables in declaration order: also the positional order and the order
// in which absent members are reported.
const json::Fields<config_update::TargetDeviceConfig> kConfigTarget{
    "struct TargetDeviceConfig",
    {json::member("serial_number", &config_update::TargetDeviceConfig::serial_number,
                  json::as_string),
     json::member("actual_configuration", &config_update::TargetDeviceConfig::actual_configuration,
                  json::as_json),
     json::member("new_configuration", &config_update::TargetDeviceConfig::new_configuration,
                  json::as_json)}};

// Nested records are read through small lambdas that call read_fields with the inner table, so an
// error inside target_device fails the outer record too.
const json::Fields<ConfigUpdateParameters> kConfigUpdate{
    "struct ConfigUpdateParameters",
    {json::member("deep_update", &ConfigUpdateParameters::deep_update, json::as_bool),
     json::member("retry_timeout", &ConfigUpdateParameters::retry_timeout, json::as_u32),
     json::member("target_device", &ConfigUpdateParameters::target_device,
                  [](const json::Content& c) { return json::read_fields(c, kConfigTarget); })}};

const json::Fields<firmware_update::TargetDeviceConfig> kFirmwareTarget{
    "struct TargetDeviceConfig",
    {json::member("serial_number", &firmware_update::TargetDeviceConfig::serial_number,
                  json::as_string)}};

const json::Fields<VersionConfig> kVersion{
    "struct VersionConfig",
    {json::member("id", &VersionConfig::id, json::as_u32),
     json::member("name", &VersionConfig::name, json::as_string),
     json::member("identifier", &VersionConfig::identifier, json::as_string),
     json::member("configuration_file_url", &VersionConfig::urls, read_string_list),
     json::member("configuration", &VersionConfig::metadata, json::as_json)}};

const json::Fields<FirmwareUpdateParameters> kFirmwareUpdate{
    "struct FirmwareUpdateParameters",
    {json::member("target_device", &FirmwareUpdateParameters::target_device,
                  [](const json::Content& c) { return json::read_fields(c, kFirmwareTarget); }),
     json::member("version", &FirmwareUpdateParameters::version,
                  [](const json::Content& c) { return json::read_fields(c, kVersion); })}};

// No members: any object, or an empty array.
const json::Fields<RebootParameters> kReboot{"struct RebootParameters", {}};

// Reboot leaves the switch and is handled below it. Its record is still read, so a malformed one
// is an error, but the result carries nothing and is dropped.
json::Result<CommandParameters> read_parameters(Kind kind, const json::Content& c) {
  switch (kind) {
    case Kind::CustomConfigurationUpdate: {
      auto p = json::read_fields(c, kConfigUpdate);
      if (!p) return std::unexpected(std::move(p.error()));
      return CommandParameters{CommandParameters::CustomConfigurationUpdate{std::move(*p)}};
    }
    case Kind::FirmwareUpdate: {
      auto p = json::read_fields(c, kFirmwareUpdate);
      if (!p) return std::unexpected(std::move(p.error()));
      return CommandParameters{CommandParameters::FirmwareUpdate{std::move(*p)}};
    }
    case Kind::Reboot:
      break;
  }
  auto r = json::read_fields(c, kReboot);
  if (!r) return std::unexpected(std::move(r.error()));
  return CommandParameters{CommandParameters::Reboot{}};
}

// The kind and its record from the set-aside members named "command_short_name"
// and "parameters", in document order; other names were dropped already.
json::Result<CommandParameters> build_parameters(const std::vector<const json::Member*>& relevant) {
  // The order of the checks decides which error is reported. With neither member present, the
  // missing kind is named first.
  if (relevant.empty()) return std::unexpected(json::missing_field(kShortName));
  const bool name_first = relevant[0]->name == kShortName;
  std::optional<Kind> kind;
  // A kind that comes first is read before the count is checked, so an unknown name is reported
  // even when "parameters" is missing too.
  if (name_first) {
    auto k = read_kind(relevant[0]->value);
    if (!k) return std::unexpected(std::move(k.error()));
    kind = *k;
  }
  // With only "command_short_name": "reboot" present, name_first is true and "parameters" is
  // reported missing. With only "parameters" present, it is the other way round.
  if (relevant.size() < 2)
    return std::unexpected(json::missing_field(name_first ? kParameters : kShortName));
  if (relevant[1]->name == relevant[0]->name)
    return std::unexpected(json::duplicate_field(relevant[0]->name));
  // Reached with two different names, so if the first was not the kind, the second must be.
  if (!kind) {
    auto k = read_kind(relevant[1]->value);
    if (!k) return std::unexpected(std::move(k.error()));
    kind = *k;
  }
  const json::Content& record = name_first ? relevant[1]->value : relevant[0]->value;
  auto built = read_parameters(*kind, record);
  if (!built) return built;
  // The first two names differ, so a third member must repeat one of them. This is tested after
  // the record is decoded: for kind, parameters, kind, a bad record is reported ahead of the
  // duplicate.
  if (relevant.size() > 2) return std::unexpected(json::duplicate_field(relevant[2]->name));
  return built;
}

json::Result<Command> read_command(json::Reader& r) {
  if (auto open = r.begin_object("struct Command"); !open) return std::unexpected(open.error());
  // Every member but the id waits, whole, until the object has closed: the kind
  // and its parameters may come in any order with anything between them.
  std::vector<json::Member> aside;
  auto body = [&]() -> json::Result<Command> {
    // Optional, so that an id of 0 counts as present and differs from a missing one.
    std::optional<std::uint64_t> id;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == kDeviceCommandId) {
        // A second id is refused before its value is read, even if both values are equal.
        if (id) return std::unexpected(r.fix(json::duplicate_field(kDeviceCommandId)));
        auto v = json::read_u64(r);
        if (!v) return std::unexpected(std::move(v.error()));
        id = *v;
        continue;
      }
      // Members with unknown names are read as well, since the reader has to get past their
      // values. A value that cannot be read therefore fails the command even under a name that is
      // later ignored.
      auto v = r.read_content();
      if (!v) return std::unexpected(std::move(v.error()));
      aside.push_back({std::move(**key), std::move(*v)});
    }
    // Tested before the kind and parameters are looked at, so a command lacking everything reports
    // the id.
    if (!id) return std::unexpected(json::missing_field(kDeviceCommandId));
    // Points into aside, which must not grow from here on, as a reallocation would leave these
    // pointers dangling.
    std::vector<const json::Member*> relevant;
    for (const auto& m : aside)
      if (m.name == kShortName || m.name == kParameters) relevant.push_back(&m);
    auto parameters = build_parameters(relevant);
    if (!parameters) return std::unexpected(std::move(parameters.error()));
    return Command{*id, std::move(*parameters)};
  }();
  // Success and failure both pass through close_object, so body returns its errors from the lambda
  // instead of leaving read_command directly.
  return r.close_object(std::move(body));
}

}  // namespace

std::expected<std::vector<Command>, json::Error> parse_commands(std::string_view payload) {
  return json::parse(payload, [](json::Reader& r) -> json::Result<std::vector<Command>> {
    std::vector<Command> commands;
    // The inner reader parameter hides the outer one of the same name, and elements are read
    // through the one that read_sequence supplies.
    auto done = json::read_sequence(r, "a sequence", [&](json::Reader& r) -> json::Result<void> {
      auto command = read_command(r);
      if (!command) return std::unexpected(std::move(command.error()));
      commands.push_back(std::move(*command));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return commands;
  });
}

}  // namespace corvanta::sdk_mqtt
