// Messages handled through TypedMessage, the two type-URL registries, and the
// JSON form of google.protobuf.Any.

#include "proto/typed_message.h"

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tests/unit/local_messages.h"
#include "tests/unit/wire_support.h"

namespace corvanta::proto {
namespace {

namespace pb = google::protobuf;
namespace v1 = com::corvanta::edge::v1;
using pb::util::MessageDifferencer;

// Ends with the dot, so that adding a message name gives the complete type URL.
const std::string kLocal = "type.googleapis.com/com.corvanta.edge.v1.";

// The local messages in schema order.
const std::vector<std::string> kNames = {
    "ActionRequest",        "ActionResponse",        "ConfigData",
    "UpdateData",           "ProvisionRequest",      "ProvisionResponse",
    "RegisterShelfRequest", "RegisterShelfResponse", "StateJsonData",
    "TelemetryRequest",     "FirmwareUpdateRequest", "FirmwareUpdateResponse"};

// The order counts: expected_walk goes through this list backwards.
const std::vector<std::string> kWellKnown = {"Any",       "Struct",   "Value",     "ListValue",
                                             "FieldMask", "Duration", "Timestamp", "Empty"};

// The sample wrapped as the TypedMessage the registry would give for it.
std::unique_ptr<TypedMessage> typed(const pb::Message& m) {
  // The lookup uses the URL derived from the descriptor, and the message then passes through its
  // wire form, so the result is a decoded copy and not a wrapper around `m`. An unregistered type
  // and a failed decode both give a null pointer, which the callers check for.
  const auto* entry = message_decoder_registry().find(type_url_of(m.GetDescriptor()));
  if (entry == nullptr) return nullptr;
  auto t = entry->decode(m.SerializeAsString());
  return t ? std::move(*t) : nullptr;
}

// ---------------------------------------------------------------------------
// Every sample through its own TypedMessage and through both registries.

class ThroughRegistry : public testing::TestWithParam<test::Sample> {};

// Takes a sample through the wire form and then through the JSON form of Any, and compares the
// message with the original after each trip. The steps build on one another: the JSON object
// checked on its own is reused to predict the text of the Any.
TEST_P(ThroughRegistry, EncodesDecodesAndReadsBackFromJson) {
  const auto original = GetParam().make();
  auto t = typed(*original);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(MessageDifferencer::Equals(t->message(), *original));
  EXPECT_EQ(t->type_url(), std::string("type.googleapis.com/") + std::string(t->package_name()) +
                               "." + std::string(t->message_name()));
  EXPECT_EQ(t->package_name(), "com.corvanta.edge.v1");
  EXPECT_EQ(t->json_type_name(), t->type_url());

  const auto bytes = t->try_encoded();
  // encoded_len is worked out separately from the encoding, so the two could drift apart. A wrong
  // length would matter to code that sizes a buffer by it.
  EXPECT_EQ(bytes.size(), t->encoded_len());
  auto again = t->new_instance(bytes);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(MessageDifferencer::Equals((*again)->message(), *original));
  EXPECT_EQ((*again)->type_id(), t->type_id());

  std::string object;
  ASSERT_TRUE(t->serialize_json(object).has_value());
  // A sample without an expected text still has to survive the round trips; just its exact JSON is
  // not pinned.
  if (!GetParam().json.empty()) {
    EXPECT_EQ(object, GetParam().json);
  }

  const pb::Any any = pack_any(*t);
  std::string text;
  ASSERT_TRUE(write_any_json(any, text).has_value());
  const std::string head = "{\"@type\":\"" + t->type_url() + "\"";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  // The Any is the message's own object with "@type" put in front. For {"a":1} the rest is ,"a":1}
  // because substr(1) drops the opening brace. For {} it is the closing brace alone, with no
  // comma.
  EXPECT_EQ(text.substr(head.size()), object == "{}" ? "}" : "," + object.substr(1));
  auto back = parse_any_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << text;
  EXPECT_EQ(back->type_url(), t->type_url());
  auto unpacked = unpack_any(*back);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().display();
  EXPECT_TRUE(MessageDifferencer::Equals((*unpacked)->message(), *original));
}

// The sample's name becomes part of the test's name, so names must be unique and made of
// characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(LocalMessages, ThroughRegistry, testing::ValuesIn(test::sample_messages()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Registries.

std::vector<std::string> decoder_urls() {
  std::vector<std::string> urls;
  // The registry is a linked list, walked from its head in the order in which a lookup would meet
  // the entries.
  for (const auto* e = message_decoder_registry().head(); e; e = e->next)
    urls.push_back(e->type_url);
  return urls;
}

std::vector<std::string> json_urls() {
  std::vector<std::string> urls;
  for (const auto* e = message_json_registry().head(); e; e = e->next) urls.push_back(e->type_url);
  return urls;
}

// Both walks begin with the well-known types, last to first: Empty, Timestamp and so on down to
// Any. The local types then follow backwards from FirmwareUpdateResponse for the decoders, or
// forwards from ActionRequest for the JSON readers.
std::vector<std::string> expected_walk(bool local_reversed) {
  std::vector<std::string> urls;
  for (auto it = kWellKnown.rbegin(); it != kWellKnown.rend(); ++it)
    urls.push_back("type.googleapis.com/google.protobuf." + *it);
  if (local_reversed) {
    for (auto it = kNames.rbegin(); it != kNames.rend(); ++it) urls.push_back(kLocal + *it);
  } else {
    for (const auto& name : kNames) urls.push_back(kLocal + name);
  }
  return urls;
}

// Whole lists are compared, so a type that is missing, registered twice or moved fails the test. A
// new message has to be added to kNames in its place.
TEST(Registries, HoldEachTypeOnceInRegistrationOrder) {
  EXPECT_EQ(decoder_urls(), expected_walk(true));
  EXPECT_EQ(json_urls(), expected_walk(false));
}

TEST(Registries, FindOnlyTheExactTypeUrl) {
  for (const auto& name : kNames) {
    EXPECT_NE(message_decoder_registry().find(kLocal + name), nullptr) << name;
    EXPECT_NE(find_json_reader(kLocal + name), nullptr) << name;
  }
  // Near misses: other letter case, a trailing slash, another version or package, a nested
  // message, a name without the host and a prefix without a name. None may match, so a lookup
  // neither normalises nor shortens what it is given.
  for (const std::string url :
       {"type.googleapis.com/com.corvanta.edge.v1.actionrequest",
        "TYPE.GOOGLEAPIS.COM/com.corvanta.edge.v1.ActionRequest",
        "type.googleapis.com/com.corvanta.edge.v1.ActionRequest/",
        "type.googleapis.com/com.corvanta.edge.v2.ActionRequest",
        "type.googleapis.com/com.corvanta.actions.v1.ActionRequest",
        "type.googleapis.com/com.corvanta.edge.v1.StateJsonData.SubDevice",
        "com.corvanta.edge.v1.ActionRequest", "type.googleapis.com/com.corvanta.edge.v1.", ""}) {
    EXPECT_EQ(message_decoder_registry().find(url), nullptr) << url;
    EXPECT_EQ(find_json_reader(url), nullptr) << url;
  }
}

TEST(Registries, MessagesWithoutFieldsSkipWhatTheyAreGiven) {
  for (const auto& name : {"ProvisionResponse", "RegisterShelfResponse"}) {
    const auto* entry = message_decoder_registry().find(kLocal + name);
    ASSERT_NE(entry, nullptr);
    // Fields 1 (varint) and 2 (length-delimited) that the message does not declare.
    auto t =
        entry->decode(test::unhex("0805"
                                  "1203616263"));
    ASSERT_TRUE(t.has_value()) << t.error().display();
    // The undeclared fields are skipped and not carried along, so they do not come back when the
    // message is encoded. The protobuf library itself would normally keep unknown fields and write
    // them out again.
    EXPECT_TRUE((*t)->try_encoded().empty());
    EXPECT_EQ((*t)->encoded_len(), 0u);
    auto again = (*t)->new_instance({0x08, 0x01});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE((*again)->try_encoded().empty());
  }
}

TEST(Registries, DecodeFailuresKeepTheDecoderText) {
  const auto* entry = message_decoder_registry().find(kLocal + "TelemetryRequest");
  ASSERT_NE(entry, nullptr);
  // The bytes are a tag for field 3 with the length-delimited wire type and a length of zero. qos
  // is an enum and needs a varint, so decoding stops there, and the error names the message and
  // the field.
  auto t = entry->decode(test::unhex("1a00"));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().display(),
            "failed to decode Protobuf message: TelemetryRequest.qos: invalid wire type: "
            "LengthDelimited (expected Varint)");
}

// ---------------------------------------------------------------------------
// TypedMessage.

TEST(TypedMessage, CastsBackOnlyToItsOwnRecord) {
  v1::TelemetryRequest request;
  request.set_sub_topic("t");
  Typed<v1::TelemetryRequest> t(request);
  // The rest of the test works through the base class, as code does that does not know the
  // concrete type.
  TypedMessage& erased = t;
  ASSERT_NE(typed_cast<v1::TelemetryRequest>(erased), nullptr);
  EXPECT_EQ(typed_cast<v1::TelemetryRequest>(erased)->sub_topic(), "t");
  // Asking for another type gives a null pointer and not a wrongly typed one, for top-level and
  // nested messages alike.
  EXPECT_EQ(typed_cast<v1::ActionRequest>(erased), nullptr);
  EXPECT_EQ(typed_cast<v1::ActionResponse::SuccessStatus>(erased), nullptr);
  const JsonWritable& writable = erased;
  std::string out;
  ASSERT_TRUE(writable.serialize_json(out).has_value());
  // Members without a value are still written: the bytes as an empty array and the unset qos as
  // null.
  EXPECT_EQ(out, R"({"payload":[],"sub_topic":"t","qos":null})");
  // The text may reach a sink in several pieces, so they are joined before being compared with the
  // text from the other method.
  struct Collect : JsonTextSink {
    std::string text;
    void write(std::string_view piece) override { text += piece; }
  } sink;
  ASSERT_TRUE(writable.serialize_json_untyped(sink).has_value());
  EXPECT_EQ(sink.text, out);
  // Clearing through the base reference empties the record held by `t`, which shows that both
  // refer to the same one.
  erased.clear();
  EXPECT_EQ(t.value().sub_topic(), "");
}

TEST(TypedMessage, NewInstanceLeavesTheGivenMessageAlone) {
  v1::ConfigData data;
  data.set_payload("old");
  Typed<v1::ConfigData> t(data);
  // Field 1 with two bytes of content. The result is a separate record, and "old" in the source
  // stays as it was.
  auto fresh = t.new_instance({0x0a, 0x02, 0x01, 0x02});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(typed_cast<v1::ConfigData>(**fresh)->payload(), std::string("\x01\x02"));
  EXPECT_EQ(t.value().payload(), "old");
  // The length announces five bytes but one follows. The failure comes back as an error value that
  // names the field.
  auto bad = t.new_instance({0x0a, 0x05, 0x01});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "failed to decode Protobuf message: ConfigData.payload: buffer underflow");
}

