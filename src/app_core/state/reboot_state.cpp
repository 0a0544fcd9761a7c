/*
 * Converts the reboot record between its one-member JSON text and the struct, and adapts both
 * directions to the state store, which receives reader errors as its own FormatError.
 */
#include "src/app_core/state/reboot_state.h"

#include <nlohmann/json.hpp>

#include "base/debug.h"
#include "src/app_core/state/provisioning_state.h"

namespace corvanta::daemon {
namespace {

namespace json = base::json;

const json::Fields<RebootState> kRebootState{
    "struct RebootState", {json::member("command_id", &RebootState::command_id, json::as_u64)}};

json::Result<RebootState> read_reboot_state(json::Reader& r) {
  return json::read_fields(r, kRebootState);
}

}  // namespace

std::expected<RebootState, json::Error> parse_reboot_state(std::string_view text) {
  return json::parse(text, read_reboot_state);
}

std::string serialize_reboot_state(const RebootState& value) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["command_id"] = value.command_id;
  return doc.dump(2);
}

std::string debug(const RebootState& value) {
  return base::DebugStruct("RebootState")
      .field("command_id", base::debug(value.command_id))
      .finish();
}

// Reader errors pass through format_error, declared with the provisioning state, so both state
// files report bad text to the store alike; that is why its header is included here.
std::expected<RebootState, FormatError> StoreFormat<RebootState>::parse(std::string_view text) {
  auto value = parse_reboot_state(text);
  if (!value) return std::unexpected(format_error(value.error()));
  return *value;
}

std::expected<std::string, FormatError> StoreFormat<RebootState>::serialize(
    const RebootState& value) {
  // Writing one integer has no failure branch, so this always holds a value.
  return serialize_reboot_state(value);
}

}  // namespace corvanta::daemon
