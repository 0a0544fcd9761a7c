/*
 * Turns a reading error's line and column into the log's excerpt with carets and into a debug form
 * with byte offsets. Document notes where the lines start in one pass over the text; its lookups
 * then convert between columns counted in characters and offsets counted in bytes. It keeps a view
 * of the text, so the text must outlive it. to_format_error asks it for both kinds of position,
 * while plain_toml_error serves messages without one.
 */
#include "src/app_core/config/toml_error.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/utf8.h"

namespace corvanta::daemon::config_detail {
namespace {

// Bytes of the character at the start of `s` (an invalid byte counts alone).
std::size_t char_len(std::string_view s) {
  // A length of 0 for an invalid byte is taken as 1, which keeps the loops below moving forward.
  const std::size_t n = base::utf8_sequence_length(s);
  return n == 0 ? 1 : n;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += char_len(s.substr(i))) ++n;
  return n;
}

}  // namespace

Document::Document(std::string_view text) : text_(text) {
  // The reader skips a byte order mark: columns of the first line start after it.
  starts_.push_back(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  // Text ending in a line break gets one more, empty line: "a\n" gives the starts 0 and 2, so a
  // position at the very end still has a line.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts_.push_back(i + 1);
}

std::string_view Document::line(std::uint32_t n) const {
  if (n == 0 || n > starts_.size()) return {};
  const std::size_t begin = starts_[n - 1];
  std::size_t end = n < starts_.size() ? starts_[n] - 1 : text_.size();
  if (end > begin && text_[end - 1] == '\r') --end;
  return text_.substr(begin, end - begin);
}

std::size_t Document::column_offset(TextPos pos) const {
  const std::string_view l = line(pos.line);
  std::size_t i = 0;
  // A column past the end stops at the line's length. With a two-byte first character, column 2 is
  // offset 2.
  for (std::uint32_t c = 1; c < pos.column && i < l.size(); ++c) i += char_len(l.substr(i));
  return std::min(i, l.size());
}

std::size_t Document::offset(TextPos pos) const {
  if (pos.line == 0) return 0;
  if (pos.line > starts_.size()) return text_.size();
  return starts_[pos.line - 1] + column_offset(pos);
}

std::uint32_t Document::column_of(std::uint32_t line_no, std::size_t offset_in_line) const {
  const std::string_view l = line(line_no);
  return static_cast<std::uint32_t>(count_chars(l.substr(0, std::min(offset_in_line, l.size())))) +
         1;
}

std::string_view Document::before_line(std::uint32_t n) const {
  if (n <= 1) return {};
  if (n > starts_.size()) return text_;
  return text_.substr(0, starts_[n - 1]);
}

FormatError to_format_error(const TomlError& e, const Document& doc) {
  std::string text;
  std::string span = "None";
  if (!e.begin.known()) {
    text = e.message + "\n";
    if (!e.keys.empty()) text += fmt::format("in `{}`\n", fmt::join(e.keys, "."));
  } else {
    const std::string_view line = doc.line(e.begin.line);
    const std::string number = std::to_string(e.begin.line);
    const std::string gutter(number.size() + 1, ' ');
    const std::size_t from = doc.column_offset(e.begin);
    // One caret is the least shown. A span running on to a later line is marked up to the end of
    // its first line, since the excerpt prints just that one.
    std::size_t carets = 1;
    if (e.end.known() && e.end > e.begin) {
      const std::size_t to = e.end.line == e.begin.line ? doc.column_offset(e.end) : line.size();
      if (to > from) carets = count_chars(line.substr(from, to - from));
    }
    // The gutter is one wider than the number, so the bars line up. The padding before the carets
    // includes the blank after the bar: column 1 gets one space.
    text = fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n",
                       e.begin.line, e.begin.column, gutter, number, line, gutter,
                       std::string(e.begin.column, ' '), std::string(carets, '^'), e.message);
    const std::size_t begin = doc.offset(e.begin);
    // Without a usable end the span covers one byte, even where the character is longer.
    const std::size_t end = e.end.known() && e.end > e.begin ? doc.offset(e.end) : begin + 1;
    span = fmt::format("Some({}..{})", begin, std::max(begin, end));
  }
  std::vector<std::string> keys;
  for (const auto& k : e.keys) keys.push_back(base::debug_quote(k));
  std::string debug_form = base::DebugStruct("TomlError")
                               .field("message", base::debug_quote(e.message))
                               .field("span", span)
                               .field("keys", base::debug_list(keys))
                               .finish();
  return FormatError{std::move(text), std::move(debug_form)};
}

FormatError plain_toml_error(std::string message) {
  std::string debug_form = base::DebugStruct("TomlError")
                               .field("message", base::debug_quote(message))
                               .field("span", "None")
                               .field("keys", "[]")
                               .finish();
  return FormatError{std::move(message), std::move(debug_form)};
}

}  // namespace corvanta::daemon::config_detail
