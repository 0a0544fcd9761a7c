// A positioned pull reader of JSON text, with typed decoding helpers for
// records, so that every format gets exact diagnostics: positions, missing and
// duplicate members, type and range errors, a nesting limit.
//
// Positions: line counted from 1; column = bytes consumed on that line when the
// error was found (0 at the start of a line). Display: "{message} at line {l}
// column {c}"; an error that was not positioned yet (line 0) shows the bare
// message.
//
// Usage, a record read straight from the text through its field table (see
// "Records from a field table" below):
//
//   const json::Fields<Broker> kBroker{
//       "struct Broker", {json::member("host", &Broker::host, json::as_string),
//                         json::member("port", &Broker::port, json::as_u16),
//                         json::member("note", &Broker::note, json::as_string, true)}};
//
//   auto broker = json::parse(text, [](json::Reader& r) { return json::read_fields(r, kBroker); });
//
// Members whose meaning depends on other members are set aside with
// `Reader::read_content` (order and repeats kept) and decoded later with the
// same functions over `const Content&`; those produce unpositioned errors, which
// `Reader::close_object` positions just after the object's closing brace:
//
//   if (auto open = r.begin_object("struct Command"); !open) return ...;
//   std::vector<json::Member> aside;
//   auto body = [&]() -> json::Result<Command> {
//     while (true) {
//       auto key = r.next_key();               // handles `,` `:` and their errors
//       if (!key) return std::unexpected(key.error());
//       if (!*key) break;                      // `}` reached (not consumed yet)
//       if (**key == "id") { ... json::read_u64(r) ... }
//       else if (auto v = r.read_content()) aside.push_back({std::move(**key), std::move(*v)});
//       else return std::unexpected(v.error());
//     }
//     ... decode `aside` with read_record(const Content&, ...) etc. ...
//   }();
//   return r.close_object(std::move(body));    // consumes `}`, positions errors
//
// Strings are decoded to UTF-8 with every escape; a decoded string that is not
// valid UTF-8 is refused ("invalid unicode code point"). Skipped values are
// checked for syntax and the nesting limit only (no UTF-8 or surrogate checks). Numbers: a
// non-negative integer up to 2^64-1 is unsigned, a negative one down to -2^63 signed, everything
// else (fraction, exponent, out of range, minus zero) a double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanta::base::json {

struct Error {
  std::string message;
  std::size_t line = 0;  // 0: not positioned yet
  std::size_t column = 0;

  bool positioned() const { return line != 0; }
  std::string display() const;
};

// `Error("EOF while parsing a value", line: 1, column: 0)`.
std::string debug(const Error& e);

template <class T>
using Result = std::expected<T, Error>;

// ---- Typed decoding messages ------------------------------------------------

// What was found, as the type and value errors describe it.
std::string found_bool(bool v);                // boolean `true`
std::string found_unsigned(std::uint64_t v);   // integer `5`
std::string found_signed(std::int64_t v);      // integer `-5`
std::string found_float(double v);             // floating point `1.5`, `2.0`
std::string found_string(std::string_view s);  // string "a\"b"
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

Error custom(std::string message);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);

// ---- Buffered values ----------------------------------------------------------

struct Member;

// A value held as read: objects keep their member order and repeated names.
struct Content {
  using Array = std::vector<Content>;
  using Object = std::vector<Member>;
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      value;  // null by default; an initialiser would need Member complete here (clang)

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const Object* object() const { return std::get_if<Object>(&value); }
};

struct Member {
  std::string name;
  Content value;
};

// "null", "integer `5`", "map", ...
std::string describe(const Content& c);

// The JSON value type: objects by member name, a repeated name keeps its last
// value; numbers keep their class.
nlohmann::json to_json(const Content& c);

// ---- The reader ----------------------------------------------------------------

struct ReaderOptions {
  // Deepest nesting of arrays and objects accepted (one more fails with
  // "recursion limit exceeded").
  std::size_t max_depth = 127;
};

enum class Container { Object, Array };

class Reader {
 public:
  explicit Reader(std::string_view text, ReaderOptions options = {});

  struct Position {
    std::size_t line;
    std::size_t column;
  };
  // After the last byte consumed.
  Position position() const;
  // Positions `e` here unless it already has a position.
  Error fix(Error e) const;

