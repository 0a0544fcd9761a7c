/*
 * Serializes a JSON value by recursive descent, appending to one string owned by the caller, so
 * nested values need no text of their own to be merged later. append_json picks a branch by the
 * value's type and calls itself for array elements and object members. String values and member
 * names both go through append_json_string, which escapes them byte by byte.
 */
#include "base/json_writer.h"

#include <cmath>
#include <cstdint>

#include "base/number_format.h"
#include "base/utf8.h"

namespace corvanta::base {

namespace {

void append_escaped_ascii(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x20) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Checked before the opening quote, so nothing is half written. The repaired copy passes this
  // test, which ends the recursion after one level.
  if (!is_valid_utf8(text)) {
    const std::string repaired = lossy_utf8(text);
    append_json_string(out, repaired);
    return;
  }
  out.push_back('"');
  for (const char ch : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass
    // the ASCII test below.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80)
      append_escaped_ascii(out, c);
    else
      out.push_back(ch);
  }
  out.push_back('"');
}

void append_json(std::string& out, const nlohmann::json& value) {
  using J = nlohmann::json;
  switch (value.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      out += "null";
      return;
    case J::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    // Kept apart from signed integers: 18446744073709551615 read as int64_t would print as -1.
    case J::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case J::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case J::value_t::number_float: {
      const double d = value.get<double>();
      out += std::isfinite(d) ? format_f64(d) : "null";
      return;
    }
    case J::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case J::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, v);
      }
      out.push_back(']');
      return;
    }
    case J::value_t::object: {
      out.push_back('{');
      bool first = true;
      // nlohmann::json stores members in a sorted map, so plain iteration already yields the byte
      // order of names.
      for (const auto& [k, v] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_json(out, v);
      }
      out.push_back('}');
      return;
    }
    case J::value_t::binary: {
      // Not produced by our decoders; written as the array of its bytes.
      out.push_back('[');
      bool first = true;
      for (auto b : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out.push_back(']');
      return;
    }
  }
}

std::string to_compact_json(const nlohmann::json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace corvanta::base
