// The JSON form of the local messages: golden texts, round trips, what the
// reader accepts and the exact texts of what it refuses.

#include "proto/json_form.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "actions.pb.h"
#include "configuration.pb.h"
#include "provisioning.pb.h"
#include "states.pb.h"
#include "telemetry.pb.h"
#include "tests/unit/local_messages.h"
#include "update.pb.h"

namespace corvanta::proto {
namespace {

namespace pb = google::protobuf;
namespace v1 = com::corvanta::edge::v1;
using test::new_message;
using test::sample_messages;

// A failed write comes back as text too, so a comparison with the expected JSON fails and shows
// the reason instead of reading an empty result.
std::string written(const pb::Message& m) {
  auto text = to_json_text(m);
  return text ? *text : "write failed: " + text.error().display();
}

// The record read from `text`, written again; or the reader's error.
std::string reread(const std::string& type, const std::string& text) {
  // The three outcomes share one string: an unknown type name, the reader's error, or the record
  // as the writer spells it. That lets a table of plain strings describe accepted and refused
  // input alike. An accepted input therefore shows up in the writer's member order and with its
  // explicit nulls, not as it was typed.
  auto message = new_message(type);
  if (!message) return "no type " + type;
  if (auto r = parse_json_message(text, *message); !r) return r.error().display();
  return written(*message);
}

// ---------------------------------------------------------------------------
// Every local message round-trips; a few have golden texts.

class RoundTrip : public testing::TestWithParam<test::Sample> {};

// Goes from message to text and back to a second message, which is compared with the first. The
// golden text guards the spelling; the comparison guards the content, and would also notice a
// field that the writer leaves out.
TEST_P(RoundTrip, WritesTheGoldenTextAndReadsItBackEqual) {
  const auto& sample = GetParam();
  const auto original = sample.make();
  const std::string text = written(*original);
  // A sample with no golden text still goes through the round trip; just the comparison of the
  // spelling is left out.
  if (!sample.json.empty()) {
    EXPECT_EQ(text, sample.json);
  }
  // The second message is made from the full type name of the first, so the test body needs no
  // knowledge of the concrete type.
  auto back = new_message(original->GetDescriptor()->full_name());
  auto r = parse_json_message(text, *back);
  ASSERT_TRUE(r.has_value()) << r.error().display() << "\n" << text;
  // Compares field by field, and a field with presence that is set on one side and unset on the
  // other counts as a difference. A qos of 0 that came back as absent would fail here.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, *back))
      << original->DebugString() << "\nvs\n"
      << back->DebugString();
}

// The sample's name becomes the end of the test's name, so it has to be unique among the samples
// and made of letters, digits and underscores. A sample added to the shared list is tested here
// without further change.
INSTANTIATE_TEST_SUITE_P(LocalMessages, RoundTrip, testing::ValuesIn(sample_messages()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Timestamps.

struct TimeCase {
  // Counted from 1970-01-01T00:00:00Z, negative before it.
  std::int64_t seconds;
  // May lie outside 0 to 999,999,999 in a case, to show how the writer brings it back into range.
  std::int32_t nanos;
  std::string text;
};

// The fraction takes the shortest of the four lengths that loses nothing. 10,000,000 ns is 10 ms
// and gives .010, 120,000 ns is 120 µs and gives .000120, a single nanosecond needs all nine
// digits, and zero drops the point as well.
TEST(TimestampText, HasNoThreeSixOrNineFractionDigits) {
  const std::vector<TimeCase> cases = {
      {61, 10'000'000, "1970-01-01T00:01:01.010Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {0, 1, "1970-01-01T00:00:00.000000001Z"},
      {0, 1000, "1970-01-01T00:00:00.000001Z"},
      {0, 120'000, "1970-01-01T00:00:00.000120Z"},
      {0, 123'000'000, "1970-01-01T00:00:00.123Z"},
      {0, 123'456'789, "1970-01-01T00:00:00.123456789Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      // Negative nanoseconds borrow a second, too many carry one.
      {0, -1, "1969-12-31T23:59:59.999999999Z"},
      {0, 1'500'000'000, "1970-01-01T00:00:01.500Z"},
      {951'782'400, 0, "2000-02-29T00:00:00Z"},
      {1'709'210'096, 0, "2024-02-29T12:34:56Z"},
      {-62'135'596'800, 0, "0001-01-01T00:00:00Z"},
      {253'402'300'799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    pb::Timestamp t;
    t.set_seconds(c.seconds);
    t.set_nanos(c.nanos);
    auto text = timestamp_text(t);
    ASSERT_TRUE(text.has_value()) << c.seconds << " " << c.nanos;
    EXPECT_EQ(*text, c.text);
    // A pair with nanoseconds out of range is written in its normal form and cannot come back as
    // it was: {0, -1} is written as 23:59:59.999999999 on the day before, which denotes the pair
    // {-1, 999999999}. Such cases are checked in the writing direction alone.
    if (c.nanos >= 0 && c.nanos < 1'000'000'000) {
      auto back = parse_timestamp(*text);
      ASSERT_TRUE(back.has_value()) << *text;
      EXPECT_EQ(back->seconds(), c.seconds) << *text;
      EXPECT_EQ(back->nanos(), c.nanos) << *text;
    }
  }
}

TEST(TimestampText, OutOfRangeIsAnErrorAndWritesNothing) {
  // The first value is one second past 9999-12-31T23:59:59Z and the second is one second before
  // the start of year 0000, so neither has a four-digit year. The two ends of the int64 range must
  // be reported as errors as well, with the number intact in the text.
  for (const std::int64_t seconds :
       {std::int64_t{253'402'300'800}, std::int64_t{-62'167'219'201},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    v1::StateJsonData data;
    data.mutable_timestamp()->set_seconds(seconds);
    // The buffer starts with a character of its own. After the failed write it must hold exactly
    // that, so neither the opening of the record nor the name of the timestamp member may stay
    // behind, and what the caller had already collected must survive.
    std::string out = "[";
    auto w = write_json(data, out);
    ASSERT_FALSE(w.has_value()) << seconds;
    EXPECT_EQ(w.error().display(),
              "timestamp out of range: " + std::to_string(seconds) + " seconds and 0 nanoseconds");
    EXPECT_EQ(out, "[");
  }
}

struct ParseCase {
  std::string text;
  // Seconds and nanoseconds expected after the offset has been taken out, so in UTC.
  std::int64_t seconds;
  std::int32_t nanos;
};

// The offset is subtracted from the local time: 01:00 at +01:00 is midnight, and 19:30 at -04:30
// is 24:00, which is second 0 of the next day. The letters t and z may be in lower case, and a
// fraction may have any length from one to nine digits when read, so .5 means 500,000,000 ns.
TEST(TimestampParse, TakesAnyUtcOffset) {
  const std::vector<ParseCase> cases = {
      {"1970-01-01T01:00:00+01:00", 0, 0},
      {"1969-12-31T19:30:00-04:30", 0, 0},
      {"1970-01-01t00:00:00.5z", 0, 500'000'000},
      {"1970-01-01T00:00:00.000000001Z", 0, 1},
      {"2024-02-29T12:34:56.25+00:00", 1'709'210'096, 250'000'000},
  };
  for (const auto& c : cases) {
    auto t = parse_timestamp(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().display();
    EXPECT_EQ(t->seconds(), c.seconds) << c.text;
    EXPECT_EQ(t->nanos(), c.nanos) << c.text;
  }
}

// Each text is close to a valid one: a date without a time, no offset, a space for the T, 29
// February in a common year, a month, hour or minute just out of range, a point with no digits,
// ten fraction digits, an offset without its colon, text after the end and a sign before the year.
// None may be rounded, cut short or completed.
TEST(TimestampParse, RefusesWhatIsNoDateTime) {
  for (const std::string text :
       {"", "1970-01-01", "1970-01-01T00:00:00", "1970-01-01 00:00:00Z", "2023-02-29T00:00:00Z",
        "1970-13-01T00:00:00Z", "1970-01-01T24:00:00Z", "1970-01-01T00:60:00Z",
        "1970-01-01T00:00:00.Z", "1970-01-01T00:00:00.1234567891Z", "1970-01-01T00:00:00+0100",
        "1970-01-01T00:00:00Zjunk", "+1970-01-01T00:00:00Z"}) {
    auto t = parse_timestamp(text);
    ASSERT_FALSE(t.has_value()) << text;
    // The message quotes the whole input and carries no line or column, since this parser is given
    // just the text of the value.
    EXPECT_EQ(t.error().display(),
              "invalid value: string \"" + text + "\", expected an RFC 3339 date-time");
  }
}

// ---------------------------------------------------------------------------
// Reading: what is accepted, shown by the record written again.

struct ReadCase {
  // Used as the end of the test's name, so it must be unique within its group and hold just
  // letters, digits and underscores.
  std::string what;
  std::string type;  // under com.corvanta.edge.v1
  std::string input;
  std::string result;  // the record written again, or the error text
};

// One fixture serves both groups below. Whether a case counts as accepted or refused depends on
// its expected result alone.
class Reading : public testing::TestWithParam<ReadCase> {};

TEST_P(Reading, GivesTheRecordOrTheExactError) {
  const auto& c = GetParam();
  // Because errors and records arrive in the same string, a refused input that starts to be
  // accepted fails here with the record it produced, and the other way round with the error text.
  EXPECT_EQ(reread("com.corvanta.edge.v1." + c.type, c.input), c.result) << c.input;
}

// Absent members are written as null and empty lists as [], never left out. Two cases below must
// arrive at this same text, one with status and qos missing and one with status given as null.
const std::string kEmptyResponse =
    R"({"id":1,"serial_numbers":[],"message":"","payload":[],"qos":null,"status":null})";
// The names that ActionResponse takes as a status. The error lists the alternatives of the record
// being read, so the firmware response, which has three others, spells out its own list below.
const std::string kOneOfFour = "expected one of `Success`, `Failure`, `Ongoing`, `Deferred`";

// A missing optional member and an explicit null both read as absent, while 0 is present and stays
// 0. 18446744073709551615 is 2^64 - 1 and must pass without a detour through a double, which would
// round it. Members with unknown names are skipped whatever they contain, also inside a variant. A
// record may come as an array of its fields in order: {"Ongoing":[40]} is progress 40, and
// ["s1",null] is a sub-device without states.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Reading,
    testing::Values(
        ReadCase{"qos_zero_is_present", "TelemetryRequest",
                 R"({"payload":[],"sub_topic":"","qos":0})",
                 R"({"payload":[],"sub_topic":"","qos":0})"},
        ReadCase{"qos_null_is_absent", "TelemetryRequest",
                 R"({"payload":[],"sub_topic":"","qos":null})",
                 R"({"payload":[],"sub_topic":"","qos":null})"},
        ReadCase{"qos_missing_is_absent", "TelemetryRequest", R"({"sub_topic":"t","payload":[9]})",
                 R"({"payload":[9],"sub_topic":"t","qos":null})"},
        ReadCase{"undeclared_enumeration_values_kept", "TelemetryRequest",
                 R"({"payload":[],"sub_topic":"","qos":-1})",
                 R"({"payload":[],"sub_topic":"","qos":-1})"},
        ReadCase{
            "largest_u64", "ActionRequest",
            R"({"id":18446744073709551615,"target_devices":[],"version":0,"type":0,"payload":[]})",
            R"({"id":18446744073709551615,"target_devices":[],"version":0,"type":0,"payload":[]})"},
        ReadCase{"unknown_members_skipped", "ActionResponse",
                 R"({"extra":{"deep":[1,{"x":null}]},"id":1,"serial_numbers":[],"message":"",)"
                 R"("payload":[],"status":{"Success":{"junk":[1,2],"more":"x"}},"success":{}})",
                 R"({"id":1,"serial_numbers":[],"message":"","payload":[],"qos":null,)"
                 R"("status":{"Success":{}}})"},
        ReadCase{"status_and_qos_missing", "ActionResponse",
                 R"({"payload":[],"message":"","serial_numbers":[],"id":1})", kEmptyResponse},
        ReadCase{"status_null_is_no_variant", "ActionResponse",
                 R"({"id":1,"serial_numbers":[],"message":"","payload":[],"status":null})",
                 kEmptyResponse},
        ReadCase{"variant_record_in_positional_form", "FirmwareUpdateResponse",
                 R"({"id":1,"serial_numbers":[],"message":"","status":{"Ongoing":[40]}})",
                 R"({"id":1,"serial_numbers":[],"message":"","qos":null,)"
                 R"("status":{"Ongoing":{"progress":40}}})"},
        ReadCase{"sub_device_as_two_elements", "StateJsonData",
                 R"({"sub_devices":[["s1",null],{"serial_number":"s2","states":{"on":true}}]})",
                 R"({"timestamp":null,"states":null,"sub_devices":[{"serial_number":"s1",)"
                 R"("states":null},{"serial_number":"s2","states":{"on":true}}],"qos":null})"},
        ReadCase{"timestamp_with_offset", "StateJsonData",
                 R"({"timestamp":"1970-01-01T02:00:01.5+02:00","sub_devices":[]})",
                 R"({"timestamp":"1970-01-01T00:00:01.500Z","states":null,"sub_devices":[],)"
                 R"("qos":null})"},
        ReadCase{"whole_record_positional", "ActionRequest", R"([5,["a"],1,2,[255]])",
                 R"({"id":5,"target_devices":["a"],"version":1,"type":2,"payload":[255]})"},
        ReadCase{"empty_record_ignores_members", "ProvisionResponse", R"({"a":1})", "{}"}),
    [](const auto& info) { return info.param.what; });

// The column is where the reader stood when it noticed: the closing brace for a missing field, so
// 14 for {"payload":[]}, the last digit of a bad number, the closing quote of a repeated name. A
// name in camel case is merely unknown, so the error concerns the field it failed to supply.
// 4294967296 is still an integer and is a bad value for u32, whereas 2^64 no longer fits 64 bits,
// becomes floating point and is a bad type. A null counts as a first occurrence, so a second qos
// is a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Refused, Reading,
    testing::Values(
        ReadCase{"camel_case_name_ignored", "ActionRequest",
                 R"({"id":1,"targetDevices":[],"version":1,"type":1,"payload":[]})",
                 "missing field `target_devices` at line 1 column 61"},
        ReadCase{"first_missing_in_declaration_order", "ProvisionRequest",
                 R"({"api_base_url":"u","region_id":2,"registry_id":3,"serial_number":"s",)"
                 R"("asset_type_id":4,"replace_existing":false})",
                 "missing field `project_id` at line 1 column 113"},
        ReadCase{"missing_sub_topic", "TelemetryRequest", R"({"payload":[]})",
                 "missing field `sub_topic` at line 1 column 14"},
        ReadCase{"base64_bytes", "TelemetryRequest",
                 R"({"payload":"AQI=","sub_topic":"","qos":null})",
                 "invalid type: string \"AQI=\", expected a sequence at line 1 column 17"},
        ReadCase{"byte_of_256", "TelemetryRequest", R"({"payload":[1,256],"sub_topic":""})",
                 "invalid value: integer `256`, expected u8 at line 1 column 17"},
        ReadCase{"negative_byte", "ConfigData", R"({"payload":[-1]})",
                 "invalid value: integer `-1`, expected u8 at line 1 column 14"},
        ReadCase{"null_bytes", "TelemetryRequest", R"({"payload":null,"sub_topic":""})",
                 "invalid type: null, expected a sequence at line 1 column 15"},
        ReadCase{"null_sub_devices", "StateJsonData", R"({"sub_devices":null})",
                 "invalid type: null, expected a sequence at line 1 column 19"},
        ReadCase{"null_target_devices", "ActionRequest",
                 R"({"id":1,"target_devices":null,"version":1,"type":1,"payload":[]})",
                 "invalid type: null, expected a sequence at line 1 column 29"},
        ReadCase{"null_text", "TelemetryRequest", R"({"payload":[],"sub_topic":null})",
                 "invalid type: null, expected a string at line 1 column 30"},
        ReadCase{"duplicate_member", "ActionRequest",
                 R"({"id":1,"id":2,"target_devices":[],"version":1,"type":1,"payload":[]})",
                 "duplicate field `id` at line 1 column 12"},
        ReadCase{"duplicate_after_null", "TelemetryRequest",
                 R"({"payload":[],"sub_topic":"","qos":null,"qos":1})",
                 "duplicate field `qos` at line 1 column 45"},
        ReadCase{"unknown_variant", "ActionResponse",
                 R"({"id":1,"serial_numbers":[],"message":"","payload":[],"status":{"Done":{}}})",
                 "unknown variant `Done`, " + kOneOfFour + " at line 1 column 70"},
        ReadCase{
            "variant_in_lower_case", "ActionResponse",
            R"({"id":1,"serial_numbers":[],"message":"","payload":[],"status":{"success":{}}})",
            "unknown variant `success`, " + kOneOfFour + " at line 1 column 73"},
        ReadCase{"unknown_update_variant", "FirmwareUpdateResponse",
                 R"({"id":1,"serial_numbers":[],"message":"","status":{"Failure":{}}})",
                 "unknown variant `Failure`, expected one of `Success`, `Error`, `Ongoing` "
                 "at line 1 column 60"},
        ReadCase{"variant_name_alone", "ActionResponse",
                 R"({"id":1,"serial_numbers":[],"message":"","payload":[],"status":"Success"})",
                 "invalid type: string \"Success\", expected enum Status at line 1 column 72"},
        ReadCase{"two_variants", "ActionResponse",
                 R"({"id":1,"serial_numbers":[],"message":"","payload":[],)"
                 R"("status":{"Success":{},"Failure":{}}})",
                 "invalid value: map, expected map with a single key at line 1 column 86"},
        ReadCase{"one_element_sub_device", "StateJsonData", R"({"sub_devices":[["s1"]]})",
                 "invalid length 1, expected struct SubDevice with 2 elements at line 1 column 22"},
        ReadCase{"three_element_sub_device", "StateJsonData", R"({"sub_devices":[["s1",null,1]]})",
                 "trailing characters at line 1 column 28"},
        ReadCase{"sub_device_as_text", "StateJsonData", R"({"sub_devices":["s1"]})",
                 "invalid type: string \"s1\", expected struct SubDevice at line 1 column 20"},
        ReadCase{"variant_record_of_wrong_kind", "ActionResponse",
                 R"({"id":1,"serial_numbers":[],"message":"","payload":[],"status":{"Ongoing":5}})",
                 "invalid type: integer `5`, expected struct OngoingStatus at line 1 column 75"},
        ReadCase{"integer_with_fraction", "ActionRequest",
                 R"({"id":1.5,"target_devices":[],"version":1,"type":1,"payload":[]})",
                 "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
        ReadCase{"integer_with_exponent", "ActionRequest",
                 R"({"id":1e2,"target_devices":[],"version":1,"type":1,"payload":[]})",
                 "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
        ReadCase{"quoted_u64", "ActionRequest",
                 R"({"id":"5","target_devices":[],"version":1,"type":1,"payload":[]})",
                 "invalid type: string \"5\", expected u64 at line 1 column 9"},
        ReadCase{
            "u64_overflow", "ActionRequest",
            R"({"id":18446744073709551616,"target_devices":[],"version":1,"type":1,"payload":[]})",
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
            "column 26"},
        ReadCase{"u32_out_of_range", "ActionRequest",
                 R"({"id":1,"target_devices":[],"version":4294967296,"type":1,"payload":[]})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
        ReadCase{"negative_u32", "ActionResponse",
                 R"({"id":1,"serial_numbers":[],"message":"","payload":[],)"
                 R"("status":{"Ongoing":{"progress":-1}}})",
                 "invalid value: integer `-1`, expected u32 at line 1 column 88"},
        ReadCase{
            "i32_above_range", "ProvisionRequest",
            R"({"api_base_url":"","project_id":1,"region_id":2,"registry_id":3,)"
            R"("serial_number":"","asset_type_id":2147483648,"access_token":"","replace_existing":true})",
            "invalid value: integer `2147483648`, expected i32 at line 1 column 109"},
        ReadCase{
            "enumeration_below_range", "FirmwareUpdateResponse",
            R"({"id":1,"serial_numbers":[],"message":"","status":{"Error":{"code":-2147483649}}})",
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 78"},
        ReadCase{"boolean_as_number", "ProvisionRequest",
                 R"({"api_base_url":"","project_id":1,"region_id":2,"registry_id":3,)"
                 R"("serial_number":"","asset_type_id":1,"access_token":"","replace_existing":1})",
                 "invalid type: integer `1`, expected a boolean at line 1 column 139"},
        ReadCase{"timestamp_as_number", "StateJsonData", R"({"timestamp":5,"sub_devices":[]})",
                 "invalid type: integer `5`, expected an RFC 3339 date-time at line 1 column 14"},
        ReadCase{"states_as_array", "StateJsonData", R"({"states":[1],"sub_devices":[]})",
                 "invalid type: sequence, expected a map at line 1 column 13"},
        ReadCase{"record_as_number", "ActionRequest", "5",
                 "invalid type: integer `5`, expected struct ActionRequest at line 1 column 1"},
        ReadCase{"short_positional_record", "ActionRequest", "[5]",
                 "invalid length 1, expected struct ActionRequest with 5 elements at line 1 "
                 "column 3"}),
    [](const auto& info) { return info.param.what; });

// The error comes from the second qos, after payload, sub_topic and the first qos were read
// without fault. Neither those nor the text set beforehand may remain, so a caller that overlooks
// the error finds an empty message and not a mixture of old and new.
TEST(Reading, AFailedReadLeavesTheMessageCleared) {
  v1::TelemetryRequest request;
  request.set_sub_topic("kept?");
  auto r = parse_json_message(R"({"payload":[1],"sub_topic":"x","qos":1,"qos":2})", request);
  ASSERT_FALSE(r.has_value());
  // A size of zero means that no field is left to serialize, which covers the whole message in one
  // check.
  EXPECT_EQ(request.ByteSizeLong(), 0u);
}

// A Struct accepts any JSON value, so here the type is chosen by the input and not by a declared
// field. Each member is looked up by name because the fields form a map without a fixed order.
TEST(Reading, StructValuesKeepTheirKinds) {
  auto data = from_json_text<v1::StateJsonData>(
      R"({"sub_devices":[],"states":{"n":null,"b":false,"i":-3,"f":2.5,"s":"x",)"
      R"("l":[1,[]],"o":{"k":{}},"dup":1,"dup":[2]}})");
  ASSERT_TRUE(data.has_value()) << data.error().display();
  const auto& fields = data->states().fields();
  // A JSON null is stored as a value of kind null; the member exists, which differs from one that
  // was never sent.
  EXPECT_EQ(fields.at("n").kind_case(), pb::Value::kNullValue);
  EXPECT_FALSE(fields.at("b").bool_value());
  // Value has a single number kind, a double, so the integer -3 comes back as -3.0.
  EXPECT_EQ(fields.at("i").number_value(), -3.0);
  EXPECT_EQ(fields.at("f").number_value(), 2.5);
  EXPECT_EQ(fields.at("s").string_value(), "x");
  // The nested empty list counts as an element, which makes two.
  EXPECT_EQ(fields.at("l").list_value().values_size(), 2);
  // An empty object still has to set its kind, or it could not be told from a value with no kind
  // at all.
  EXPECT_TRUE(fields.at("o").struct_value().fields().at("k").has_struct_value());
  // A repeated name keeps its last value, not a mix of both.
  ASSERT_TRUE(fields.at("dup").has_list_value());
  // The name came first with 1 and then with [2], and the list with its single element is what
  // stays. This differs from the declared fields of a record, where a repeated name is refused as
  // a duplicate.
  EXPECT_EQ(fields.at("dup").list_value().values_size(), 1);
}

}  // namespace
}  // namespace corvanta::proto