struct DebugCase {
  std::string name;
  std::function<std::unique_ptr<pb::Message>()> make;
  std::string text;
};

// Pins the printed form, including the difference between a field that is unset and one that is
// set to zero: an absent qos is None, while a qos of 0 is Some(AtMostOnce). An enum value with no
// declared name, such as 7, is printed as its number.
TEST(TypedMessage, DebugFormNamesEveryField) {
  const std::vector<DebugCase> cases = {
      {"ongoing", test::maker<v1::ActionResponse>([](auto& m) {
         m.set_id(7);
         m.add_serial_numbers("sn");
         m.set_payload("\x01\x02");
         m.set_qos(static_cast<v1::Qos>(2));
         m.mutable_ongoing()->set_progress(40);
       }),
       R"(ActionResponse { id: 7, serial_numbers: ["sn"], message: "", payload: [1, 2], )"
       R"(qos: Some(ExactlyOnce), status: Some(Ongoing(OngoingStatus { progress: 40 })) })"},
      {"empty", test::maker<v1::ActionResponse>([](auto&) {}),
       R"(ActionResponse { id: 0, serial_numbers: [], message: "", payload: [], qos: None, )"
       R"(status: None })"},
      {"undeclared_qos",
       test::maker<v1::TelemetryRequest>([](auto& m) { m.set_qos(static_cast<v1::Qos>(7)); }),
       R"(TelemetryRequest { payload: [], sub_topic: "", qos: Some(7) })"},
      {"error_code", test::maker<v1::FirmwareUpdateResponse>([](auto& m) {
         // Touching the member selects it in the oneof without setting anything inside, so its
         // code is printed as the zero value, Unspecified.
         m.mutable_error();
         m.set_qos(static_cast<v1::Qos>(0));
       }),
       R"(FirmwareUpdateResponse { id: 0, serial_numbers: [], message: "", qos: Some(AtMostOnce), )"
       R"(status: Some(Error(ErrorStatus { code: Unspecified })) })"},
      {"success", test::maker<v1::FirmwareUpdateResponse>([](auto& m) { m.mutable_success(); }),
       R"(FirmwareUpdateResponse { id: 0, serial_numbers: [], message: "", qos: None, )"
       R"(status: Some(Success(SuccessStatus)) })"},
      {"no_fields", test::maker<v1::ProvisionResponse>([](auto&) {}), "ProvisionResponse"},
      {"timestamp_and_sub_device", test::maker<v1::StateJsonData>([](auto& m) {
         m.mutable_timestamp()->set_seconds(5);
         m.add_sub_devices()->set_serial_number("s\"1");
       }),
       R"(StateJsonData { timestamp: Some(Timestamp { seconds: 5, nanos: 0 }), states: None, )"
       R"(sub_devices: [SubDevice { serial_number: "s\"1", states: None }], qos: None })"},
  };
  for (const auto& c : cases) {
    // The case goes through typed and so through the wire form first. What is printed must have
    // survived encoding, including the undeclared qos and the empty oneof members.
    auto t = typed(*c.make());
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->format_debug(), c.text) << c.name;
    // The second form appends to the string it is given, so the ">" already there has to stay in
    // front.
    std::string sink = ">";
    t->format_debug(sink);
    EXPECT_EQ(sink, ">" + c.text) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Any.

