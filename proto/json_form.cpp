/*
 * Converts protobuf messages to and from JSON through reflection. record_layout drives both
 * directions: it turns a descriptor into an ordered member list, which write_members walks to
 * append text and read_record_into uses to send a value to its field or oneof. Reading is written
 * once, as templates over a Reader on the text or over buffered Content. Timestamp, Struct, Value
 * and ListValue leave the record path and go through write_nested and special_from. When a step
 * fails, the public functions undo partial work: appended output is cut back to its old length,
 * and a message being read is cleared.
 */
#include "proto/json_form.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include "base/debug.h"
#include "base/json_writer.h"
#include "base/number_format.h"

namespace corvanta::proto {

namespace {

namespace pb = google::protobuf;
namespace json = base::json;
using pb::FieldDescriptor;

// ---- Texts ---------------------------------------------------------------------

constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kByte = "u8";
constexpr std::string_view kStructExpected = "a map";
constexpr std::string_view kTimestampExpected = "an RFC 3339 date-time";
constexpr std::string_view kSingleKey = "map with a single key";
// Member name used when a type with a JSON form of its own is written or read as a whole record,
// so a top-level Timestamp becomes {"value":"..."}.
constexpr std::string_view kValueMember = "value";
constexpr std::string_view kStructPrefix = "struct ";
constexpr std::string_view kEnumPrefix = "enum ";

std::string timestamp_out_of_range(std::int64_t seconds, std::int32_t nanos) {
  return fmt::format("timestamp out of range: {} seconds and {} nanoseconds", seconds, nanos);
}

std::string not_generated(std::string_view full_name) {
  return fmt::format("`{}` has no JSON form of its own", full_name);
}

// "enum Status": what a oneof's value is expected to be.
std::string oneof_description(const pb::OneofDescriptor* oneof) {
  return std::string(kEnumPrefix) + camel_case(oneof->name());
}

json::Error unknown_variant(std::string_view key, const pb::OneofDescriptor* oneof) {
  // The wording follows the number of variants: one gives "expected `A`", two give "expected `A`
  // or `B`", and three give "expected one of `A`, `B`, `C`".
  const int n = oneof->field_count();
  if (n == 0) return json::custom(fmt::format("unknown variant `{}`, there are no variants", key));
  std::string names = n > 2 ? "one of " : "";
  for (int i = 0; i < n; ++i) {
    if (i > 0) names += n == 2 ? " or " : ", ";
    names += fmt::format("`{}`", camel_case(oneof->field(i)->name()));
  }
  return json::custom(fmt::format("unknown variant `{}`, expected {}", key, names));
}

// ---- Forms ---------------------------------------------------------------------

// Well-known types with a JSON form of their own; every other message is a
// record of its members.
enum class Form { Record, Timestamp, Struct, Value, ListValue };

// Compares descriptor addresses, not names. A type of the same name from another descriptor pool
// is therefore treated as an ordinary record. A match also guarantees that generated() returns a
// non-null pointer for that type.
Form form_of(const pb::Descriptor* d) {
  if (d == pb::Timestamp::descriptor()) return Form::Timestamp;
  if (d == pb::Struct::descriptor()) return Form::Struct;
  if (d == pb::Value::descriptor()) return Form::Value;
  if (d == pb::ListValue::descriptor()) return Form::ListValue;
  return Form::Record;
}

// The generated object behind `m`, or a generated copy in `scratch`.
template <class G>
const G* generated(const pb::Message& m, G& scratch) {
  // A dynamic message can share the generated descriptor without being of the generated class. The
  // cast fails for it, and the fields are copied into `scratch`, which must then outlive the
  // returned pointer. Null is returned only when the descriptors differ.
  if (const auto* g = dynamic_cast<const G*>(&m)) return g;
  if (m.GetDescriptor() != G::descriptor()) return nullptr;
  scratch.CopyFrom(m);
  return &scratch;
}

// ---- Time ------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the previous year and the leap
  // day falls at its end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Integer division truncates toward zero, so negative years
  // are shifted by 399 first to round down, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil. Day 0 becomes 719468, which splits into era 4 and doe 135080; yoe is
// then 369, doy 306 and mp 10, giving day 1 of month 1. The year is 369 + 1600, plus one because
// January belongs to the March-based year before.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days before dividing by 365: one for each 1460 days, except at the century
  // steps of 36524 days, and again on the last day of the era. Without these terms, days near the
  // end of a year would land in the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, since it indexes the table unchecked; parse_timestamp tests the month
// before calling. February 2000 gives 29, February 1900 gives 28.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstWritable = -62167219200;
constexpr std::int64_t kLastWritable = 253402300799;

// Division rounding down where C++ rounds toward zero. floor_div(-1, 86400) is -1, so one second
// before 1970 falls on day -1 at second 86399, and the time within a day is never negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// ---- Writing -----------------------------------------------------------------

JsonWriteResult write_record(const pb::Message& m, std::string& out);
JsonWriteResult write_members(const pb::Message& m, std::string& out, bool first);

void write_bytes(std::string_view bytes, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    // The cast keeps bytes above 127 positive: byte 0xC8 is written as 200, where a signed char
    // would give -56, which read_bytes refuses.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out.push_back(']');
}

void write_double(double d, std::string& out) {
  // JSON has no notation for NaN or the infinities, so they are written as null.
  out += std::isfinite(d) ? base::format_f64(d) : "null";
}

void write_struct(const pb::Struct& s, std::string& out);

void write_struct_value(const pb::Value& v, std::string& out) {
  switch (v.kind_case()) {
    case pb::Value::kNumberValue:
      write_double(v.number_value(), out);
      return;
    case pb::Value::kStringValue:
      base::append_json_string(out, v.string_value());
      return;
    case pb::Value::kBoolValue:
      out += v.bool_value() ? "true" : "false";
      return;
    case pb::Value::kStructValue:
      write_struct(v.struct_value(), out);
      return;
    case pb::Value::kListValue:
      out.push_back('[');
      for (int i = 0; i < v.list_value().values_size(); ++i) {
        if (i > 0) out.push_back(',');
        write_struct_value(v.list_value().values(i), out);
      }
      out.push_back(']');
      return;
    case pb::Value::kNullValue:
    // A Value with no kind set is written like an explicit null, so reading the text back gives a
    // Value whose kind is null_value.
    case pb::Value::KIND_NOT_SET:
      out += "null";
      return;
  }
}

// Entries in the map's own order.
void write_struct(const pb::Struct& s, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : s.fields()) {
    if (!first) out.push_back(',');
    first = false;
    base::append_json_string(out, key);
    out.push_back(':');
    write_struct_value(value, out);
  }
  out.push_back('}');
}

// A whole message where a member holds it.
JsonWriteResult write_nested(const pb::Message& m, std::string& out) {
  // Each branch below dereferences generated() without a test. That holds because form_of has just
  // matched the same descriptor.
  switch (form_of(m.GetDescriptor())) {
    case Form::Record:
      return write_record(m, out);
    case Form::Timestamp: {
      pb::Timestamp scratch;
      const auto* t = generated(m, scratch);
      // The one step in the writer that fails by its own check: a time outside the years 0000 to
      // 9999 has no text. The error travels up through the write functions to the public entry
      // point, which removes what was already appended.
      auto text = timestamp_text(*t);
      if (!text) return std::unexpected(std::move(text.error()));
      base::append_json_string(out, *text);
      return {};
    }
    case Form::Struct: {
      pb::Struct scratch;
      write_struct(*generated(m, scratch), out);
      return {};
    }
    case Form::Value: {
      pb::Value scratch;
      write_struct_value(*generated(m, scratch), out);
      return {};
    }
    case Form::ListValue: {
      pb::ListValue scratch;
      // The list is copied into a Value so that write_struct_value's list branch can write it;
      // there is no separate list writer.
      pb::Value value;
      *value.mutable_list_value() = *generated(m, scratch);
      write_struct_value(value, out);
      return {};
    }
  }
  return {};
}

// One value; `index` < 0 for a singular field.
JsonWriteResult write_value(const pb::Message& m, const FieldDescriptor* f, int index,
                            std::string& out) {
  return visit_value(m, f, index, [&](const auto& v) -> JsonWriteResult {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, pb::Message>) {
      return write_nested(v, out);
    } else if constexpr (std::is_same_v<V, TextValue>) {
      base::append_json_string(out, v.text);
    } else if constexpr (std::is_same_v<V, BytesValue>) {
      write_bytes(v.bytes, out);
    } else if constexpr (std::is_same_v<V, EnumValue>) {
      // Enumerations are written as numbers, not names, so undeclared values survive a round trip.
      out += std::to_string(v.number);
    } else if constexpr (std::is_same_v<V, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<V>) {
      write_double(v, out);
    } else {
      // The remaining types are integers. 64-bit ones are also written as bare numbers, unlike the
      // standard protobuf JSON mapping, which quotes them.
      out += std::to_string(v);
    }
    return {};
  });
}

