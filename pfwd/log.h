// Log targets and spans of port forwarding, and lines with fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/debug.h"
#include "base/log.h"

namespace corvanta::pfwd {

inline constexpr std::string_view kManagerTarget = "corvanta_edge_pfwd::manager";
inline constexpr std::string_view kInstanceTarget = "corvanta_edge_pfwd::instance";
inline constexpr std::string_view kErrorsTarget = "corvanta_edge_pfwd::errors";

// One line with fields; not formatted below the level.
inline void log_line(base::log::Level level, const base::log::Spans& spans, std::string_view target,
                     std::string_view message, std::vector<base::log::Field> fields = {}) {
  if (base::log::enabled(level)) base::log::emit(level, &spans, target, message, fields);
}

// The `error` field of a failure line: the error's text, quoted.
inline base::log::Field error_field(std::string_view text) {
  return {"error", base::debug_quote(text)};
}

}  // namespace corvanta::pfwd