  // The first byte of the next value (after a pending `:` and white space),
  // not consumed; nullopt at the end of the text.
  Result<std::optional<unsigned char>> peek_value();

  // Opening a container. `expected` names the record in the type error given
  // for anything else. Each opened container is ended by close_*.
  Result<Container> begin_record(std::string_view expected);  // `{` or `[`
  Result<void> begin_object(std::string_view expected);       // `{` only
  Result<void> begin_array(std::string_view expected);        // `[` only

  // The next member name of the open object (its `:` is read with the value),
  // or nullopt at `}` (not consumed). A value left unread is skipped.
  Result<std::optional<std::string>> next_key();
  // Whether another element of the open array follows (then read it), false at
  // `]` (not consumed). An element left unread is skipped.
  Result<bool> next_element();

  // End the container and give the body's result: the closing `}` / `]` is
  // consumed, or the end fails ("trailing comma", "trailing characters", "EOF
  // while parsing an object/list"). A failed body keeps its own error; an
  // unpositioned one gets the position after the closing step (just after the
  // `}` or `]` when it is next).
  template <class T>
  Result<T> close_object(Result<T> body) {
    leave();
    auto end = end_object();
    if (!body) return std::unexpected(fix(std::move(body.error())));
    if (!end) return std::unexpected(std::move(end.error()));
    return body;
  }
  template <class T>
  Result<T> close_array(Result<T> body) {
    leave();
    auto end = end_array();
    if (!body) return std::unexpected(fix(std::move(body.error())));
    if (!end) return std::unexpected(std::move(end.error()));
    return body;
  }
  template <class T>
  Result<T> close(Container c, Result<T> body) {
    return c == Container::Object ? close_object(std::move(body)) : close_array(std::move(body));
  }

  // Scalars. Type and range errors are positioned after the value; for a
  // container found instead, before its bracket.
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::string> read_string(std::string_view expected = "a string");
  // Exactly null.
  Result<void> read_unit(std::string_view expected = "unit");
  // Consumes a null and gives true; anything else is left for the caller.
  Result<bool> read_null_if_present();
  // Any value accepted by its syntax, refused unless it is null (a container
  // is entered and the error placed after its closing step).
  Result<void> read_null_only(std::string_view expected);
  // A variant without payload, externally tagged: a string, or an object with
  // one member whose value is null. Gives the variant's name.
  Result<std::string> read_unit_variant();

  // Any value, buffered.
  Result<Content> read_content();
  Result<nlohmann::json> read_json();
  Result<void> skip_value();

  // Only white space may follow the value ("trailing characters").
  Result<void> finish();

 private:
  struct Number {
    enum class Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  Result<void> end_object();
  Result<void> end_array();
  Error error_here(std::string_view message) const;
  Error error_at_peek(std::string_view message) const;
  int raw_peek() const;
  int skip_ws();
  Result<void> before_value();
  Result<void> open();  // nesting limit, then consumes the bracket
  void leave();
  Result<void> ident(std::string_view rest);
  Result<Number> parse_number(bool positive);
  Result<void> skip_number();
  Result<std::string> parse_string();  // after the opening quote
  Result<void> skip_string();
  Result<void> parse_escape(std::string& out);
  Result<std::uint16_t> hex4();
  Error peek_invalid_type(std::string_view expected);
  static std::string describe(const Number& n);