JsonWriteResult write_field(const pb::Message& m, const FieldDescriptor* f, std::string& out) {
  const auto* r = m.GetReflection();
  // Repeated fields come first because they have no presence: an empty one is written as [] and
  // never as null.
  if (f->is_repeated()) {
    out.push_back('[');
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      if (i > 0) out.push_back(',');
      if (auto w = write_value(m, f, i, out); !w) return w;
    }
    out.push_back(']');
    return {};
  }
  // Only a field that tracks presence can be null. A plain scalar left at its default is written
  // with that value, such as 0 or false.
  if (f->has_presence() && !r->HasField(m, f)) {
    out += "null";
    return {};
  }
  return write_value(m, f, -1, out);
}

JsonWriteResult write_oneof(const pb::Message& m, const pb::OneofDescriptor* o, std::string& out) {
  // At most one field of a oneof is set. It becomes an object with a single key, the camel-cased
  // field name: a set field error_status gives {"ErrorStatus":...}. With none set the member is
  // still written, as null.
  const FieldDescriptor* set = m.GetReflection()->GetOneofFieldDescriptor(m, o);
  if (set == nullptr) {
    out += "null";
    return {};
  }
  out.push_back('{');
  base::append_json_string(out, camel_case(set->name()));
  out.push_back(':');
  if (auto w = write_field(m, set, out); !w) return w;
  out.push_back('}');
  return {};
}