TEST(AnyJson, TypeMemberMayComeAnywhere) {
  // "@type" follows members whose meaning depends on it, so the reader has to hold those back
  // until it knows the type. The text has no qos either, which is accepted because that field may
  // be absent.
  auto any = parse_any_json(
      R"({"id":9,"status":{"Ongoing":{"progress":5}},"@type":"type.googleapis.com/com.corvanta.edge.v1.ActionResponse",)"
      R"("serial_numbers":[],"message":"m","payload":[]})");
  ASSERT_TRUE(any.has_value()) << any.error().display();
  auto t = unpack_any(*any);
  ASSERT_TRUE(t.has_value());
  const auto* response = typed_cast<v1::ActionResponse>(**t);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->id(), 9u);
  EXPECT_EQ(response->ongoing().progress(), 5u);
  EXPECT_EQ(response->message(), "m");
}

TEST(AnyJson, WellKnownTypesHoldTheirFormUnderValue) {
  struct Case {
    std::string text;
  };
  // Struct, Timestamp, Value and ListValue put their form under "value". Duration and FieldMask
  // show their own fields next to "@type", and Empty has nothing but "@type". Each text must come
  // back unchanged from reading and writing, so 1.0 keeps its decimal point.
  const std::vector<Case> cases = {
      {R"({"@type":"type.googleapis.com/google.protobuf.Struct","value":{"a":[1.0,null,{}]}})"},
      {R"({"@type":"type.googleapis.com/google.protobuf.Timestamp","value":"1970-01-01T00:00:01.500Z"})"},
      {R"({"@type":"type.googleapis.com/google.protobuf.Value","value":"text"})"},
      {R"({"@type":"type.googleapis.com/google.protobuf.ListValue","value":[true,2.5]})"},
      {R"({"@type":"type.googleapis.com/google.protobuf.Duration","seconds":3,"nanos":-1})"},
      {R"({"@type":"type.googleapis.com/google.protobuf.FieldMask","paths":["a.b"]})"},
      {R"({"@type":"type.googleapis.com/google.protobuf.Empty"})"},
  };
  for (const auto& c : cases) {
    auto any = parse_any_json(c.text);
    ASSERT_TRUE(any.has_value()) << c.text << ": " << any.error().display();
    std::string out;
    ASSERT_TRUE(write_any_json(*any, out).has_value());
    EXPECT_EQ(out, c.text);
  }
}