  enum class Pending { None, Colon, Element };

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t remaining_depth_;
  Pending pending_ = Pending::None;
  // Per open container: no element or member read yet.
  std::vector<bool> first_;
};

// Reads one document: `read(reader)` followed by the trailing-characters check.
template <class F>
auto parse(std::string_view text, F&& read, ReaderOptions options = {})
    -> decltype(read(std::declval<Reader&>())) {
  Reader r(text, options);
  auto value = read(r);
  if (!value) return value;
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// A whole document as the JSON value type.
Result<nlohmann::json> parse_json(std::string_view text, ReaderOptions options = {});

// ---- Typed values from either source ----------------------------------------
//
// Each function exists for the reader (the value at the reader's place,
// positioned errors) and for buffered content (unpositioned errors).

Result<std::uint64_t> read_u64(Reader& r);
Result<std::uint32_t> read_u32(Reader& r);
Result<std::uint16_t> read_u16(Reader& r);
Result<std::int32_t> read_i32(Reader& r);
Result<std::int64_t> read_i64(Reader& r);
Result<bool> read_bool(Reader& r);
Result<std::string> read_string(Reader& r, std::string_view expected = "a string");
Result<nlohmann::json> read_json(Reader& r);

Result<std::uint64_t> read_unsigned(const Content& c, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Content& c, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<std::uint64_t> read_u64(const Content& c);
Result<std::uint32_t> read_u32(const Content& c);
Result<std::uint16_t> read_u16(const Content& c);
Result<std::int32_t> read_i32(const Content& c);
Result<std::int64_t> read_i64(const Content& c);
Result<bool> read_bool(const Content& c);
Result<std::string> read_string(const Content& c, std::string_view expected = "a string");
Result<nlohmann::json> read_json(const Content& c);
// Null or an empty object.
Result<void> read_unit(const Content& c, std::string_view expected = "unit");

// An externally tagged variant held as content: a string names a variant
// without payload; an object with exactly one member names the variant and
// holds its payload. Anything else: "invalid type: .., expected string or
// map"; an object with more or fewer members: "invalid value: map, expected map
// with a single key".
struct VariantForm {
  std::string_view name;
  const Content* payload;  // null for the string form
};
Result<VariantForm> read_variant(const Content& c);

// Stores a successful result in `out` and forwards the failure.
template <class T, class U>
Result<void> assign(T& out, Result<U>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// ---- Records -----------------------------------------------------------------

struct Field {
  std::string_view name;
  bool optional = false;  // may be absent from the object form
};

// A record with members in declaration order. In object form members come in
// any order, unknown ones are skipped, a repeated one fails ("duplicate field"),
// and when the object ends the first absent required member fails ("missing
// field", in declaration order). In array form the values are the members in
// declaration order, all of them.
struct RecordShape {
  std::string_view name;  // "struct Schema": the expected text of a type error
  std::span<const Field> fields;
};

// "struct Schema with 1 element": what a short array form is told it lacks.
std::string sequence_expectation(const RecordShape& shape);
// "1 element in sequence" / "3 elements in sequence".
std::string elements_in_sequence(std::size_t n);

namespace detail {
std::size_t field_index(const RecordShape& shape, std::string_view name);
Result<void> first_missing(const RecordShape& shape, const std::vector<bool>& seen);
}  // namespace detail

// From the reader: `on_field(index, reader)` reads the member's value. Too many
// values in array form fail with "trailing characters".
template <class F>
Result<void> read_record(Reader& r, const RecordShape& shape, F&& on_field) {
  auto open = r.begin_record(shape.name);
  if (!open) return std::unexpected(std::move(open.error()));
  const std::size_t n = shape.fields.size();
  if (*open == Container::Object) {
    auto body = [&]() -> Result<void> {
      std::vector<bool> seen(n, false);
      while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        const std::size_t i = detail::field_index(shape, **key);
        if (i == n) {
          if (auto s = r.skip_value(); !s) return s;
          continue;
        }
        if (seen[i]) return std::unexpected(duplicate_field(shape.fields[i].name));
        seen[i] = true;
        if (auto v = on_field(i, r); !v) return v;
      }
      return detail::first_missing(shape, seen);
    }();
    return r.close_object(std::move(body));
  }
  auto body = [&]() -> Result<void> {
    for (std::size_t i = 0; i < n; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return std::unexpected(invalid_length(i, sequence_expectation(shape)));
      if (auto v = on_field(i, r); !v) return v;
    }
    return {};
  }();
  return r.close_array(std::move(body));
}

// From buffered content: `on_field(index, const Content&)`. Too many values in
// array form fail with "invalid length {all}, expected {n} elements in sequence".
template <class F>
Result<void> read_record(const Content& c, const RecordShape& shape, F&& on_field) {
  const std::size_t n = shape.fields.size();
  if (const auto* object = c.object()) {
    std::vector<bool> seen(n, false);
    for (const Member& m : *object) {
      const std::size_t i = detail::field_index(shape, m.name);
      if (i == n) continue;
      if (seen[i]) return std::unexpected(duplicate_field(shape.fields[i].name));
      seen[i] = true;
      if (auto v = on_field(i, m.value); !v) return v;
    }
    return detail::first_missing(shape, seen);
  }
  if (const auto* array = c.array()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= array->size())
        return std::unexpected(invalid_length(i, sequence_expectation(shape)));
      if (auto v = on_field(i, (*array)[i]); !v) return v;
    }
    if (array->size() > n)
      return std::unexpected(invalid_length(array->size(), elements_in_sequence(n)));
    return {};
  }
  return std::unexpected(invalid_type(describe(c), shape.name));
}

// ---- Records from a field table -----------------------------------------------
//
// A record type's members as one table: name, member, reader (the usage is at
// the top of this file). The same table reads the record from the reader and
// from buffered content. A reader is anything callable with `Reader&` or
// `const Content&` (or both) giving a Result of the member's type.

template <class T>
struct FieldReader {
  Field field;
  std::function<Result<void>(T&, Reader&)> from_reader;
  std::function<Result<void>(T&, const Content&)> from_content;
};

template <class T, class M, class F>
FieldReader<T> member(std::string_view name, M T::*m, F read, bool optional = false) {
  FieldReader<T> out{{name, optional}, {}, {}};
  if constexpr (std::is_invocable_v<const F&, Reader&>)
    out.from_reader = [m, read](T& t, Reader& r) { return assign(t.*m, read(r)); };
  if constexpr (std::is_invocable_v<const F&, const Content&>)
    out.from_content = [m, read](T& t, const Content& c) { return assign(t.*m, read(c)); };
  return out;
}

template <class T>
class Fields {
 public:
  // `name`: the expected text of a type error ("struct Schema").
  Fields(std::string_view name, std::initializer_list<FieldReader<T>> members)
      : name_(name), readers_(members) {
    for (const auto& m : readers_) fields_.push_back(m.field);
  }
  RecordShape shape() const { return {name_, fields_}; }
  Result<void> read(std::size_t i, T& out, Reader& r) const {
    if (!readers_[i].from_reader) return std::unexpected(wrong_source(i));
    return readers_[i].from_reader(out, r);
  }
  Result<void> read(std::size_t i, T& out, const Content& c) const {
    if (!readers_[i].from_content) return std::unexpected(wrong_source(i));
    return readers_[i].from_content(out, c);
  }