// `first` tells whether the next member opens the object. write_record passes true after its
// brace; write_json_members passes false, so the first member also gets a leading comma and
// continues an object the caller has begun.
JsonWriteResult write_members(const pb::Message& m, std::string& out, bool first) {
  const RecordLayout layout = record_layout(m.GetDescriptor());
  for (const RecordMember& member : layout.members) {
    if (!first) out.push_back(',');
    first = false;
    base::append_json_string(out, member.name);
    out.push_back(':');
    // A member with neither oneof nor field is the single "value" entry that record_layout makes
    // for types with a form of their own. The message itself is then written in that form, not one
    // of its fields.
    JsonWriteResult w = member.oneof   ? write_oneof(m, member.oneof, out)
                        : member.field ? write_field(m, member.field, out)
                                       : write_nested(m, out);
    if (!w) return w;
  }
  return {};
}

JsonWriteResult write_record(const pb::Message& m, std::string& out) {
  out.push_back('{');
  if (auto w = write_members(m, out, true); !w) return w;
  out.push_back('}');
  return {};
}

// ---- Reading -------------------------------------------------------------------
//
// One reader over two sources: the text reader (positioned errors) and
// buffered content (unpositioned, positioned by whoever holds the text).

json::Result<std::uint64_t> unsigned_of(json::Reader& r, std::uint64_t max,
                                        std::string_view expected) {
  return r.read_unsigned(max, expected);
}
json::Result<std::uint64_t> unsigned_of(const json::Content& c, std::uint64_t max,
                                        std::string_view expected) {
  return json::read_unsigned(c, max, expected);
}
json::Result<std::int64_t> signed_of(json::Reader& r, std::int64_t min, std::int64_t max,
                                     std::string_view expected) {
  return r.read_signed(min, max, expected);
}
json::Result<std::int64_t> signed_of(const json::Content& c, std::int64_t min, std::int64_t max,
                                     std::string_view expected) {
  return json::read_signed(c, min, max, expected);
}