// Writing and unpacking treat these two cases differently: the JSON falls back to the raw bytes as
// numbers and succeeds, while unpack_any returns an error.
TEST(AnyJson, AnUnknownOrUndecodableAnyIsWrittenWithItsBytes) {
  pb::Any unknown;
  unknown.set_type_url("type.googleapis.com/com.corvanta.edge.v1.Nothing");
  unknown.set_value("\x01\x02");
  std::string out;
  ASSERT_TRUE(write_any_json(unknown, out).has_value());
  EXPECT_EQ(out, R"({"@type":"type.googleapis.com/com.corvanta.edge.v1.Nothing","value":[1,2]})");
  auto u = unpack_any(unknown);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().display(),
            "unknown type URL `type.googleapis.com/com.corvanta.edge.v1.Nothing`");

  pb::Any broken;
  broken.set_type_url(kLocal + "TelemetryRequest");
  // The length is given because the value ends in a zero byte, at which a plain C string would
  // stop. The bytes 0x1a and 0x00 appear as 26 and 0 in the JSON.
  broken.set_value("\x1a\x00", 2);
  out.clear();
  ASSERT_TRUE(write_any_json(broken, out).has_value());
  EXPECT_EQ(out, "{\"@type\":\"" + kLocal + "TelemetryRequest\",\"value\":[26,0]}");
  auto b = unpack_any(broken);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().display(),
            "failed to decode Protobuf message: TelemetryRequest.qos: invalid wire type: "
            "LengthDelimited (expected Varint)");
}

