// ".reboot.json": the id of the cloud command whose reboot is under way. It
// exists only from the accepted reboot command to the report of its outcome
// after the restart, so the type has no default.
//
// JSON form: {"command_id": 42}.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "src/utils/store_format.h"

namespace corvanta::daemon {

struct RebootState {
  std::uint64_t command_id = 0;
  bool operator==(const RebootState&) const = default;
};

std::expected<RebootState, base::json::Error> parse_reboot_state(std::string_view text);
// Pretty JSON: three lines, no final line break.
std::string serialize_reboot_state(const RebootState& value);

// RebootState { command_id: 42 }
std::string debug(const RebootState& value);

template <>
struct StoreFormat<RebootState> {
  static std::expected<RebootState, FormatError> parse(std::string_view text);
  static std::expected<std::string, FormatError> serialize(const RebootState& value);
};

}  // namespace corvanta::daemon
