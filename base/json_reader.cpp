/*
 * Reads JSON text in one forward pass and hands out typed values without building a tree first. A
 * typed read starts in before_value, which settles what the last key or element left pending, then
 * looks at one byte and either parses or makes a type error. Containers go through open, repeated
 * next_key or next_element calls, and a closing step; index_, pending_, first_ and
 * remaining_depth_ tie these calls together. Failures travel as values, and line and column are
 * worked out when one occurs. A second set of readers takes the same types from a Content tree.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/number_format.h"
#include "base/utf8.h"

namespace corvanta::base::json {
namespace {

// These texts carry no position; Error::display appends line and column. The EOF texts differ by
// what was still unfinished when the input ended.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kTrailingCharacters = "trailing characters";

// Takes an int, as is_digit does, so that raw_peek's -1 for the end of the input can be passed in
// and gives false.
bool is_ws(int c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes; U+00E9 becomes C3 A9. Surrogates are not refused
// here, so parse_escape has to pair or reject them before the call.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One name stands alone, two are joined by "or", and more become "one of" with a comma-separated
// list. An empty list would give an empty text, so unknown_variant handles that case itself.
std::string one_of(std::initializer_list<std::string_view> names) {
  std::string out;
  const std::size_t n = names.size();
  if (n > 2) out = "one of ";
  std::size_t i = 0;
  for (auto name : names) {
    if (i > 0) out += n == 2 ? " or " : ", ";
    out += fmt::format("`{}`", name);
    ++i;
  }
  return out;
}

// Passes an error on, or casts the value without a check. The caller must already have bounded it
// to the range of T, as the readers below do by passing T's limits.
template <class T, class U>
Result<T> narrow(Result<U> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<T>(*r);
}

}  // namespace

// ---- Errors -------------------------------------------------------------------

std::string Error::display() const {
  // Lines count from 1, so 0 can mark an error that has no position yet.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string debug(const Error& e) {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(e.message), e.line, e.column);
}

std::string found_bool(bool v) {
  return v ? "boolean `true`" : "boolean `false`";
}
std::string found_unsigned(std::uint64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string found_signed(std::int64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string found_float(double v) {
  return fmt::format("floating point `{}`", format_f64(v));
}
std::string found_string(std::string_view s) {
  return "string " + debug_quote(s);
}

// The error starts without a position; Reader::fix adds one where the place in the text is known.
Error custom(std::string message) {
  return Error{std::move(message)};
}

// The integer readers show the split from invalid_value: 1.5 read as u16 has the wrong type, while
// 70000 has the right type and a value out of range.
Error invalid_type(std::string_view found, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return custom(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view name) {
  return custom(fmt::format("missing field `{}`", name));
}

Error duplicate_field(std::string_view name) {
  return custom(fmt::format("duplicate field `{}`", name));
}

Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  if (expected.size() == 0)
    return custom(fmt::format("unknown variant `{}`, there are no variants", variant));
  return custom(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}

std::string sequence_expectation(const RecordShape& shape) {
  const std::size_t n = shape.fields.size();
  return fmt::format("{} with {} {}", shape.name, n, n == 1 ? "element" : "elements");
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

namespace detail {

// Returns the number of fields when no name matches, so the result must be compared with
// shape.fields.size() before it is used as an index.
std::size_t field_index(const RecordShape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i].name == name) return i;
  return shape.fields.size();
}

// Reports the first required field, in the order of the shape, that was not seen. seen needs one
// entry per field, at the same index as in shape.fields.
Result<void> first_missing(const RecordShape& shape, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (!seen[i] && !shape.fields[i].optional)
      return std::unexpected(missing_field(shape.fields[i].name));
  return {};
}

}  // namespace detail

// ---- Content --------------------------------------------------------------------

std::string describe(const Content& c) {
  // The branch is chosen at compile time by the type held. The last one takes whatever the others
  // leave, so a new alternative in Content would be described as a map unless it gets its own
  // branch.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          return std::string(kFoundNull);
        } else if constexpr (std::is_same_v<V, bool>) {
          return found_bool(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          return found_unsigned(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return found_signed(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return found_float(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return found_string(v);
        } else if constexpr (std::is_same_v<V, Content::Array>) {
          return std::string(kFoundSequence);
        } else {
          return std::string(kFoundMap);
        }
      },
      c.value);
}

nlohmann::json to_json(const Content& c) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, Content::Array>) {
          nlohmann::json out = nlohmann::json::array();
          for (const Content& item : v) out.push_back(to_json(item));
          return out;
        } else if constexpr (std::is_same_v<V, Content::Object>) {
          nlohmann::json out = nlohmann::json::object();
          // Content keeps repeated names, and assigning through the key lets the last one win:
          // {"a":1,"a":2} becomes {"a":2}.
          for (const Member& m : v) out[m.name] = to_json(m.value);
          return out;
        } else {
          return nlohmann::json(v);
        }
      },
      c.value);
}

// Accepts both integer alternatives as long as the value lies between 0 and max. A double is
// refused as a wrong type even when it is whole, such as 2.0.
Result<std::uint64_t> read_unsigned(const Content& c, std::uint64_t max,
                                    std::string_view expected) {
  if (const auto* u = std::get_if<std::uint64_t>(&c.value)) {
    if (*u > max) return std::unexpected(invalid_value(found_unsigned(*u), expected));
    return *u;
  }
  if (const auto* i = std::get_if<std::int64_t>(&c.value)) {
    // The sign is tested before the cast: -1 would turn into 2^64 - 1 and pass when max is the u64
    // limit.
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max)
      return std::unexpected(invalid_value(found_signed(*i), expected));
    return static_cast<std::uint64_t>(*i);
  }
  return std::unexpected(invalid_type(describe(c), expected));
}

Result<std::int64_t> read_signed(const Content& c, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  if (const auto* u = std::get_if<std::uint64_t>(&c.value)) {
    // max must not be negative, since the cast would turn it into a huge limit. The callers here
    // pass the upper limits of signed types.
    if (*u > static_cast<std::uint64_t>(max))
      return std::unexpected(invalid_value(found_unsigned(*u), expected));
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&c.value)) {
    if (*i < min || *i > max) return std::unexpected(invalid_value(found_signed(*i), expected));
    return *i;
  }
  return std::unexpected(invalid_type(describe(c), expected));
}

Result<std::uint64_t> read_u64(const Content& c) {
  return read_unsigned(c, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t> read_u32(const Content& c) {
  return narrow<std::uint32_t>(read_unsigned(c, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

Result<std::uint16_t> read_u16(const Content& c) {
  return narrow<std::uint16_t>(read_unsigned(c, std::numeric_limits<std::uint16_t>::max(), "u16"));
}

Result<std::int32_t> read_i32(const Content& c) {
  return narrow<std::int32_t>(read_signed(c, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max(), "i32"));
}

Result<std::int64_t> read_i64(const Content& c) {
  return read_signed(c, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), "i64");
}

Result<bool> read_bool(const Content& c) {
  if (const auto* b = std::get_if<bool>(&c.value)) return *b;
  return std::unexpected(invalid_type(describe(c), "a boolean"));
}

Result<std::string> read_string(const Content& c, std::string_view expected) {
  if (const auto* s = c.string()) return *s;
  return std::unexpected(invalid_type(describe(c), expected));
}

Result<nlohmann::json> read_json(const Content& c) {
  return to_json(c);
}

Result<void> read_unit(const Content& c, std::string_view expected) {
  // An empty object counts as a unit here as well as null, whereas Reader::read_unit takes null
  // alone.
  if (c.is_null()) return {};
  if (const auto* o = c.object(); o && o->empty()) return {};
  return std::unexpected(invalid_type(describe(c), expected));
}

// A variant is a bare string, or a map with one key whose value is the payload: {"a":1} gives the
// name a and a pointer to the content 1. The pointer is null for the string form. Otherwise it
// points into c, so c has to outlive the result.
Result<VariantForm> read_variant(const Content& c) {
  if (const auto* s = c.string()) return VariantForm{*s, nullptr};
  if (const auto* o = c.object()) {
    if (o->size() != 1) return std::unexpected(invalid_value(kFoundMap, "map with a single key"));
    return VariantForm{o->front().name, &o->front().value};
  }
  return std::unexpected(invalid_type(describe(c), "string or map"));
}

// ---- Reader -----------------------------------------------------------------------

Reader::Reader(std::string_view text, ReaderOptions options)
    : text_(text), remaining_depth_(options.max_depth + 1) {}

namespace {

Reader::Position position_of(std::string_view text, std::size_t index) {
  Reader::Position p{1, 0};
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

}  // namespace

Reader::Position Reader::position() const {
  return position_of(text_, index_);
}

// A position that is already set stays, so an error from deeper inside is not moved to the place
// where an outer caller handles it.
Error Reader::fix(Error e) const {
  if (!e.positioned()) {
    const Position p = position();
    e.line = p.line;
    e.column = p.column;
  }
  return e;
}

// For code that has already moved index_ past the offending byte, whose column this gives.
// error_at_peek is for a byte still unread; using the wrong one of the two shifts the column by
// one.
Error Reader::error_here(std::string_view message) const {
  const Position p = position();
  return Error{std::string(message), p.line, p.column};
}

// The position that includes the byte about to be read.
Error Reader::error_at_peek(std::string_view message) const {
  // min keeps the scan inside the text at the end of the input. If the unread byte is a line feed,
  // the position is column 0 of the next line.
  const Position p = position_of(text_, std::min(text_.size(), index_ + 1));
  return Error{std::string(message), p.line, p.column};
}

// The cast keeps byte 0xFF at 255; as a signed char it would be -1 and look like the end of the
// input.
int Reader::raw_peek() const {
  return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
}

int Reader::skip_ws() {
  while (index_ < text_.size() && is_ws(static_cast<unsigned char>(text_[index_]))) ++index_;
  return raw_peek();
}

// After a key the colon is still unread, and this consumes it. pending_ is cleared first, so a
// second call, as when a read follows peek_value, does not ask for a second colon.
Result<void> Reader::before_value() {
  const Pending pending = pending_;
  pending_ = Pending::None;
  if (pending != Pending::Colon) return {};
  const int c = skip_ws();
  if (c == ':') {
    ++index_;
    return {};
  }
  if (c < 0) return std::unexpected(error_at_peek(kEofObject));
  return std::unexpected(error_at_peek("expected `:`"));
}

// The counter starts at max_depth + 1 and a bracket is refused at 1, so max_depth levels can be
// open at once: with a limit of 2 it goes 3, 2, 1 and the third bracket fails. Callers have
// checked that index_ is on a bracket, and it is consumed only after the depth test.
Result<void> Reader::open() {
  if (remaining_depth_ <= 1) return std::unexpected(error_at_peek(kRecursionLimit));
  --remaining_depth_;
  ++index_;
  // One flag per open container, true until its first member or element. next_key and next_element
  // use it to tell whether a comma is due.
  first_.push_back(true);
  return {};
}

// Undoes the depth and the flag of open. The closing bracket is consumed elsewhere, in end_object,
// end_array or the caller.
void Reader::leave() {
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
}

// Shows the first byte of the next value and leaves it unread, though the colon and white space
// before it are consumed. An empty optional means the end of the input, which is not an error
// here.
Result<std::optional<unsigned char>> Reader::peek_value() {
  if (auto v = before_value(); !v) return std::unexpected(std::move(v.error()));
  const int c = skip_ws();
  if (c < 0) return std::optional<unsigned char>{};
  return std::optional<unsigned char>{static_cast<unsigned char>(c)};
}

// rest is the keyword without its first letter, which the caller has consumed: "ull" for null. The
// byte after the word is not looked at, so the x of "nullx" is left to the next step.
Result<void> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error_here(kEofValue));
    const char c = text_[index_++];
    if (c != expected) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

// Needs index_ on the first digit, with the minus sign already consumed when positive is false;
// start steps back over it so that from_chars sees it. Digits are gathered in significand while
// they fit a u64. A fraction, an exponent or more digits than that make the number a Float,
// converted from the source text instead of from significand.
Result<Reader::Number> Reader::parse_number(bool positive) {
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return std::unexpected(error_here(kEofValue));
  const int first = static_cast<unsigned char>(text_[index_++]);

  std::uint64_t significand = 0;
  bool integral = true;
  bool nonzero = false;
  std::size_t int_digits = 1;
  if (first == '0') {
    // JSON has no leading zeros: 01 is refused at the 1, while 0 and 0.5 pass.
    if (is_digit(raw_peek())) return std::unexpected(error_at_peek(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    nonzero = true;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(raw_peek())) {
      const std::uint64_t digit = static_cast<std::uint64_t>(raw_peek() - '0');
      // Tested before multiplying, so significand cannot wrap. With 1844674407370955161 gathered,
      // a next digit of 5 still fits and 6 does not; from then on digits are just counted.
      if (integral && significand > (kMax - digit) / 10) integral = false;  // beyond u64
      if (integral) significand = significand * 10 + digit;
      ++index_;
      ++int_digits;
    }
  } else {
    return std::unexpected(error_here(kInvalidNumber));
  }

  std::size_t leading_fraction_zeros = 0;  // before the first non-zero fraction digit
  if (raw_peek() == '.') {
    integral = false;
    ++index_;
    std::size_t digits = 0;
    while (is_digit(raw_peek())) {
      if (raw_peek() != '0') {
        nonzero = true;
      } else if (!nonzero && significand == 0) {
        ++leading_fraction_zeros;
      }
      ++index_;
      ++digits;
    }
    if (digits == 0)
      return std::unexpected(error_at_peek(index_ < text_.size() ? kInvalidNumber : kEofValue));
  }

  std::int64_t exponent = 0;
  if (raw_peek() == 'e' || raw_peek() == 'E') {
    integral = false;
    ++index_;
    bool positive_exp = true;
    if (raw_peek() == '+') {
      ++index_;
    } else if (raw_peek() == '-') {
      positive_exp = false;
      ++index_;
    }
    if (index_ >= text_.size()) return std::unexpected(error_here(kEofValue));
    const int d = static_cast<unsigned char>(text_[index_++]);
    if (!is_digit(d)) return std::unexpected(error_here(kInvalidNumber));
    exponent = d - '0';
    while (is_digit(raw_peek())) {
      const int digit = raw_peek() - '0';
      ++index_;
      // Stopping at 32 bits keeps this product and the magnitude sum further down far from
      // overflowing 64 bits.
      if (exponent * 10 + digit > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: infinite unless the mantissa is zero or
        // the exponent negative.
        if (nonzero && positive_exp) return std::unexpected(error_here(kOutOfRange));
        while (is_digit(raw_peek())) ++index_;
        Number n{Number::Kind::Float};
        n.f = positive ? 0.0 : -0.0;
        return n;
      }
      exponent = exponent * 10 + digit;
    }
    if (!positive_exp) exponent = -exponent;
  }

  Number n{Number::Kind::Float};
  if (integral) {
    if (positive) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
    } else if (significand == 0) {
      // An integer cannot hold the sign of -0, so it becomes a float, and the integer readers
      // treat it as one.
      n.f = -0.0;
    } else if (significand <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Signed;
      // 2^63 does not fit a positive int64_t, so it cannot be cast and then negated.
      // -9223372036854775808 takes this path.
      n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
    } else {
      // A negative number beyond 2^63 fits neither integer kind and is rounded to a double.
      n.f = -static_cast<double>(significand);
    }
    return n;
  }

  const char* begin = text_.data() + start;
  const char* end = text_.data() + index_;
  double value = 0;
  const auto res = std::from_chars(begin, end, value, std::chars_format::general);
  // from_chars uses one code for too large and too small. 1e400 has magnitude 1 + 400 and is an
  // error, 1e-400 has 1 - 400 and becomes zero, and 0.001e400 has -2 + 400 and is an error again.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the leading digit.
    const std::int64_t magnitude =
        (significand != 0 || first != '0' ? static_cast<std::int64_t>(int_digits)
                                          : -static_cast<std::int64_t>(leading_fraction_zeros)) +
        exponent;
    if (nonzero && magnitude > 0) return std::unexpected(error_here(kOutOfRange));
    value = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc() || res.ptr != end) {
    return std::unexpected(error_here(kInvalidNumber));
  }
  if (std::isinf(value)) return std::unexpected(error_here(kOutOfRange));
  n.f = value;
  return n;
}

// Syntax only, as a skipped value is checked.
Result<void> Reader::skip_number() {
  // No value is computed, so 1e999 passes when skipped, while parse_number reports it as out of
  // range.
  if (raw_peek() == '-') ++index_;
  const int first = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
  if (first == '0') {
    if (is_digit(raw_peek())) return std::unexpected(error_at_peek(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(raw_peek())) ++index_;
  } else {
    return std::unexpected(error_here(kInvalidNumber));
  }
  if (raw_peek() == '.') {
    ++index_;
    bool any = false;
    while (is_digit(raw_peek())) {
      ++index_;
      any = true;
    }
    if (!any) return std::unexpected(error_at_peek(kInvalidNumber));
  }
  if (raw_peek() == 'e' || raw_peek() == 'E') {
    ++index_;
    if (raw_peek() == '+' || raw_peek() == '-') ++index_;
    const int d = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
    if (!is_digit(d)) return std::unexpected(error_here(kInvalidNumber));
    while (is_digit(raw_peek())) ++index_;
  }
  return {};
}

// Asks for four bytes up front. With fewer left, index_ moves to the end so that the error points
// there, whatever the remaining bytes are.
Result<std::uint16_t> Reader::hex4() {
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return std::unexpected(error_here(kEofString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(text_[index_++]));
    if (v < 0) return std::unexpected(error_here(kInvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

// Starts after the backslash, appends the decoded character to out and leaves index_ behind the
// escape, where parse_string begins its next run.
Result<void> Reader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return std::unexpected(error_here(kEofString));
  const char c = text_[index_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error_here(kInvalidEscape));
  }
  auto n = hex4();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(out, *n);
    return {};
  }
  // A leading surrogate: the trailing one must follow as another \u escape.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return std::unexpected(error_here(kEofString));
    if (text_[index_++] != expected) return std::unexpected(error_here(kEndOfHexEscape));
  }
  auto n2 = hex4();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
  push_utf8(out, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) |
                  static_cast<std::uint32_t>(*n2 - 0xDC00)) +
                     0x10000);
  return {};
}

// Starts after the opening quote and consumes the closing one. Plain bytes are copied in runs:
// start marks where the current run begins, the run is appended when a quote, a backslash or a
// control byte ends it, and start is set anew after each escape.
Result<std::string> Reader::parse_string() {
  std::string out;
  std::size_t start = index_;
  while (true) {
    while (index_ < text_.size()) {
      const unsigned char b = static_cast<unsigned char>(text_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return std::unexpected(error_here(kEofString));
    const char b = text_[index_];
    out.append(text_.substr(start, index_ - start));
    ++index_;
    if (b == '"') {
      // One check covers raw bytes and decoded escapes together. The scan stops only at ASCII
      // bytes, which do not occur inside a valid multi-byte sequence, so no character is split
      // between runs.
      if (!is_valid_utf8(out)) return std::unexpected(error_here("invalid unicode code point"));
      return out;
    }
    if (b != '\\') return std::unexpected(error_here(kControlCharacter));
    if (auto e = parse_escape(out); !e) return std::unexpected(std::move(e.error()));
    start = index_;
  }
}

// Walks the string as parse_string does but stores nothing. It checks the form of escapes, not
// UTF-8 or surrogate pairs, so a skipped string is held to fewer rules than one that is read.
Result<void> Reader::skip_string() {
  while (true) {
    while (index_ < text_.size()) {
      const unsigned char b = static_cast<unsigned char>(text_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return std::unexpected(error_here(kEofString));
    const char b = text_[index_];
    if (b == '"') {
      ++index_;
      return {};
    }
    if (b != '\\') return std::unexpected(error_here(kControlCharacter));
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error_here(kEofString));
    const char c = text_[index_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (auto n = hex4(); !n) return std::unexpected(std::move(n.error()));
        break;
      default:
        return std::unexpected(error_here(kInvalidEscape));
    }
  }
}

std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return found_unsigned(n.u);
    case Number::Kind::Signed:
      return found_signed(n.i);
    case Number::Kind::Float:
      break;
  }
  return found_float(n.f);
}

// The type error for the value at hand; scalars are read first (their own
// syntax errors win), containers are not entered.
Error Reader::peek_invalid_type(std::string_view expected) {
  // Callers have run before_value, so the next byte belongs to the value itself. Reading a scalar
  // moves index_ past it, which puts the error at its last byte; for a container index_ stays in
  // front of the bracket.
  const int c = skip_ws();
  std::string found;
  switch (c) {
    case 'n':
      ++index_;
      if (auto v = ident("ull"); !v) return v.error();
      found = kFoundNull;
      break;
    case 't':
      ++index_;
      if (auto v = ident("rue"); !v) return v.error();
      found = found_bool(true);
      break;
    case 'f':
      ++index_;
      if (auto v = ident("alse"); !v) return v.error();
      found = found_bool(false);
      break;
    case '-': {
      ++index_;
      auto n = parse_number(false);
      if (!n) return n.error();
      found = describe(*n);
      break;
    }
    case '"': {
      ++index_;
      auto s = parse_string();
      if (!s) return s.error();
      found = found_string(*s);
      break;
    }
    case '[':
      found = kFoundSequence;
      break;
    case '{':
      found = kFoundMap;
      break;
    default:
      if (is_digit(c)) {
        auto n = parse_number(true);
        if (!n) return n.error();
        found = describe(*n);
        break;
      }
      return error_at_peek(kExpectedValue);
  }
  return fix(invalid_type(found, expected));
}

// Accepts a record written as an object or as an array and returns which one it was, so the caller
// knows whether next_key or next_element comes next.
Result<Container> Reader::begin_record(std::string_view expected) {
  if (auto v = before_value(); !v) return std::unexpected(std::move(v.error()));
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c != '{' && c != '[') return std::unexpected(peek_invalid_type(expected));
  if (auto v = open(); !v) return std::unexpected(std::move(v.error()));
  return c == '{' ? Container::Object : Container::Array;
}

Result<void> Reader::begin_object(std::string_view expected) {
  if (auto v = before_value(); !v) return v;
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c != '{') return std::unexpected(peek_invalid_type(expected));
  return open();
}

Result<void> Reader::begin_array(std::string_view expected) {
  if (auto v = before_value(); !v) return v;
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c != '[') return std::unexpected(peek_invalid_type(expected));
  return open();
}

// Returns the next member name, or an empty optional at the closing brace, which stays unread for
// end_object. The value is unread too, and pending_ records the colon in front of it. A caller
// that ignores a value can just call again, since the first step then skips it.
Result<std::optional<std::string>> Reader::next_key() {
  if (pending_ != Pending::None)
    if (auto s = skip_value(); !s) return std::unexpected(std::move(s.error()));
  int c = skip_ws();
  if (c == '}') return std::optional<std::string>{};
  const bool first = first_.empty() || first_.back();
  // A comma counts as a separator only after a first member. In {,"a":1} it stays in c and fails
  // below as a key that is not a string.
  if (c == ',' && !first) {
    ++index_;
    c = skip_ws();
  } else if (c < 0) {
    return std::unexpected(error_at_peek(kEofObject));
  } else if (first) {
    if (!first_.empty()) first_.back() = false;
  } else {
    return std::unexpected(error_at_peek("expected `,` or `}`"));
  }
  if (c == '"') {
    ++index_;
    auto key = parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    pending_ = Pending::Colon;
    return std::optional<std::string>{std::move(*key)};
  }
  if (c == '}') return std::unexpected(error_at_peek(kTrailingComma));
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  return std::unexpected(error_at_peek("key must be a string"));
}

// The array counterpart of next_key: true means that an element starts at index_, false that the
// closing bracket is next and unread. Pending::Element marks the element as unread; a read clears
// the mark in before_value, otherwise the next call skips the element.
Result<bool> Reader::next_element() {
  if (pending_ != Pending::None)
    if (auto s = skip_value(); !s) return std::unexpected(std::move(s.error()));
  int c = skip_ws();
  if (c == ']') return false;
  const bool first = first_.empty() || first_.back();
  if (c == ',' && !first) {
    ++index_;
    c = skip_ws();
  } else if (c < 0) {
    return std::unexpected(error_at_peek(kEofList));
  } else if (first) {
    if (!first_.empty()) first_.back() = false;
  } else {
    return std::unexpected(error_at_peek("expected `,` or `]`"));
  }
  if (c == ']') return std::unexpected(error_at_peek(kTrailingComma));
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  pending_ = Pending::Element;
  return true;
}

// Belongs after next_key has returned an empty optional. It drops the pending mark without
// skipping an unread value, and it leaves the depth to leave.
Result<void> Reader::end_object() {
  pending_ = Pending::None;
  const int c = skip_ws();
  if (c == '}') {
    ++index_;
    return {};
  }
  if (c == ',') return std::unexpected(error_at_peek(kTrailingComma));
  if (c < 0) return std::unexpected(error_at_peek(kEofObject));
  return std::unexpected(error_at_peek(kTrailingCharacters));
}

Result<void> Reader::end_array() {
  pending_ = Pending::None;
  const int c = skip_ws();
  if (c == ']') {
    ++index_;
    return {};
  }
  if (c == ',') {
    ++index_;
    // skip_ws runs before the position is worked out, so the error points at the byte after the
    // comma and any white space.
    return std::unexpected(error_at_peek(skip_ws() == ']' ? kTrailingComma : kTrailingCharacters));
  }
  if (c < 0) return std::unexpected(error_at_peek(kEofList));
  return std::unexpected(error_at_peek(kTrailingCharacters));
}

// parse_number gives Signed only for numbers below zero, so that kind is refused whatever max is.
// A float is a type error, so 1.0 and 1e2 are not taken as integers.
Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (auto v = before_value(); !v) return std::unexpected(std::move(v.error()));
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c != '-' && !is_digit(c)) return std::unexpected(peek_invalid_type(expected));
  if (c == '-') ++index_;
  auto n = parse_number(c != '-');
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > max) return std::unexpected(fix(invalid_value(found_unsigned(n->u), expected)));
      return n->u;
    case Number::Kind::Signed:
      return std::unexpected(fix(invalid_value(found_signed(n->i), expected)));
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(fix(invalid_type(found_float(n->f), expected)));
}

// Unsigned holds the numbers from zero up and Signed the negative ones, so each has its own limit
// check. As in the Content version, max must not be negative.
Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max,
                                         std::string_view expected) {
  if (auto v = before_value(); !v) return std::unexpected(std::move(v.error()));
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c != '-' && !is_digit(c)) return std::unexpected(peek_invalid_type(expected));
  if (c == '-') ++index_;
  auto n = parse_number(c != '-');
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > static_cast<std::uint64_t>(max))
        return std::unexpected(fix(invalid_value(found_unsigned(n->u), expected)));
      return static_cast<std::int64_t>(n->u);
    case Number::Kind::Signed:
      if (n->i < min || n->i > max)
        return std::unexpected(fix(invalid_value(found_signed(n->i), expected)));
      return n->i;
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(fix(invalid_type(found_float(n->f), expected)));
}

Result<bool> Reader::read_bool(std::string_view expected) {
  if (auto v = before_value(); !v) return std::unexpected(std::move(v.error()));
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c == 't' || c == 'f') {
    ++index_;
    if (auto v = ident(c == 't' ? "rue" : "alse"); !v) return std::unexpected(std::move(v.error()));
    return c == 't';
  }
  return std::unexpected(peek_invalid_type(expected));
}

Result<std::string> Reader::read_string(std::string_view expected) {
  if (auto v = before_value(); !v) return std::unexpected(std::move(v.error()));
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c != '"') return std::unexpected(peek_invalid_type(expected));
  ++index_;
  return parse_string();
}

Result<void> Reader::read_unit(std::string_view expected) {
  if (auto v = before_value(); !v) return v;
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c != 'n') return std::unexpected(peek_invalid_type(expected));
  ++index_;
  return ident("ull");
}

// On false the value itself is untouched, and the caller can go on to read it. A value that starts
// with n has to be null in full. The end of the input also gives false and is left for the next
// read to report.
Result<bool> Reader::read_null_if_present() {
  if (auto v = before_value(); !v) return std::unexpected(std::move(v.error()));
  if (skip_ws() != 'n') return false;
  ++index_;
  if (auto v = ident("ull"); !v) return std::unexpected(std::move(v.error()));
  return true;
}

// Differs from read_unit in that a container is opened before it is refused, and the refusal goes
// through close_array or close_object. At the depth limit the recursion error therefore comes
// instead of the type error.
Result<void> Reader::read_null_only(std::string_view expected) {
  if (auto v = before_value(); !v) return v;
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c == 'n') {
    ++index_;
    return ident("ull");
  }
  if (c == '[' || c == '{') {
    if (auto v = open(); !v) return v;
    Result<void> refused =
        std::unexpected(invalid_type(c == '[' ? kFoundSequence : kFoundMap, expected));
    return c == '[' ? close_array(std::move(refused)) : close_object(std::move(refused));
  }
  return std::unexpected(peek_invalid_type(expected));
}

// Takes a variant without payload, as "Name" or {"Name": null}, and returns the name. The object
// form is walked by hand here, with its own call to leave, and allows one member.
Result<std::string> Reader::read_unit_variant() {
  if (auto v = before_value(); !v) return std::unexpected(std::move(v.error()));
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c == '"') {
    ++index_;
    return parse_string();
  }
  if (c != '{') return std::unexpected(error_at_peek(kExpectedValue));
  if (auto v = open(); !v) return std::unexpected(std::move(v.error()));
  auto name = read_string("variant identifier");
  if (!name) return name;
  // Makes read_unit consume the colon first, the same state that next_key leaves behind.
  pending_ = Pending::Colon;
  if (auto v = read_unit(); !v) return std::unexpected(std::move(v.error()));
  leave();
  const int close = skip_ws();
  if (close == '}') {
    ++index_;
    return name;
  }
  return std::unexpected(error_here(close < 0 ? kEofObject : kExpectedValue));
}

// Builds a Content tree by recursion. open refuses brackets beyond the depth limit, which also
// bounds the call stack.
Result<Content> Reader::read_content() {
  if (auto v = before_value(); !v) return std::unexpected(std::move(v.error()));
  const int c = skip_ws();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  switch (c) {
    case 'n':
      ++index_;
      if (auto v = ident("ull"); !v) return std::unexpected(std::move(v.error()));
      return Content{};
    case 't':
    case 'f':
      ++index_;
      if (auto v = ident(c == 't' ? "rue" : "alse"); !v)
        return std::unexpected(std::move(v.error()));
      return Content{c == 't'};
    case '"': {
      ++index_;
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return Content{std::move(*s)};
    }
    case '[': {
      if (auto v = open(); !v) return std::unexpected(std::move(v.error()));
      // Wrapped in a lambda so that each return inside, error or not, becomes one result that goes
      // through close_array. The object case does the same with close_object.
      auto body = [&]() -> Result<Content> {
        Content::Array items;
        while (true) {
          auto more = next_element();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return Content{std::move(items)};
          auto item = read_content();
          if (!item) return item;
          items.push_back(std::move(*item));
        }
      }();
      return close_array(std::move(body));
    }
    case '{': {
      if (auto v = open(); !v) return std::unexpected(std::move(v.error()));
      auto body = [&]() -> Result<Content> {
        Content::Object members;
        while (true) {
          auto key = next_key();
          if (!key) return std::unexpected(std::move(key.error()));
          if (!*key) return Content{std::move(members)};
          auto value = read_content();
          if (!value) return value;
          // Repeated names are not looked for, so both members of {"a":1,"a":2} stay, in text
          // order.
          members.push_back(Member{std::move(**key), std::move(*value)});
        }
      }();
      return close_object(std::move(body));
    }
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') ++index_;
        auto n = parse_number(c != '-');
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->kind) {
          case Number::Kind::Unsigned:
            return Content{n->u};
          case Number::Kind::Signed:
            return Content{n->i};
          case Number::Kind::Float:
            return Content{n->f};
        }
      }
      return std::unexpected(error_at_peek(kExpectedValue));
  }
}

// Builds the Content tree first, so the rule of to_json for repeated names holds here as well.
Result<nlohmann::json> Reader::read_json() {
  auto c = read_content();
  if (!c) return std::unexpected(std::move(c.error()));
  return to_json(*c);
}

// Iterative, with the enclosing brackets on a small stack, so the call stack
// stays flat; the nesting limit holds for a skipped value as for a read one.
Result<void> Reader::skip_value() {
  // frames holds the open brackets as characters: for [1,{"a":2}] it goes "[", "[{", "[" and then
  // empty, which ends the value. These containers do not pass through open, so first_ and
  // remaining_depth_ stay as they are.
  if (auto v = before_value(); !v) return v;
  std::string frames;
  while (true) {
    int c = skip_ws();
    if (c < 0) return std::unexpected(error_at_peek(kEofValue));
    bool opened = false;
    switch (c) {
      case 'n':
        ++index_;
        if (auto v = ident("ull"); !v) return v;
        break;
      case 't':
        ++index_;
        if (auto v = ident("rue"); !v) return v;
        break;
      case 'f':
        ++index_;
        if (auto v = ident("alse"); !v) return v;
        break;
      case '"':
        ++index_;
        if (auto v = skip_string(); !v) return v;
        break;
      case '[':
      case '{':
        // Levels opened here count on top of those from open. A bracket is pushed only while the
        // difference is above 1, so the unsigned subtraction cannot wrap.
        if (remaining_depth_ - frames.size() <= 1)
          return std::unexpected(error_at_peek(kRecursionLimit));
        frames.push_back(static_cast<char>(c));
        ++index_;
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (auto v = skip_number(); !v) return v;
          break;
        }
        return std::unexpected(error_at_peek(kExpectedValue));
    }
    if (frames.empty()) return {};
    // Right after an opening bracket a comma is not allowed; after a finished value one is
    // required unless the container closes.
    bool accept_comma = !opened;
    char frame = frames.back();
    // Close what ends here; stop at the next value of the innermost container.
    while (true) {
      c = skip_ws();
      if (c == ',' && accept_comma) {
        // After this comma a closing bracket no longer fits: the outer loop wants a value and
        // fails on [1,] with kExpectedValue, and an object wants a key.
        ++index_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++index_;
        frames.pop_back();
        if (frames.empty()) return {};
        frame = frames.back();
        // A container that has just closed is itself a finished value of its parent.
        accept_comma = true;
        continue;
      }
      if (c < 0) return std::unexpected(error_at_peek(frame == '[' ? kEofList : kEofObject));
      if (accept_comma)
        return std::unexpected(
            error_at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    // In an object the key and colon are consumed here, so the outer loop starts at a value for
    // both kinds of container.
    if (frame == '{') {
      c = skip_ws();
      if (c != '"')
        return std::unexpected(error_at_peek(c < 0 ? kEofObject : "key must be a string"));
      ++index_;
      if (auto v = skip_string(); !v) return v;
      c = skip_ws();
      if (c != ':') return std::unexpected(error_at_peek(c < 0 ? kEofObject : "expected `:`"));
      ++index_;
    }
  }
}

// For the end of the text, once the whole value is read: in "1 2" the 2 is refused, while white
// space passes.
Result<void> Reader::finish() {
  if (skip_ws() >= 0) return std::unexpected(error_at_peek(kTrailingCharacters));
  return {};
}

Result<nlohmann::json> parse_json(std::string_view text, ReaderOptions options) {
  return parse(
      text, [](Reader& r) { return r.read_json(); }, options);
}

// ---- Typed values from the reader ---------------------------------------------

Result<std::uint64_t> read_u64(Reader& r) {
  return r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t> read_u32(Reader& r) {
  return narrow<std::uint32_t>(r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
}

Result<std::uint16_t> read_u16(Reader& r) {
  // The range check sits in read_unsigned, so 70000 fails there as an invalid value and does not
  // reach the cast in narrow.
  return narrow<std::uint16_t>(r.read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16"));
}

Result<std::int32_t> read_i32(Reader& r) {
  return narrow<std::int32_t>(r.read_signed(std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max(), "i32"));
}

Result<std::int64_t> read_i64(Reader& r) {
  return r.read_signed(std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(), "i64");
}

Result<bool> read_bool(Reader& r) {
  return r.read_bool();
}

Result<std::string> read_string(Reader& r, std::string_view expected) {
  return r.read_string(expected);
}

Result<nlohmann::json> read_json(Reader& r) {
  return r.read_json();
}

}  // namespace corvanta::base::json
