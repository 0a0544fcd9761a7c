// Reading and writing errors of the configuration file, rendered the way the
// log shows them:
//
//   TOML parse error at line 3, column 1
//     |
//   3 | abc = 1
//     | ^^^
//   unknown field `abc`, expected one of `state_dir`, ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/utils/store_format.h"

namespace corvanta::daemon::config_detail {

// 1-based line and column, the column counted in characters; line 0: unknown.
struct TextPos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line > 0; }
  friend bool operator==(const TextPos&, const TextPos&) = default;
  friend auto operator<=>(const TextPos&, const TextPos&) = default;
};

// Line index over a document's text.
class Document {
 public:
  explicit Document(std::string_view text);
  std::string_view text() const { return text_; }
  std::uint32_t line_count() const { return static_cast<std::uint32_t>(starts_.size()); }
  // Without its line break (and a carriage return before it).
  std::string_view line(std::uint32_t n) const;
  // Byte offset of a position within the document, clamped to its line.
  std::size_t offset(TextPos pos) const;
  // Byte offset within line `pos.line` of column `pos.column`.
  std::size_t column_offset(TextPos pos) const;
  // Column (1-based, in characters) of byte `offset` within line `line`.
  std::uint32_t column_of(std::uint32_t line, std::size_t offset_in_line) const;
  // The text of the lines before `line`.
  std::string_view before_line(std::uint32_t line) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

struct TomlError {
  std::string message;
  TextPos begin;  // where the offending text starts
  TextPos end;    // exclusive; unknown or equal to `begin` marks one character
  std::vector<std::string> keys;
};

FormatError to_format_error(const TomlError& error, const Document& doc);

// A failure without a document (the writer's).
FormatError plain_toml_error(std::string message);

}  // namespace corvanta::daemon::config_detail