TEST(AnyJson, AnOutOfRangeTimestampWritesNothing) {
  v1::StateJsonData data;
  // This lies before the year 1, the earliest that the JSON form of a timestamp can express. The
  // wire form takes the number as it is, so typed still succeeds and just the JSON step fails.
  data.mutable_timestamp()->set_seconds(-70'000'000'000);
  auto t = typed(data);
  ASSERT_NE(t, nullptr);
  // The "x" shows that a failed write leaves the caller's string alone, without half an object
  // added to it.
  std::string out = "x";
  ASSERT_FALSE(write_any_json(pack_any(*t), out).has_value());
  EXPECT_EQ(out, "x");
  // Fails the test as soon as any text arrives. A sink cannot take text back, so the error has to
  // be found before the first piece is written.
  struct Refuse : JsonTextSink {
    void write(std::string_view) override { ADD_FAILURE() << "text written"; }
  } sink;
  EXPECT_FALSE(t->serialize_json_untyped(sink).has_value());
}

TEST(AnyJson, ReadingFailuresGiveTheirText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The columns show when an error is noticed. The duplicate is reported at column 20, the end of
  // the second key. Errors in the members come after the whole object has been read: the bad
  // payload ends at column 85 but is reported at 101, the closing brace. The last row also pins
  // that bytes must be an array and not a Base64 string.
  const std::vector<Case> cases = {
      {R"({"id":1})", "missing field `@type` at line 1 column 8"},
      {R"({"@type":"a","@type":"a"})", "duplicate field `@type` at line 1 column 20"},
      {R"({"@type":"type.googleapis.com/com.corvanta.edge.v1.telemetryrequest"})",
       "unknown type URL `type.googleapis.com/com.corvanta.edge.v1.telemetryrequest` at line 1 "
       "column 69"},
      {R"({"@type":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"([])", "invalid type: sequence, expected struct Any at line 1 column 0"},
      {R"({"@type":"type.googleapis.com/com.corvanta.edge.v1.TelemetryRequest","payload":[]})",
       "missing field `sub_topic` at line 1 column 82"},
      {R"({"@type":"type.googleapis.com/com.corvanta.edge.v1.TelemetryRequest","payload":"AA==",)"
       R"("sub_topic":""})",
       "invalid type: string \"AA==\", expected a sequence at line 1 column 101"},
  };
  for (const auto& c : cases) {
    auto any = parse_any_json(c.text);
    ASSERT_FALSE(any.has_value()) << c.text;
    EXPECT_EQ(any.error().display(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvanta::proto
