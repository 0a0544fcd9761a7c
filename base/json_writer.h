// Compact JSON text of a value, as the device publishes it: no whitespace,
// objects by member name in byte order, integers in decimal, doubles in their
// shortest round-trip form with ".0" for whole values (2.0, 1e21, 1.5e-7),
// non-finite doubles as null. Strings escape the quotation mark, the backslash
// and the control characters below 0x20 (\b \f \n \r \t, else \u00xx in
// lowercase); 0x7F and non-ASCII characters are written as they are. Bytes
// that are not UTF-8 are written as U+FFFD so the text stays valid JSON.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvanta::base {

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// Appends the compact JSON text of `value`.
void append_json(std::string& out, const nlohmann::json& value);

std::string to_compact_json(const nlohmann::json& value);

}  // namespace corvanta::base
