/*
 * Feeds JSON text to the reader and compares exact error strings, positions and values. parse_json
 * builds a whole document, json::parse drives a Reader through a callback that decodes a typed
 * value, and read_content buffers a value to be decoded later. Errors found while reading text
 * carry a line and column; errors from decoding buffered content have none until close_object adds
 * one. The table tests render a success as text too, so one string comparison covers both
 * outcomes.
 */
#include "base/json_reader.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

namespace json = corvanta::base::json;

namespace {

// A success comes back as "ok: " plus the dumped value, so when a text that should be refused is
// accepted, the failed comparison shows what was read.
std::string error_text(std::string_view text, json::ReaderOptions options = {}) {
  auto r = json::parse_json(text, options);
  if (r) return "ok: " + r->dump();
  return r.error().display();
}

struct Case {
  std::string text;
  std::string expected;
};

TEST(JsonReaderSyntax, ErrorsCarryTheirPosition) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1x", "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.expected) << c.text;
}

TEST(JsonReaderSyntax, DebugForm) {
  auto r = json::parse_json("");
  ASSERT_FALSE(r);
  EXPECT_EQ(debug(r.error()), "Error(\"EOF while parsing a value\", line: 1, column: 0)");
}

// An integer without a sign is unsigned, one with a minus is signed, and a fraction or exponent
// makes a float even if the value is whole. Integers past 64 bits become the nearest double:
// 18446744073709551615 stays exact, one more does not. -0 is a float because an integer would lose
// the sign. Underflow gives 0.0, though 1e400 is refused.
TEST(JsonReaderNumbers, KeepTheirClass) {
  using T = nlohmann::json::value_t;
  struct NumberCase {
    std::string text;
    T type;
    std::string dumped;
  };
  const std::vector<NumberCase> cases = {
      {"0", T::number_unsigned, "0"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e+19"},
      {"-1", T::number_integer, "-1"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e+18"},
      {"-0", T::number_float, "-0.0"},
      {"1.0", T::number_float, "1.0"},
      {"1e3", T::number_float, "1000.0"},
      {"1E+2", T::number_float, "100.0"},
      {"2.5e-3", T::number_float, "0.0025"},
      {"1e-400", T::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_json(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().display();
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(v->dump(), c.dumped) << c.text;
  }
}

TEST(JsonReaderStrings, EscapesAreDecoded) {
  auto v = json::parse_json(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 x")");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->get<std::string>(), "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80 x");
}

// nlohmann::json sorts object keys, so a comes before b whatever the input order, and the second b
// replaces the first outright.
TEST(JsonReaderValues, ObjectsKeepTheLastRepeatInNameOrder) {
  auto v = json::parse_json(R"({"b": 1, "a": [true, null], "b": {"z": 1.5, "y": -2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":[true,null],"b":{"y":-2,"z":1.5}})");
}

// Content holds members as a list, so repeats survive until to_json folds them and the later b
// wins. Record decoding from content relies on the list to report duplicate fields.
TEST(JsonReaderValues, ContentKeepsOrderAndRepeats) {
  json::Reader r(R"({"b": 1, "a": 2, "b": 3})");
  auto c = r.read_content();
  ASSERT_TRUE(c);
  const auto* members = c->object();
  ASSERT_NE(members, nullptr);
  std::vector<std::string> names;
  for (const auto& m : *members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(json::to_json(*c).dump(), R"({"a":2,"b":3})");
}

// Arrays and objects count alike and max_depth is the number of levels accepted: with 2, the array
// and the object use them up and the inner bracket at column 8 is the third.
TEST(JsonReaderDepth, LimitCountsEveryLevel) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(error_text(nested(127)).substr(0, 3), "ok:");
  EXPECT_EQ(error_text(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_text("[{\"a\": [1]}]", {.max_depth = 2}),
            "recursion limit exceeded at line 1 column 8");
}

// The deepest document the reader takes, read, copied, compared and written
// out, as a worker does it.
TEST(JsonReaderDepth, TheDeepestDocumentFitsAWorkersStack) {
  std::string open, close;
  // The count has to be odd. Levels 0 to 126 alternate, so the innermost is an array and may be
  // empty; an even count would end in an object whose key has no value.
  for (int level = 0; level < 127; ++level) {
    open += level % 2 == 0 ? "[" : "{\"a\":";
    close.insert(0, level % 2 == 0 ? "]" : "}");
  }
  const std::string text = open + close;
  // Each outcome is a string, so an error or an unequal copy shows up in the comparison. The text
  // has no spaces and one key per object, so its dump equals it byte for byte.
  auto work = [&] {
    auto value = json::parse_json(text);
    if (!value) return value.error().display();
    const nlohmann::json copy = *value;
    return copy == *value ? copy.dump() : std::string("copy differs");
  };
  EXPECT_EQ(corvanta::test::on_a_worker(work), text);
}

TEST(JsonReaderDepth, SkippedValuesAreCheckedForSyntaxAndDepth) {
  static constexpr json::Field kFields[] = {{"a"}};
  static constexpr json::RecordShape kShape{"struct A", kFields};
  const auto read = [&](const std::string& text) {
    return json::parse(text, [&](json::Reader& r) {
      return json::read_record(r, kShape, [](std::size_t, json::Reader& r) {
        // The number is dropped. A bad field would read "bad", so the messages expected below come
        // from the reader itself.
        return r.read_unsigned(10, "u8").has_value()
                   ? json::Result<void>{}
                   : json::Result<void>{std::unexpected(json::custom("bad"))};
      });
    });
  };
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The record's own brace is level 1, so 126 brackets inside it reach exactly 127.
  EXPECT_TRUE(read("{\"x\": " + nested(126) + ", \"a\": 1}"));
  // Refused at the first bracket past the limit, however deep the rest goes.
  for (const int depth : {127, 100000}) {
    auto deep = read("{\"x\": " + nested(depth) + ", \"a\": 1}");
    ASSERT_FALSE(deep) << depth;
    // Six bytes precede the first bracket and the 127th bracket is level 128, hence column 6 + 127
    // = 133 at both depths.
    EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 133") << depth;
  }
  // Raw bytes and lone surrogates in a skipped string are not looked at.
  EXPECT_TRUE(read("{\"x\": \"\xff\\udc00\", \"a\": 1}"));
  // Skipping words this differently from building: parse_json calls the same mistake a trailing
  // comma.
  auto bad = read("{\"x\": [1,], \"a\": 1}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "expected value at line 1 column 10");
}

// An integer outside the range is an "invalid value", another kind an "invalid type". The message
// quotes the scalar, so it is read to its end first; that is why 4294967296 fails at column 10 and
// "\q" gives a syntax error instead. Arrays and objects are refused before their bracket is taken,
// so [1] reports column 0.
TEST(JsonReaderTyped, ScalarsRefuseOtherTypesAndRanges) {
  const std::vector<Case> cases = {
      {"4294967295", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20"},
      {"\"3\"", "invalid type: string \"3\", expected u32 at line 1 column 3"},
      {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected u32 at line 1 column 6"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 0"},
      {" {}", "invalid type: map, expected u32 at line 1 column 1"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text, [](json::Reader& r) { return json::read_u32(r); });
    EXPECT_EQ(r ? "ok" : r.error().display(), c.expected) << c.text;
  }
}

TEST(JsonReaderTyped, SignedRanges) {
  const std::vector<Case> cases = {
      {"-2147483648", "ok"},
      {"2147483647", "ok"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text, [](json::Reader& r) { return json::read_i32(r); });
    EXPECT_EQ(r ? "ok" : r.error().display(), c.expected) << c.text;
  }
}

// A two-member record read both from the text and from buffered content.
constexpr json::Field kPairFields[] = {{"a"}, {"b"}};
// A field's place in the array is the index handed to the callback and its place when the record
// is written as a JSON array.
constexpr json::RecordShape kPair{"struct Pair", kPairFields};

struct Pair {
  std::uint32_t a = 0;
  std::string b;
};

// Src is a json::Reader or a json::Content; the callback takes its value as auto& so one body
// serves both. The indices follow kPairFields, so the two have to be reordered together.
template <class Src>
json::Result<Pair> read_pair(Src& src) {
  Pair p;
  auto done = json::read_record(src, kPair, [&](std::size_t i, auto& v) -> json::Result<void> {
    if (i == 0) return json::assign(p.a, json::read_u32(v));
    return json::assign(p.b, json::read_string(v));
  });
  if (!done) return std::unexpected(done.error());
  return p;
}

// A missing field is noticed at the closing brace, in shape order, so {} complains of a. A
// duplicate is noticed once its key is read: column 12 is the closing quote of the second "a",
// before its value. A third array element is refused where it starts, column 10.
TEST(JsonReaderRecords, FromTheText) {
  const std::vector<Case> cases = {
      {R"({"a": 1, "b": "x"})", "1 x"},
      {R"({"b": "x", "c": [1, {"d": 2}], "a": 1})", "1 x"},
      {R"([1, "x"])", "1 x"},
      {R"({"a": 1})", "missing field `b` at line 1 column 8"},
      {"{\n  \"a\": 1\n}", "missing field `b` at line 3 column 1"},
      {R"({})", "missing field `a` at line 1 column 2"},
      {R"({"a": 1, "a": 2})", "duplicate field `a` at line 1 column 12"},
      {R"({"a": -1, "b": "x"})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"a": 1, "b": 2})", "invalid type: integer `2`, expected a string at line 1 column 15"},
      {R"([1])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      {R"([1, "x", 3])", "trailing characters at line 1 column 10"},
      {R"([1, "x",])", "trailing comma at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
      {R"({"a": 1, "b": "x"} 1)", "trailing characters at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text, [](json::Reader& r) { return read_pair(r); });
    EXPECT_EQ(r ? std::to_string(r->a) + " " + r->b : r.error().display(), c.expected) << c.text;
  }
}

// Content keeps no positions. Its length is known up front, which is why a third element gives
// "invalid length 3" here but "trailing characters" when read from the text.
TEST(JsonReaderRecords, FromBufferedContentUnpositioned) {
  const std::vector<Case> cases = {
      {R"({"b": "x", "a": 1, "c": null})", "1 x"},
      {R"([1, "x"])", "1 x"},
      {R"({"a": 1})", "missing field `b`"},
      {R"({"a": 1, "a": 2})", "duplicate field `a`"},
      {R"([1])", "invalid length 1, expected struct Pair with 2 elements"},
      {R"([1, "x", 3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct Pair"},
      {R"({"a": 1.5, "b": "x"})", "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    auto content = json::parse(c.text, [](json::Reader& r) { return r.read_content(); });
    ASSERT_TRUE(content) << c.text;
    auto r = read_pair(*content);
    EXPECT_EQ(r ? std::to_string(r->a) + " " + r->b : r.error().display(), c.expected) << c.text;
  }
}

// Members set aside and decoded once the object closed report the position
// just after its closing brace.
TEST(JsonReaderRecords, SetAsideMembersFailAfterTheClosingBrace) {
  // The call order is fixed: begin_object, then next_key and its value in turn, then close_object.
  // begin_object refuses another type before taking its bracket, so the array below fails at
  // column 0.
  const auto read = [](std::string_view text) {
    return json::parse(text, [](json::Reader& r) -> json::Result<Pair> {
      if (auto open = r.begin_object("struct Holder"); !open) return std::unexpected(open.error());
      // The loop sits in a lambda called on the spot so that its early returns still pass through
      // close_object.
      auto body = [&]() -> json::Result<Pair> {
        json::Content::Object aside;
        while (true) {
          auto key = r.next_key();
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          auto value = r.read_content();
          if (!value) return std::unexpected(value.error());
          aside.push_back({std::move(**key), std::move(*value)});
        }
        json::Content all{std::move(aside)};
        return read_pair(all);
      }();
      return r.close_object(std::move(body));
    });
  };
  auto bad = read("[{\"a\": \"1\", \"b\": \"x\"}   ]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "invalid type: sequence, expected struct Holder at line 1 column 0");
  bad = read("{\"a\": \"1\",\n \"b\": \"x\"}  ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid type: string \"1\", expected u32 at line 2 column 10");
  // Syntax errors inside set-aside members still report where they occur.
  bad = read("{\"a\": [1 2], \"b\": \"x\"}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "expected `,` or `]` at line 1 column 10");
}

// A bare string names a variant without payload; an object with exactly one member names it and
// carries that member's value. null and {} both pass as unit, and the printed () tells a variant
// with a payload from one without.
TEST(JsonReaderVariants, ExternallyTaggedContent) {
  const std::vector<Case> cases = {
      {R"("reboot")", "reboot"},
      {R"({"reboot": null})", "reboot()"},
      {R"({"reboot": {}})", "reboot()"},
      {R"({"reboot": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"reboot": {"a": 1}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"a": null, "b": null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text, [](json::Reader& r) { return r.read_content(); });
    ASSERT_TRUE(parsed);
    std::string got;
    if (auto v = json::read_variant(*parsed); !v) {
      got = v.error().display();
    } else if (!v->payload) {
      got = std::string(v->name);
    } else if (auto u = json::read_unit(*v->payload); !u) {
      got = u.error().display();
    } else {
      got = std::string(v->name) + "()";
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(JsonReaderVariants, UnknownVariantListsTheNames) {
  EXPECT_EQ(json::unknown_variant("RSA", {"rsa"}).display(),
            "unknown variant `RSA`, expected `rsa`");
  EXPECT_EQ(json::unknown_variant("c", {"a", "b"}).display(),
            "unknown variant `c`, expected `a` or `b`");
  EXPECT_EQ(
      json::unknown_variant("Reboot", {"custom-configuration-update", "firmware-update", "reboot"})
          .display(),
      "unknown variant `Reboot`, expected one of `custom-configuration-update`, "
      "`firmware-update`, `reboot`");
}

}  // namespace