// For the text reader this consumes the null if there is one, and otherwise leaves the value to be
// read next. The Content overload only looks.
json::Result<bool> take_null(json::Reader& r) {
  return r.read_null_if_present();
}
json::Result<bool> take_null(const json::Content& c) {
  return c.is_null();
}

// Runs `decode` on the value as buffered content.
template <class F>
json::Result<void> with_content(json::Reader& r, F&& decode) {
  auto c = r.read_content();
  if (!c) return std::unexpected(std::move(c.error()));
  // Errors from buffered content carry no position. The reader's fix adds it here, because only
  // the reader knows the place in the text; the Content overload passes errors on for an outer
  // caller to position.
  if (auto v = decode(*c); !v) return std::unexpected(r.fix(std::move(v.error())));
  return {};
}
template <class F>
json::Result<void> with_content(const json::Content& c, F&& decode) {
  return decode(c);
}

// Carries the error of a typed result over into a result without a value. Call it only on failure,
// since a successful value would be dropped.
template <class T>
json::Result<void> forward(const json::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

void value_from(const json::Content& c, pb::Value& v);

json::Result<void> struct_from(const json::Content& c, pb::Struct& s) {
  const auto* object = c.object();
  if (object == nullptr)
    return std::unexpected(json::invalid_type(json::describe(c), kStructExpected));
  s.Clear();
  // Map access creates the entry or finds an existing one, and value_from clears it first. If a
  // name occurs twice, the later value replaces the earlier one whole.
  for (const json::Member& m : *object) value_from(m.value, (*s.mutable_fields())[m.name]);
  return {};
}

void value_from(const json::Content& c, pb::Value& v) {
  v.Clear();
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          v.set_null_value(pb::NULL_VALUE);
        } else if constexpr (std::is_same_v<X, bool>) {
          v.set_bool_value(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          v.set_string_value(x);
        } else if constexpr (std::is_same_v<X, json::Content::Array>) {
          auto* list = v.mutable_list_value();
          for (const json::Content& item : x) value_from(item, *list->add_values());
        } else if constexpr (std::is_same_v<X, json::Content::Object>) {
          auto* s = v.mutable_struct_value();
          for (const json::Member& m : x) value_from(m.value, (*s->mutable_fields())[m.name]);
        } else {
          // The alternatives left are numbers, and a Struct value holds only doubles. Integers
          // beyond 2^53 in magnitude may therefore be rounded.
          v.set_number_value(static_cast<double>(x));
        }
      },
      c.value);
}

// The well-known types of their own form, into `m`.
json::Result<void> special_from(const json::Content& c, pb::Message& m) {
  // Each form is built in a generated object and copied to `m` only on success. CopyFrom needs the
  // same descriptor, which form_of has established, and also works when `m` is a dynamic message.
  const pb::Descriptor* d = m.GetDescriptor();
  switch (form_of(d)) {
    case Form::Timestamp: {
      const auto* s = c.string();
      if (s == nullptr)
        return std::unexpected(json::invalid_type(json::describe(c), kTimestampExpected));
      auto t = parse_timestamp(*s);
      if (!t) return std::unexpected(std::move(t.error()));
      m.CopyFrom(*t);
      return {};
    }
    case Form::Struct: {
      pb::Struct s;
      if (auto v = struct_from(c, s); !v) return v;
      m.CopyFrom(s);
      return {};
    }
    case Form::Value: {
      pb::Value v;
      value_from(c, v);
      m.CopyFrom(v);
      return {};
    }
    case Form::ListValue: {
      if (c.array() == nullptr)
        return std::unexpected(json::invalid_type(json::describe(c), kSequence));
      pb::Value v;
      // A list goes through value_from, which gives a Value holding a list because the array test
      // above passed; only that inner list is copied out.
      value_from(c, v);
      m.CopyFrom(v.list_value());
      return {};
    }
    // Both callers send only types with a form of their own here: read_nested tests form_of, and
    // read_record_into relies on the "value" member that record_layout makes for such types alone.
    case Form::Record:
      break;
  }
  return std::unexpected(json::custom(not_generated(d->full_name())));
}

