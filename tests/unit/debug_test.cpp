#include "base/debug.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::base {
namespace {

TEST(DebugQuote, EscapesControlCharactersAndInvalidBytes) {
  struct Row {
    std::string text;
    std::string quoted;
  };
  const std::vector<Row> rows = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x1f", "\"\\u{1}\\u{1f}\""},
      {"~\x7f", "\"~\\u{7f}\""},
      // C1 controls: U+0080 and U+009F, the ends of the range.
      {"\xc2\x80", "\"\\u{80}\""},
      {"x\xc2\x9fy", "\"x\\u{9f}y\""},
      // Printable from U+00A0 on, and longer sequences, stay as they are.
      {"\xc2\xa0\xc3\xa9\xe2\x82\xac", "\"\xc2\xa0\xc3\xa9\xe2\x82\xac\""},
      {"\xff\xc2", "\"\\xff\\xc2\""},
  };
  for (const auto& row : rows) EXPECT_EQ(debug_quote(row.text), row.quoted) << row.quoted;
}

}  // namespace
}  // namespace corvanta::base
