/*
 * Builds the debug text of values by joining strings. Raw text passes through append_escaped,
 * which walks it one UTF-8 sequence at a time; its modes differ in how they treat quotes,
 * backslashes, line feeds and tabs. The builders for records, tuples and lists join pieces that
 * are already formatted and escape nothing, so a caller has to run raw text through debug_quote
 * first. The JSON form combines both and recurses into arrays and objects.
 */
#include "base/debug.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/number_format.h"
#include "base/utf8.h"

namespace corvanta::base {

namespace {

enum class Escape { Quoted, Controls, ControlsButLayout };

// The debug form's escapes: control characters (C0, DEL, C1) and invalid
// bytes always; `"` and `\` only inside quotes; line feeds and tabs not
// where they are a text's own layout.
void append_escaped(std::string& out, std::string_view text, Escape mode) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A length of 0 marks a byte that starts no valid sequence. That one byte is escaped and the
    // scan resumes at the next, so the text behind a bad byte still shows.
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    // U+0080..U+009F (C1 controls) are escaped like the C0 ones.
    if (len == 2 && static_cast<unsigned char>(text[i]) == 0xC2 &&
        static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      i += len;
      continue;
    }
    if (len > 1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    ++i;
    // This test and the next must come before the switch, which escapes without looking at the
    // mode.
    if ((c == '"' || c == '\\') && mode != Escape::Quoted) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if ((c == '\n' || c == '\t') && mode == Escape::ControlsButLayout) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_escaped(out, text, Escape::Quoted);
  out.push_back('"');
  return out;
}

void append_escaped_controls(std::string& out, std::string_view text, bool keep_layout) {
  append_escaped(out, text, keep_layout ? Escape::ControlsButLayout : Escape::Controls);
}

DebugStruct::DebugStruct(std::string_view name) : out_(name) {}

// The first member opens the brace and later ones add a comma, so a record without members stays a
// bare name. debug_value goes in as given, without quoting.
DebugStruct& DebugStruct::field(std::string_view name, std::string_view debug_value) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += debug_value;
  return *this;
}

// The closing brace goes on a copy, so out_ is unchanged and finish can be called again.
std::string DebugStruct::finish() const {
  return any_ ? out_ + " }" : out_;
}

std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> items) {
  std::string out(name);
  out += '(';
  bool first = true;
  for (auto item : items) {
    if (!first) out += ", ";
    first = false;
    out += item;
  }
  out += ')';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += "]";
  return out;
}

std::string debug(std::int64_t v) {
  return std::to_string(v);
}
std::string debug(std::uint64_t v) {
  return std::to_string(v);
}
std::string debug(double v) {
  return format_f64(v);
}

std::string debug_bytes(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // The cast makes byte 0xFF show as 255; a signed char would give -1.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += "]";
  return out;
}

// Nested values call this overload again, so the call stack grows with the nesting of the value.
std::string debug(const nlohmann::json& value) {
  using J = nlohmann::json;
  switch (value.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case J::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case J::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case J::value_t::number_float:
      return format_f64(value.get<double>());
    case J::value_t::string:
      return debug_quote(value.get_ref<const std::string&>());
    case J::value_t::array: {
      std::vector<std::string> items;
      for (const auto& v : value) items.push_back(debug(v));
      return debug_list(items);
    }
    case J::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(k);
        out += ": ";
        out += debug(v);
      }
      return out + "}";
    }
    case J::value_t::binary: {
      const auto& b = value.get_binary();
      return debug_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case J::value_t::discarded:
      return "discarded";
  }
  // Each value type has returned above; this gives a result for a value outside the enum.
  return "null";
}

}  // namespace corvanta::base