 private:
  Error wrong_source(std::size_t i) const {
    return custom("no reader of `" + std::string(readers_[i].field.name) + "` for this source");
  }

  std::string_view name_;
  std::vector<FieldReader<T>> readers_;
  std::vector<Field> fields_;
};

// The record of `table` from the reader or from buffered content.
template <class T, class Source>
Result<T> read_fields(Source& source, const Fields<T>& table) {
  T out;
  auto done = read_record(source, table.shape(),
                          [&](std::size_t i, auto& value) { return table.read(i, out, value); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The typed readers as objects for field tables, each for either source.
inline constexpr auto as_string = [](auto& source) { return read_string(source); };
inline constexpr auto as_bool = [](auto& source) { return read_bool(source); };
inline constexpr auto as_u16 = [](auto& source) { return read_u16(source); };
inline constexpr auto as_u32 = [](auto& source) { return read_u32(source); };
inline constexpr auto as_u64 = [](auto& source) { return read_u64(source); };
inline constexpr auto as_i32 = [](auto& source) { return read_i32(source); };
inline constexpr auto as_json = [](auto& source) { return read_json(source); };

// A list: `on_element(reader)` for each element.
template <class F>
Result<void> read_sequence(Reader& r, std::string_view expected, F&& on_element) {
  if (auto open = r.begin_array(expected); !open) return open;
  auto body = [&]() -> Result<void> {
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto v = on_element(r); !v) return v;
    }
  }();
  return r.close_array(std::move(body));
}

template <class F>
Result<void> read_sequence(const Content& c, std::string_view expected, F&& on_element) {
  const auto* array = c.array();
  if (!array) return std::unexpected(invalid_type(describe(c), expected));
  for (const Content& item : *array)
    if (auto v = on_element(item); !v) return v;
  return {};
}

}  // namespace corvanta::base::json