template <class Src>
json::Result<void> read_record_into(Src& src, pb::Message& m);

template <class Src>
json::Result<void> read_nested(Src& src, pb::Message& m) {
  if (form_of(m.GetDescriptor()) == Form::Record) return read_record_into(src, m);
  return with_content(src, [&](const json::Content& c) { return special_from(c, m); });
}

template <class Src>
json::Result<std::string> read_bytes(Src& src) {
  std::string bytes;
  // Accepts an array of numbers from 0 to 255, the form write_bytes produces: [72,105] gives the
  // two bytes "Hi". An empty array gives an empty string.
  auto done = json::read_sequence(src, kSequence, [&](auto& item) -> json::Result<void> {
    auto b = unsigned_of(item, 255, kByte);
    if (!b) return std::unexpected(std::move(b.error()));
    bytes.push_back(static_cast<char>(*b));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return bytes;
}

// A number, boolean or text into a singular field, or appended to a list.
template <class Src>
json::Result<void> read_scalar(Src& src, pb::Message& m, const FieldDescriptor* f) {
  using L = std::numeric_limits<std::int32_t>;
  using L64 = std::numeric_limits<std::int64_t>;
  const auto* r = m.GetReflection();
  // The same code serves elements and singular fields. read_field calls it once for each array
  // item, and Add then appends in order, whereas Set replaces.
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    // Enumerations accept any 32-bit number and are not checked against the declared values here;
    // qos_from_raw and code_from_raw do that when the value is used.
    case FieldDescriptor::CPPTYPE_ENUM: {
      auto v = signed_of(src, L::min(), L::max(), "i32");
      if (!v) return forward(v);
      const auto x = static_cast<std::int32_t>(*v);
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM)
        rep ? r->AddEnumValue(&m, f, x) : r->SetEnumValue(&m, f, x);
      else
        rep ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = signed_of(src, L64::min(), L64::max(), "i64");
      if (!v) return forward(v);
      rep ? r->AddInt64(&m, f, *v) : r->SetInt64(&m, f, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = unsigned_of(src, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!v) return forward(v);
      const auto x = static_cast<std::uint32_t>(*v);
      rep ? r->AddUInt32(&m, f, x) : r->SetUInt32(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = unsigned_of(src, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!v) return forward(v);
      rep ? r->AddUInt64(&m, f, *v) : r->SetUInt64(&m, f, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      auto v = json::read_bool(src);
      if (!v) return forward(v);
      rep ? r->AddBool(&m, f, *v) : r->SetBool(&m, f, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Buffered first because a number may arrive as unsigned, signed or double: 3, -3 and 3.5
      // are all accepted. Text such as "3.5" in quotes is refused.
      return with_content(src, [&](const json::Content& c) -> json::Result<void> {
        double d = 0;
        if (const auto* u = std::get_if<std::uint64_t>(&c.value))
          d = static_cast<double>(*u);
        else if (const auto* i = std::get_if<std::int64_t>(&c.value))
          d = static_cast<double>(*i);
        else if (const auto* x = std::get_if<double>(&c.value))
          d = *x;
        else
          return std::unexpected(json::invalid_type(json::describe(c), "f64"));
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE)
          rep ? r->AddDouble(&m, f, d) : r->SetDouble(&m, f, d);
        else
          rep ? r->AddFloat(&m, f, static_cast<float>(d))
              : r->SetFloat(&m, f, static_cast<float>(d));
        return {};
      });
    case FieldDescriptor::CPPTYPE_STRING: {
      // Text and bytes share one C++ type in protobuf, so only the declared type tells a JSON
      // string from an array of byte values.
      auto v = f->type() == FieldDescriptor::TYPE_BYTES ? read_bytes(src) : json::read_string(src);
      if (!v) return forward(v);
      rep ? r->AddString(&m, f, std::move(*v)) : r->SetString(&m, f, std::move(*v));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The submessage is created before its content is read, so a failure leaves a partly filled
      // one behind. read_top clears the whole message in that case.
      return read_nested(src, rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f));
  }
  return {};
}

template <class Src>
json::Result<void> read_field(Src& src, pb::Message& m, const FieldDescriptor* f) {
  if (f->is_repeated())
    return json::read_sequence(src, kSequence, [&](auto& item) { return read_scalar(item, m, f); });
  // Null means "unset" only where presence is tracked. For a plain scalar, null goes on to
  // read_scalar and is refused as a wrong type.
  if (f->has_presence()) {
    auto null = take_null(src);
    if (!null) return forward(null);
    if (*null) {
      m.GetReflection()->ClearField(&m, f);
      return {};
    }
  }
  return read_scalar(src, m, f);
}

// Matches the camel-cased name exactly, as write_oneof writes it: "ErrorStatus" finds
// error_status, while "error_status" finds nothing.
const FieldDescriptor* variant_named(const pb::OneofDescriptor* o, std::string_view name) {
  for (int i = 0; i < o->field_count(); ++i)
    if (camel_case(o->field(i)->name()) == name) return o->field(i);
  return nullptr;
}

json::Result<void> read_oneof(json::Reader& r, pb::Message& m, const pb::OneofDescriptor* o) {
  auto null = r.read_null_if_present();
  if (!null) return forward(null);
  // Cleared before the null test, so null removes a variant set earlier.
  m.GetReflection()->ClearOneof(&m, o);
  if (*null) return {};
  if (auto open = r.begin_object(oneof_description(o)); !open) return open;
  // The body is a lambda so that each early return reaches close_object below with its result;
  // returning directly would leave the object that begin_object opened without its close.
  auto body = [&]() -> json::Result<void> {
    auto key = r.next_key();
    if (!key) return forward(key);
    if (!*key) return std::unexpected(json::invalid_value(json::kFoundMap, kSingleKey));
    const FieldDescriptor* f = variant_named(o, **key);
    if (f == nullptr) return std::unexpected(unknown_variant(**key, o));
    // read_scalar and not read_field, so null inside {"Name":null} does not count as unset and is
    // judged by the variant's own type.
    if (auto v = read_scalar(r, m, f); !v) return v;
    auto more = r.next_key();
    if (!more) return forward(more);
    // The variant has already been stored when a second key turns up. The error makes read_top
    // clear the message, so this value does not remain.
    if (*more) return std::unexpected(json::invalid_value(json::kFoundMap, kSingleKey));
    return {};
  }();
  return r.close_object(std::move(body));
}

json::Result<void> read_oneof(const json::Content& c, pb::Message& m,
                              const pb::OneofDescriptor* o) {
  m.GetReflection()->ClearOneof(&m, o);
  if (c.is_null()) return {};
  const auto* object = c.object();
  if (object == nullptr)
    return std::unexpected(json::invalid_type(json::describe(c), oneof_description(o)));
  // The size is known here, so an object with no key or several is refused before any variant is
  // looked up or stored. The text reader notices a second key only after reading the first value.
  if (object->size() != 1) return std::unexpected(json::invalid_value(json::kFoundMap, kSingleKey));
  const FieldDescriptor* f = variant_named(o, object->front().name);
  if (f == nullptr) return std::unexpected(unknown_variant(object->front().name, o));
  return read_scalar(object->front().value, m, f);
}

template <class Src>
json::Result<void> read_record_into(Src& src, pb::Message& m) {
  const RecordLayout layout = record_layout(m.GetDescriptor());
  const json::RecordShape shape{layout.description, layout.fields};
  return json::read_record(src, shape, [&](std::size_t i, auto& item) -> json::Result<void> {
    // `i` is a position in layout.fields, which record_layout fills in the same order as
    // layout.members. Both must stay parallel, or values would go to the wrong field.
    const RecordMember& member = layout.members[i];
    if (member.oneof) return read_oneof(item, m, member.oneof);
    if (member.field) return read_field(item, m, member.field);
    return with_content(item, [&](const json::Content& c) { return special_from(c, m); });
  });
}

template <class Src>
json::Result<void> read_top(Src& src, pb::Message& m) {
  // Reading appends to repeated fields, so old content must go first or it would mix with the new.
  // After a failure the message is empty, not partly filled.
  m.Clear();
  auto r = read_record_into(src, m);
  if (!r) m.Clear();
  return r;
}

// ---- RFC 3339 --------------------------------------------------------------------

class TextScan {
 public:
  explicit TextScan(std::string_view s) : s_(s) {}

  // Reads exactly `n` digits, so "7" fails where two are asked for. The position moves only on
  // success, but `out` may be overwritten on failure.
  bool digits(std::size_t n, std::int64_t& out) {
    if (i_ + n > s_.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i_ += n;
    return true;
  }
  // Takes one character if it is in `set`. On a mismatch nothing is consumed, so parse_timestamp
  // can try one alternative after another.
  bool one_of(std::string_view set, char* found = nullptr) {
    if (i_ >= s_.size() || set.find(s_[i_]) == std::string_view::npos) return false;
    if (found) *found = s_[i_];
    ++i_;
    return true;
  }
  bool at_digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool done() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// ---- Layout ------------------------------------------------------------------------

std::string camel_case(std::string_view snake) {
  // Underscores are dropped and the letter after one is raised, as is the first letter; the others
  // keep their case. "error_status" becomes "ErrorStatus".
  std::string out;
  bool upper = true;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

RecordLayout record_layout(const pb::Descriptor* d) {
  RecordLayout layout;
  layout.description = std::string(kStructPrefix) + d->name();
  if (form_of(d) != Form::Record) {
    layout.members.push_back({kValueMember, nullptr, nullptr});
  } else {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Fields of a declared oneof are left out here and represented by the oneof's own member
      // below. A proto3 `optional` field sits in a synthetic oneof, which does not count as real,
      // so it stays an ordinary member. Plain fields thus come first, then the oneofs.
      if (f->real_containing_oneof() == nullptr) layout.members.push_back({f->name(), f, nullptr});
    }
    // Protobuf places synthetic oneofs after the real ones, so counting to real_oneof_decl_count
    // covers just the real ones.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i)
      layout.members.push_back({d->oneof_decl(i)->name(), nullptr, d->oneof_decl(i)});
  }
  for (const RecordMember& m : layout.members) {
    // Optional means the member can be unset: a oneof, or a field that tracks presence. Repeated
    // fields, plain scalars and the "value" member are not.
    const bool optional = m.oneof != nullptr || (m.field && m.field->has_presence());
    layout.fields.push_back({m.name, optional});
  }
  return layout;
}

// ---- Public -------------------------------------------------------------------------

std::string debug(const JsonWriteError& e) {
  return base::DebugStruct("JsonWriteError")
      .field("message", base::debug_quote(e.message))
      .finish();
}

JsonWriteResult write_json(const pb::Message& message, std::string& out) {
  // The text is appended, so `out` may already hold the caller's content. Cutting back to this
  // length on failure removes only what this call added.
  const std::size_t mark = out.size();
  auto w = write_record(message, out);
  if (!w) out.resize(mark);
  return w;
}

JsonWriteResult write_json_members(const pb::Message& message, std::string& out) {
  const std::size_t mark = out.size();
  auto w = write_members(message, out, false);
  if (!w) out.resize(mark);
  return w;
}

std::expected<std::string, JsonWriteError> to_json_text(const pb::Message& message) {
  std::string out;
  if (auto w = write_record(message, out); !w) return std::unexpected(std::move(w.error()));
  return out;
}

json::Result<void> read_json(json::Reader& reader, pb::Message& message) {
  return read_top(reader, message);
}

json::Result<void> read_json(const json::Content& content, pb::Message& message) {
  return read_top(content, message);
}

json::Result<void> parse_json_message(std::string_view text, pb::Message& message) {
  auto r = json::parse(text, [&](json::Reader& reader) { return read_top(reader, message); });
  // json::parse can report errors from outside read_top, which has then not cleared the message.
  // This keeps the rule that a failed read leaves it empty.
  if (!r) message.Clear();
  return r;
}

std::expected<std::string, JsonWriteError> timestamp_text(const pb::Timestamp& t) {
  const auto fail = [&] {
    return std::unexpected(JsonWriteError{timestamp_out_of_range(t.seconds(), t.nanos())});
  };
  // The carry of the nanoseconds is at most three seconds either way.
  if (t.seconds() < kFirstWritable - 3 || t.seconds() > kLastWritable + 3) return fail();
  // Brings nanoseconds into 0 to 999999999, moving whole seconds over. 5 seconds and -1
  // nanoseconds have carry -1 and become 4 seconds and 999999999. The range test above comes first
  // so that the addition cannot overflow.
  const std::int64_t carry = floor_div(t.nanos(), kNanosPerSecond);
  const std::int64_t seconds = t.seconds() + carry;
  const std::int64_t nanos = t.nanos() - carry * kNanosPerSecond;
  // Tested again after the carry, which can move a time near either end out of the range, or into
  // it.
  if (seconds < kFirstWritable || seconds > kLastWritable) return fail();
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t in_day = seconds - days * kSecondsPerDay;
  const Civil date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                date.day, in_day / 3600, in_day / 60 % 60, in_day % 60);
  // Uses the shortest of three, six or nine digits that loses nothing: 500000000 gives ".500",
  // 1000 gives ".000001" and 1500 gives ".000001500". Zero writes no fraction.
  if (nanos % 1'000'000 == 0 && nanos != 0)
    out += fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1000 == 0 && nanos != 0)
    out += fmt::format(".{:06}", nanos / 1000);
  else if (nanos != 0)
    out += fmt::format(".{:09}", nanos);
  out.push_back('Z');
  return out;
}

json::Result<pb::Timestamp> parse_timestamp(std::string_view text) {
  const auto fail = [&] {
    return std::unexpected(json::invalid_value(json::found_string(text), kTimestampExpected));
  };
  TextScan scan(text);
  std::int64_t year, month, day, hour, minute, second;
  if (!scan.digits(4, year) || !scan.one_of("-") || !scan.digits(2, month) || !scan.one_of("-") ||
      !scan.digits(2, day) || !scan.one_of("Tt") || !scan.digits(2, hour) || !scan.one_of(":") ||
      !scan.digits(2, minute) || !scan.one_of(":") || !scan.digits(2, second))
    return fail();
  std::int64_t nanos = 0;
  if (scan.one_of(".")) {
    std::size_t count = 0;
    std::int64_t digit = 0;
    while (scan.at_digit()) {
      // A tenth digit is an error and is not rounded away. The limit also keeps `nanos` below one
      // second.
      if (++count > 9 || !scan.digits(1, digit)) return fail();
      nanos = nanos * 10 + digit;
    }
    if (count == 0) return fail();
    // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
    // eight times and becomes 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  std::int64_t offset = 0;
  char sign = 0;
  if (scan.one_of("+-", &sign)) {
    std::int64_t oh, om;
    if (!scan.digits(2, oh) || !scan.one_of(":") || !scan.digits(2, om) || oh > 23 || om > 59)
      return fail();
    offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  } else if (!scan.one_of("Zz")) {
    return fail();
  }
  // Order matters: the month is checked before days_in_month uses it as an index. Trailing
  // characters, hour 24 and second 60 are refused, so leap seconds are not accepted.
  if (!scan.done() || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
      second > 59)
    return fail();
  pb::Timestamp t;
  // The offset is subtracted to reach UTC. For 2000-03-01T00:30:00+01:00 the day number is 11017,
  // so 951868800 + 1800 - 3600 gives 951867000, which is 23:30 on 29 February.
  t.set_seconds(days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                    kSecondsPerDay +
                hour * 3600 + minute * 60 + second - offset);
  t.set_nanos(static_cast<std::int32_t>(nanos));
  return t;
}

}  // namespace corvanta::proto
