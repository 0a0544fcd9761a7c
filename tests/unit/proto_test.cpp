// The local API schema as built, the strict decoder's texts and trails, the
// merge and encoding rules, and the embedded descriptor set.

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "tests/unit/test_support.h"
#include "tests/unit/wire_support.h"

#include "actions.pb.h"
#include "base/log.h"
#include "cloud_actions.pb.h"
#include "configuration.pb.h"
#include "proto/descriptor_sets.h"
#include "proto/enums.h"
#include "proto/json_form.h"
#include "proto/log_handler.h"
#include "proto/strict_decoder.h"
#include "provisioning.pb.h"
#include "states.pb.h"
#include "telemetry.pb.h"
#include "tests/unit/log_capture.h"
#include "update.pb.h"

namespace corvanta::proto {
namespace {

namespace pb = google::protobuf;
using test::delimited;
using test::hex;
using test::key;
using test::unhex;
using test::varint;
namespace v1 = com::corvanta::edge::v1;
namespace cloud = com::corvanta::actions::v1;

// Looks the type up by full name among the schemas compiled into this binary and returns an empty
// message that the caller owns. An unknown name gives nullptr, so the parameterized tests assert
// on the result before they decode into it.
std::unique_ptr<pb::Message> new_message(const std::string& full_name) {
  const auto* descriptor = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (descriptor == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// Ends with a dot, so a message name can be appended directly: kLocal + "TelemetryRequest" is the
// full name that the pools expect.
const std::string kLocal = "com.corvanta.edge.v1.";

// ---------------------------------------------------------------------------
// Decode failures: the whole display text.

struct DecodeFailure {
  std::string type;  // full message name
  // Hex digits in text form, with spaces between bytes for reading; unhex turns them into the wire
  // bytes.
  std::string input;
  // The complete display string, compared for equality, so a change in punctuation or in the order
  // of the trail fails the row.
  std::string text;
};

class DecodeFailureTest : public testing::TestWithParam<DecodeFailure> {};

// One run per row of the table below. The message starts empty and must still be empty after the
// failure, so a decoder that filled fields before it met the bad byte would be caught here.
TEST_P(DecodeFailureTest, GivesTheExactText) {
  const auto& c = GetParam();
  auto message = new_message(c.type);
  ASSERT_NE(message, nullptr) << c.type;
  // The expected text comes from the result object; the message is checked separately afterwards.
  auto r = decode_into(*message, unhex(c.input));
  ASSERT_FALSE(r.has_value()) << c.input;
  EXPECT_EQ(r.error().display(), c.text);
  EXPECT_EQ(message->ByteSizeLong(), 0u) << "no partial result";
}

// Belongs to the display form only. The bare description of an error does not carry it, as the
// recursion test shows by comparing description with "recursion limit reached" alone.
const std::string kPrefix = "failed to decode Protobuf message: ";

// A key is field number times 8 plus wire type: 1a is 26 = 3*8+2, so field 3 (qos) arrives
// length-delimited where a varint is expected. The trail reads from the innermost field outwards.
// In "80 80 80 80 10" the last byte adds 16 shifted by 28 bits, giving 4294967296, one more than
// 32 bits hold. In "1a 02 0a 03 61 62 63" the string's three bytes exist in the input but run past
// the two-byte sub-device, hence "exceeded" rather than "underflow". "9b 06 94 06" opens group 99
// and closes group 98.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeFailureTest,
    testing::Values(
        // Wire types of known fields, by name.
        DecodeFailure{kLocal + "TelemetryRequest", "1a 00",
                      kPrefix +
                          "TelemetryRequest.qos: invalid wire type: LengthDelimited (expected "
                          "Varint)"},
        DecodeFailure{kLocal + "TelemetryRequest", "08 01",
                      kPrefix + "TelemetryRequest.payload: invalid wire type: Varint (expected "
                                "LengthDelimited)"},
        DecodeFailure{kLocal + "TelemetryRequest", "15 00 00 00 00",
                      kPrefix +
                          "TelemetryRequest.sub_topic: invalid wire type: ThirtyTwoBit (expected "
                          "LengthDelimited)"},
        DecodeFailure{kLocal + "TelemetryRequest", "19 00 00 00 00 00 00 00 00",
                      kPrefix + "TelemetryRequest.qos: invalid wire type: SixtyFourBit (expected "
                                "Varint)"},
        DecodeFailure{kLocal + "TelemetryRequest", "1b",
                      kPrefix + "TelemetryRequest.qos: invalid wire type: StartGroup (expected "
                                "Varint)"},
        DecodeFailure{kLocal + "TelemetryRequest", "0c",
                      kPrefix + "TelemetryRequest.payload: invalid wire type: EndGroup (expected "
                                "LengthDelimited)"},
        // Nested messages name their own short name, oneof members their oneof.
        DecodeFailure{kLocal + "StateJsonData", "1a 03 0a 01 ff",
                      kPrefix +
                          "SubDevice.serial_number: StateJsonData.sub_devices: invalid string "
                          "value: data is not UTF-8 encoded"},
        DecodeFailure{kLocal + "FirmwareUpdateResponse", "1a 02 0a 00",
                      kPrefix +
                          "ErrorStatus.code: FirmwareUpdateResponse.status: invalid wire type: "
                          "LengthDelimited (expected Varint)"},
        DecodeFailure{kLocal + "ActionResponse", "22 01 08",
                      kPrefix + "OngoingStatus.progress: ActionResponse.status: invalid varint"},
        // Well-known types add their pairs; a map entry adds none.
        DecodeFailure{kLocal + "StateJsonData", "0a 02 0a 00",
                      kPrefix + "Timestamp.seconds: StateJsonData.timestamp: invalid wire type: "
                                "LengthDelimited (expected Varint)"},
        DecodeFailure{
            kLocal + "StateJsonData", "12 0b 0a 09 0a 01 61 12 04 11 00 00 00",
            kPrefix + "Value.kind: Struct.fields: StateJsonData.states: buffer underflow"},
        DecodeFailure{kLocal + "StateJsonData", "12 05 0a 03 0a 01 ff",
                      kPrefix +
                          "Struct.fields: StateJsonData.states: invalid string value: data is not "
                          "UTF-8 encoded"},
        // Keys: no pair at the level where the key fails.
        DecodeFailure{kLocal + "TelemetryRequest", "00", kPrefix + "invalid tag value: 0"},
        DecodeFailure{kLocal + "StateJsonData", "1a 01 00",
                      kPrefix + "StateJsonData.sub_devices: invalid tag value: 0"},
        DecodeFailure{kLocal + "TelemetryRequest", "0f", kPrefix + "invalid wire type value: 7"},
        DecodeFailure{kLocal + "TelemetryRequest", "0e", kPrefix + "invalid wire type value: 6"},
        DecodeFailure{kLocal + "TelemetryRequest", "80 80 80 80 10",
                      kPrefix + "invalid key value: 4294967296"},
        DecodeFailure{kLocal + "TelemetryRequest", "88", kPrefix + "invalid varint"},
        // Varints: a 10th byte above 1, eleven bytes, cut short.
        DecodeFailure{kLocal + "TelemetryRequest", "18 ff ff ff ff ff ff ff ff ff 02",
                      kPrefix + "TelemetryRequest.qos: invalid varint"},
        DecodeFailure{kLocal + "TelemetryRequest", "18 ff ff ff ff ff ff ff ff ff ff 01",
                      kPrefix + "TelemetryRequest.qos: invalid varint"},
        DecodeFailure{kLocal + "TelemetryRequest", "18",
                      kPrefix + "TelemetryRequest.qos: invalid varint"},
        // Lengths: past the input vs past the enclosing message.
        DecodeFailure{kLocal + "TelemetryRequest", "0a 05 01 02",
                      kPrefix + "TelemetryRequest.payload: buffer underflow"},
        DecodeFailure{kLocal + "StateJsonData", "1a 05 0a 00",
                      kPrefix + "StateJsonData.sub_devices: buffer underflow"},
        DecodeFailure{kLocal + "StateJsonData", "1a 02 0a 03 61 62 63",
                      kPrefix + "StateJsonData.sub_devices: delimited length exceeded"},
        // Unknown fields: skipped with checks, no pair.
        DecodeFailure{kLocal + "TelemetryRequest", "99 06 00 00 00", kPrefix + "buffer underflow"},
        DecodeFailure{kLocal + "TelemetryRequest", "9d 06 00 00", kPrefix + "buffer underflow"},
        DecodeFailure{kLocal + "TelemetryRequest", "9a 06 05 00", kPrefix + "buffer underflow"},
        DecodeFailure{kLocal + "TelemetryRequest", "9c 06", kPrefix + "unexpected end group tag"},
        DecodeFailure{kLocal + "TelemetryRequest", "9b 06 94 06",
                      kPrefix + "unexpected end group tag"},
        DecodeFailure{kLocal + "TelemetryRequest", "9b 06", kPrefix + "invalid varint"},
        DecodeFailure{kLocal + "StateJsonData", "1a 02 9c 06",
                      kPrefix + "StateJsonData.sub_devices: unexpected end group tag"},
        // The cloud schema goes through the same walk.
        DecodeFailure{"com.corvanta.actions.v1.ActionRequest", "18 01",
                      kPrefix + "ActionRequest.action: invalid wire type: Varint (expected "
                                "LengthDelimited)"},
        DecodeFailure{"com.corvanta.actions.v1.ActionRequest", "1a 02 1a 05",
                      kPrefix + "ClientAction.payload: ActionRequest.action: buffer underflow"},
        DecodeFailure{"com.corvanta.actions.v1.ActionRequest", "12 01 ff",
                      kPrefix +
                          "ActionRequest.target_devices: invalid string value: data is not UTF-8 "
                          "encoded"}));

// The debug form keeps the description and the trail as separate parts and has no display prefix.
// Its stack lists the innermost pair first, the same order in which the display text names them.
TEST(DecodeError, DebugFormShowsTheTrail) {
  // Field 3 with three bytes of content: inside it field 1, one byte long, holding ff, which
  // cannot occur in UTF-8.
  auto r = decode<v1::StateJsonData>(unhex("1a 03 0a 01 ff"));
  ASSERT_FALSE(r);
  EXPECT_EQ(debug(r.error()),
            "DecodeError { description: \"invalid string value: data is not UTF-8 encoded\", "
            "stack: [(\"SubDevice\", \"serial_number\"), (\"StateJsonData\", \"sub_devices\")] }");
}

// ---------------------------------------------------------------------------
// Nesting budget: 100 levels below the top-level message.

// StateJsonData.states -> Struct -> map entry -> Value -> ListValue -> Value ...
// `levels` nested messages in all.
std::string nested_states(int levels) {
  // Field numbers by level, outermost first. They are collected before any bytes are made because
  // the encoding has to start from the innermost level.
  std::vector<std::uint32_t> chain;
  for (int level = 1; level <= levels; ++level) {
    if (level == 1) {
      // The first three levels each occur once and lead from the top-level message into the first
      // Value; from level 4 on the chain only alternates between two fields.
      chain.push_back(2);  // StateJsonData.states
    } else if (level == 2) {
      chain.push_back(1);  // Struct.fields entry
    } else if (level == 3) {
      chain.push_back(2);  // entry value
    } else {
      // Even levels open a list inside a Value, odd levels open an element inside a ListValue.
      // Level 4 takes field 6, level 5 field 1, level 6 field 6 again.
      chain.push_back(level % 2 == 0 ? 6 : 1);  // Value.list_value / ListValue.values
    }
  }
  std::string content;
  // Walks the chain backwards, since each length prefix needs the finished content below it. For
  // three levels the content grows from "12 00" to "0a 02 12 00" and then to "12 04 0a 02 12 00".
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) content = delimited(*it, content);
  return content;
}

// Writes all the start keys and then as many end keys, so the groups nest instead of following one
// another. Wire type 3 opens and 4 closes; since every level uses field 99, any end key matches
// the group that is open at that point. One level gives 9b 06 9c 06.
std::string nested_groups(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += key(99, 3);
  for (int i = 0; i < levels; ++i) out += key(99, 4);
  return out;
}

// Pins both sides of the limit: 100 levels must pass and 101 must fail, so moving the limit by one
// in either direction breaks a check.
TEST(RecursionLimit, HundredNestedMessagesDecodeAndTheNextFails) {
  auto ok = decode<v1::StateJsonData>(nested_states(100));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(ok->has_states());

  // Level 101 is odd, so the message that breaks the limit is an element of ListValue.values, and
  // that pair must stand at the front of the stack.
  auto r = decode<v1::StateJsonData>(nested_states(101));
  ASSERT_FALSE(r);
  const auto& e = r.error();
  EXPECT_EQ(e.description, "recursion limit reached");
  // Of the 101 levels, level 3 is the value field of the map entry and adds no pair, which leaves
  // 100. The asserted size also makes the index arithmetic below valid.
  ASSERT_EQ(e.stack.size(), 100u);  // every level but the map entry
  EXPECT_EQ(e.stack.front(), std::make_pair(std::string("ListValue"), std::string("values")));
  // Third from the end is level 4, the first Value. The map entry between it and Struct.fields has
  // left no trace, and the list member is named by its oneof, kind.
  EXPECT_EQ(e.stack[e.stack.size() - 3], std::make_pair(std::string("Value"), std::string("kind")));
  EXPECT_EQ(e.stack[e.stack.size() - 2],
            std::make_pair(std::string("Struct"), std::string("fields")));
  EXPECT_EQ(e.stack.back(), std::make_pair(std::string("StateJsonData"), std::string("states")));
}

// The deepest message the decoder takes, decoded, copied, encoded and written
// in its JSON form, as a worker does it.
TEST(RecursionLimit, TheDeepestMessageFitsAWorkersStack) {
  // Made outside the lambda and captured by reference, so only the decoder, copy, JSON and
  // encoding steps use the worker's stack.
  const std::string wire = nested_states(100);
  // Every branch returns a std::string, as the deduced return type requires. A refusal therefore
  // comes back as text in place of the wire bytes, and the comparison at the end prints the
  // reason.
  auto work = [&] {
    auto decoded = decode<v1::StateJsonData>(wire);
    if (!decoded) return "refused: " + decoded.error().display();
    // The copy is deliberate: copying a message recurses through its nested messages, so it is one
    // of the steps whose stack use is under test.
    const v1::StateJsonData copy = *decoded;
    auto text = to_json_text(copy);
    if (!text) return std::string("no JSON form");
    return encode(copy);
  };
  // The expected bytes are produced by decoding and encoding the same wire on the calling thread,
  // which makes this a comparison between the two threads and not against fixed bytes.
  EXPECT_EQ(test::on_a_worker(work), encode(*decode<v1::StateJsonData>(wire)));
}

// Skipping an unknown group also costs one level per nested group, so the budget holds for data
// that no schema describes. The failure carries no trail, because an unknown field has no name to
// report.
TEST(RecursionLimit, HundredNestedUnknownGroupsAreSkippedAndTheNextFails) {
  auto ok = decode<v1::TelemetryRequest>(nested_groups(100));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(encode(*ok), "") << "skipped groups are not kept";

  auto r = decode<v1::TelemetryRequest>(nested_groups(101));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kPrefix + "recursion limit reached");
}

// ---------------------------------------------------------------------------
// Decoding that succeeds, seen through the canonical re-encoding: merge rules,
// truncation of scalars, and unknown fields dropped.

struct Roundtrip {
  // Used as the suffix of the test's name, so it must be unique in the table and made of
  // characters that GoogleTest accepts there.
  std::string name;
  std::string type;
  // Hex text of the record to decode, which may be in a form that the encoder would never write,
  // such as padded varints or repeated singular fields.
  std::string input;
  // Hex text of what the encoder must write for the decoded message; an empty string means that
  // nothing was kept.
  std::string canonical;
};

class RoundtripTest : public testing::TestWithParam<Roundtrip> {};

// Decoding is judged by its re-encoding, so a row covers both directions. A field that was wrongly
// kept, dropped or merged changes the bytes.
TEST_P(RoundtripTest, DecodesToTheExpectedRecord) {
  const auto& c = GetParam();
  auto message = new_message(c.type);
  ASSERT_NE(message, nullptr);
  auto r = decode_into(*message, unhex(c.input));
  ASSERT_TRUE(r) << r.error().display();
  std::string out;
  encode_append(*message, out);
  // Both sides pass through hex, so a mismatch prints readable digits and the spacing used in the
  // table does not matter.
  EXPECT_EQ(hex(out), hex(unhex(c.canonical)));
}

// Some rows traced: "10 85 80 80 80 10" carries 2^32 + 5 and keeps the low 32 bits, 5. "22 02 08
// 0a 22 00" sends the same oneof member twice, and the empty second one merges, so progress stays
// 10; with "1a 00" between them the member is cleared first and comes back empty. Timestamps "08
// 05" and "10 07" join into one message of four bytes. Dropping the unknown "78 01" inside a
// sub-device also shrinks its length from 5 to 3.
INSTANTIATE_TEST_SUITE_P(
    Rules, RoundtripTest,
    testing::Values(
        Roundtrip{"EmptyInputIsAllDefaults", kLocal + "TelemetryRequest", "", ""},
        Roundtrip{"LastScalarWins", kLocal + "TelemetryRequest", "12 01 61 12 01 62", "12 01 62"},
        Roundtrip{"RepeatedStringsAppend", kLocal + "ActionResponse", "62 01 61 62 00 62 01 61",
                  "62 01 61 62 00 62 01 61"},
        Roundtrip{"RepeatedMessagesAppend", kLocal + "StateJsonData",
                  "1a 03 0a 01 61 1a 03 0a 01 62", "1a 03 0a 01 61 1a 03 0a 01 62"},
        Roundtrip{"SameOneofMemberMerges", kLocal + "ActionResponse", "22 02 08 0a 22 00",
                  "22 02 08 0a"},
        Roundtrip{"SameOneofMemberLastProgressWins", kLocal + "ActionResponse",
                  "22 02 08 0a 22 02 08 14", "22 02 08 14"},
        Roundtrip{"OtherOneofMemberReplaces", kLocal + "ActionResponse", "22 02 08 0a 1a 00",
                  "1a 00"},
        Roundtrip{"ReplacedMemberStartsFresh", kLocal + "ActionResponse", "22 02 08 0a 1a 00 22 00",
                  "22 00"},
        Roundtrip{"SingularMessageMerges", kLocal + "StateJsonData", "0a 02 08 05 0a 02 10 07",
                  "0a 04 08 05 10 07"},
        Roundtrip{"QosZeroStaysPresent", kLocal + "TelemetryRequest", "18 00", "18 00"},
        Roundtrip{"QosOutsideTheEnumIsKept", kLocal + "TelemetryRequest", "18 07", "18 07"},
        Roundtrip{"NegativeQosIsKept", kLocal + "TelemetryRequest",
                  "18 ff ff ff ff ff ff ff ff ff 01", "18 ff ff ff ff ff ff ff ff ff 01"},
        Roundtrip{"Uint32KeepsLow32Bits", kLocal + "ProvisionRequest", "10 85 80 80 80 10",
                  "10 05"},
        Roundtrip{"BoolIsAnyNonZero", kLocal + "ProvisionRequest", "40 05", "40 01"},
        Roundtrip{"UnknownFieldsOfEveryWireTypeAreDropped", kLocal + "TelemetryRequest",
                  "98 06 01 99 06 01 02 03 04 05 06 07 08 9a 06 01 00 9b 06 98 06 01 9c 06 "
                  "9d 06 01 02 03 04 12 01 61",
                  "12 01 61"},
        Roundtrip{"UnknownFieldsInsideNestedMessagesAreDropped", kLocal + "StateJsonData",
                  "1a 05 0a 01 61 78 01", "1a 03 0a 01 61"},
        Roundtrip{"PaddedKeysAndLengthsAreValid", kLocal + "StateJsonData",
                  "9a 80 80 80 80 00 88 80 80 80 80 00 8a 80 80 80 80 00 01 61 "
                  "9a 06 81 80 80 80 80 00 00 20 81 80 80 80 80 80 80 80 80 00",
                  "1a 03 0a 01 61 20 01"},
        Roundtrip{"FieldlessMessageSkipsEverything", kLocal + "ProvisionResponse", "08 01 12 01 61",
                  ""},
        Roundtrip{"CloudOneofMemberMerges", "com.corvanta.actions.v1.ActionRequest",
                  "1a 02 08 01 1a 02 10 02", "1a 04 08 01 10 02"}),
    [](const auto& info) { return info.param.name; });

// Repeated occurrences of a singular message merge, and its map merges by key. Key a is sent in
// both records and must end up with the later value, while b is only added.
TEST(Decode, StructEntriesOfRepeatedOccurrencesAreAddedOrReplacedByKey) {
  // states {a: 1.0} then states {a: "x", b: true}
  const std::string first = delimited(
      2, delimited(1, delimited(1, "a") + delimited(2, unhex("11 00 00 00 00 00 00 f0 3f"))));
  // The Value for a is now a string (field 3) where the first record had a double (field 2). For
  // b, 20 01 is field 4, a bool set to true.
  const std::string second =
      delimited(2, delimited(1, delimited(1, "a") + delimited(2, delimited(3, "x"))) +
                       delimited(1, delimited(1, "b") + delimited(2, unhex("20 01"))));
  auto r = decode<v1::StateJsonData>(first + second);
  ASSERT_TRUE(r) << r.error().display();
  const auto& fields = r->states().fields();
  // Two entries and not three: the second a took the place of the first.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at("a").string_value(), "x");
  EXPECT_TRUE(fields.at("b").bool_value());
}

// Covers three cases that a plain integer field could not tell apart or might damage: no qos at
// all, a qos sent as 0, and a value that the enum does not declare.
TEST(Decode, QosPresenceIsKeptApartFromItsValue) {
  auto absent = decode<v1::TelemetryRequest>("");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_qos());
  auto zero = decode<v1::TelemetryRequest>(unhex("18 00"));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->has_qos());
  EXPECT_EQ(zero->qos(), 0);
  auto negative = decode<v1::TelemetryRequest>(unhex("18 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(negative);
  // The ten bytes hold 64 one bits. Cut to the enum's 32 bits they read as -1, and the value is
  // kept even though no enumerator has it.
  EXPECT_EQ(static_cast<int>(negative->qos()), -1);
}

// ---------------------------------------------------------------------------
// Schemas outside the local API: packed repeated scalars and groups.

class OtherSchemas : public testing::Test {
 protected:
  // Describes the schema as text and builds it at run time, because groups exist in proto2 and no
  // generated class is needed. The repeated scalars carry no packed option, yet the tests send
  // them in both forms.
  void SetUp() override {
    pb::FileDescriptorProto file;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(
        R"pb(
          name: "samples.proto"
          package: "t"
          syntax: "proto2"
          message_type {
            name: "Samples"
            field { name: "values" number: 1 label: LABEL_REPEATED type: TYPE_UINT32 }
            field { name: "fixed" number: 2 label: LABEL_REPEATED type: TYPE_FIXED32 }
            field {
              name: "item"
              number: 3
              label: LABEL_OPTIONAL
              type: TYPE_GROUP
              type_name: ".t.Samples.Item"
            }
            nested_type {
              name: "Item"
              field { name: "n" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT32 }
            }
          }
        )pb",
        &file));
    // BuildFile returns null for a schema it rejects; stopping here keeps the lookup below from
    // failing for a less obvious reason.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    samples_ = pool_.FindMessageTypeByName("t.Samples");
  }

  // Walks the bytes against the descriptor alone, with no message to fill, and turns the result
  // into one string so that success and failure can be compared in the same way.
  std::string check(std::string_view input) {
    auto r = check_wire(samples_, unhex(input));
    return r ? "ok" : r.error().display();
  }

  // Owns the descriptors, including the one samples_ points to, so it has to live as long as that
  // pointer is used. Each test gets its own pool.
  pb::DescriptorPool pool_;
  const pb::Descriptor* samples_ = nullptr;
};

// A packed field is one length-delimited block: "0a 03 01 96 01" holds 1 and 150. A block must end
// exactly at an element's end. "0a 01 96 01" cuts a two-byte varint after one byte, and three
// bytes cannot hold a fixed32; the missing byte is present in the input, so the error is
// "exceeded". With "0a 05 01" the input itself ends too early, which gives "underflow".
TEST_F(OtherSchemas, RepeatedScalarsArePackedOrNot) {
  EXPECT_EQ(check("08 01 08 02"), "ok");
  EXPECT_EQ(check("0a 03 01 96 01"), "ok");
  EXPECT_EQ(check("12 08 01 00 00 00 02 00 00 00 15 03 00 00 00"), "ok");
  EXPECT_EQ(check("0a 05 01"), kPrefix + "Samples.values: buffer underflow");
  EXPECT_EQ(check("0a 01 96 01"), kPrefix + "Samples.values: delimited length exceeded");
  EXPECT_EQ(check("12 03 01 00 00 00"), kPrefix + "Samples.fixed: delimited length exceeded");
  EXPECT_EQ(check("11 00 00 00 00 00 00 00 00"),
            kPrefix + "Samples.fixed: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)");

  // A message made by this factory must not outlive it. Declared first, the factory is destroyed
  // after the message.
  pb::DynamicMessageFactory factory(&pool_);
  std::unique_ptr<pb::Message> message(factory.GetPrototype(samples_)->New());
  // One unpacked value followed by a packed block of two. Both forms append to the same field in
  // arrival order, giving 1, 2, 3.
  ASSERT_TRUE(decode_into(*message, unhex("08 01 0a 02 02 03")));
  const auto* values = samples_->FindFieldByName("values");
  ASSERT_EQ(message->GetReflection()->FieldSize(*message, values), 3);
  EXPECT_EQ(message->GetReflection()->GetRepeatedUInt32(*message, values, 2), 3u);
}

// 1b opens group field 3, 20 05 sets its field 4 to 5, and 1c closes field 3. The second input
// ends with 24, the end key of field 4, which does not match the open group. An error inside the
// group gets a trail like that of a nested message.
TEST_F(OtherSchemas, GroupFieldsAreWalkedUpToTheirEnd) {
  EXPECT_EQ(check("1b 20 05 1c"), "ok");
  EXPECT_EQ(check("1b 20 05 24"), kPrefix + "Samples.item: unexpected end group tag");
  EXPECT_EQ(check("1b 22 00 1c"),
            kPrefix + "Item.n: Samples.item: invalid wire type: LengthDelimited (expected Varint)");
}

// ---------------------------------------------------------------------------
// Encoding.

struct Encoding {
  std::string name;
  // A function instead of a finished message keeps the row copyable, which a unique_ptr member
  // would prevent, and gives every call a fresh message.
  std::function<std::unique_ptr<pb::Message>()> make;
  // Hex text of the exact encoding, with fields in ascending order of their numbers.
  std::string bytes;
};

class EncodingTest : public testing::TestWithParam<Encoding> {};

// Also ties the two encoder entry points together: the length computed in advance has to equal the
// number of bytes that are really written.
TEST_P(EncodingTest, GivesTheExactBytes) {
  const auto message = GetParam().make();
  std::string out;
  encode_append(*message, out);
  EXPECT_EQ(hex(out), hex(unhex(GetParam().bytes)));
  EXPECT_EQ(encoded_len(*message), out.size());
}

// Turns a function that fills a concrete message type into one that returns the base class, so
// rows of different types fit one table. M has to be named at the call, since it cannot be deduced
// from a lambda.
template <class M>
std::function<std::unique_ptr<pb::Message>()> build(std::function<void(M&)> fill) {
  // Captures fill by value, because the returned function runs long after the argument of build is
  // gone.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<pb::Message>(std::move(m));
  };
}

// Rows pin which defaults reach the wire. A field with presence is written even when it is zero or
// empty, as in "18 00" and "12 00", while a message with nothing set encodes to no bytes. A
// negative enum value takes ten bytes, since it is sign-extended to 64 bits before it is written
// as a varint.
INSTANTIATE_TEST_SUITE_P(
    Records, EncodingTest,
    testing::Values(
        Encoding{"EmptyConfigData", build<v1::ConfigData>([](auto&) {}), ""},
        Encoding{"ConfigData", build<v1::ConfigData>([](auto& m) { m.set_payload("\x01\x02"); }),
                 "0a 02 01 02"},
        Encoding{"QosPresentZero",
                 build<v1::TelemetryRequest>([](auto& m) { m.set_qos(v1::QOS_AT_MOST_ONCE); }),
                 "18 00"},
        Encoding{"QosNegative",
                 build<v1::TelemetryRequest>([](auto& m) { m.set_qos(static_cast<v1::Qos>(-1)); }),
                 "18 ff ff ff ff ff ff ff ff ff 01"},
        Encoding{"ActionResponseSuccess", build<v1::ActionResponse>([](auto& m) {
                   m.set_id(5);
                   // Calling the mutable accessor is enough to select the oneof member. The
                   // message is empty, but its key and zero length are still written as "12 00".
                   m.mutable_success();
                 }),
                 "08 05 12 00"},
        Encoding{"ActionResponseInFieldOrder", build<v1::ActionResponse>([](auto& m) {
                   // The setters run from the highest field number to the lowest, so bytes that
                   // come out ascending show that the order of the calls has no influence.
                   m.set_qos(v1::QOS_AT_LEAST_ONCE);
                   m.set_payload("p");
                   m.set_message("m");
                   // An empty element of a repeated field is not a default that can be left out:
                   // it keeps its place as "62 00" ahead of "62 01 61".
                   m.add_serial_numbers("");
                   m.add_serial_numbers("a");
                   m.mutable_deferred();
                   m.set_id(1);
                 }),
                 "08 01 2a 00 62 00 62 01 61 6a 01 6d 72 01 70 78 01"},
        Encoding{"EmptyStructPresent",
                 build<v1::StateJsonData>([](auto& m) { m.mutable_states(); }), "12 00"},
        Encoding{"ProvisionResponse", build<v1::ProvisionResponse>([](auto&) {}), ""},
        Encoding{"CloudSuccess",
                 build<cloud::CloudActionResponse>([](auto& m) { m.mutable_success(); }), "0a 00"},
        Encoding{"CloudOngoingZero",
                 build<cloud::CloudActionResponse>([](auto& m) { m.mutable_ongoing(); }), "1a 00"},
        Encoding{"CloudOngoingInFull", build<cloud::CloudActionResponse>([](auto& m) {
                   m.set_payload("p");
                   m.set_message("m");
                   m.add_serial_numbers("s");
                   // 50 is 32 in hex, so the nested message is "08 32" and the whole field "1a 02
                   // 08 32". It is set last but written first, as field 3 has the lowest number
                   // here.
                   m.mutable_ongoing()->set_progress(50);
                 }),
                 "1a 02 08 32 6a 01 73 72 01 6d 7a 01 70"}),
    [](const auto& info) { return info.param.name; });

// The record needs four bytes: key, length and two of payload. A buffer of three must be refused
// before the first write, and one of exactly four must be accepted, so the bound is tested on both
// sides.
TEST(Encode, FixedBufferRefusesWhatDoesNotFitAndWritesNothing) {
  v1::ConfigData m;
  m.set_payload("\x01\x02");
  // Filled with a value that does not occur in the record, so even a single byte written before
  // the refusal would show in the comparison below.
  std::vector<std::uint8_t> small(3, 0xAA);
  auto r = encode_to(m, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().required, 4u);
  EXPECT_EQ(r.error().remaining, 3u);
  EXPECT_EQ(small, std::vector<std::uint8_t>(3, 0xAA));

  std::vector<std::uint8_t> exact(4);
  auto ok = encode_to(m, exact);
  ASSERT_TRUE(ok);
  // On success the result is the number of bytes written, which matters to callers whose buffer is
  // larger than the record.
  EXPECT_EQ(*ok, 4u);
  EXPECT_EQ(exact, (std::vector<std::uint8_t>{0x0a, 0x02, 0x01, 0x02}));
}

// ---------------------------------------------------------------------------
// The embedded descriptor set.

class DescriptorSet : public testing::Test {
 protected:
  // Parses the embedded bytes and rebuilds every file in a separate pool. Comments can be looked
  // up there because the set carries source information, which the descriptors in generated code
  // lack.
  void SetUp() override {
    ASSERT_TRUE(
        set_.ParseFromArray(kLocalApiDescriptorSet, static_cast<int>(kLocalApiDescriptorSetSize)));
    // The pool has no other source to fall back on, so a file builds only if its imports are
    // already in it. This loop therefore depends on the order of the files in the set, and that
    // includes the google/protobuf ones.
    for (const auto& file : set_.file()) ASSERT_NE(pool_.BuildFile(file), nullptr) << file.name();
  }

  // Returns a pointer into set_, which stays valid as long as the set is not changed, or nullptr
  // for a name that the set does not hold.
  const pb::FileDescriptorProto* file(const std::string& name) const {
    for (const auto& f : set_.file()) {
      if (f.name() == name) return &f;
    }
    return nullptr;
  }

  // The raw descriptors, used where the stored form itself matters: file order, dependencies, JSON
  // names and source information.
  pb::FileDescriptorSet set_;
  // The same files linked into descriptors, used for lookups by full name.
  pb::DescriptorPool pool_;
};

// ElementsAre checks order as well as content, so a new schema file has to be added here at the
// right position, behind everything it imports.
TEST_F(DescriptorSet, HoldsEveryFileAfterItsImports) {
  std::vector<std::string> names;
  for (const auto& f : set_.file()) names.push_back(f.name());
  EXPECT_THAT(
      names, testing::ElementsAre("google/protobuf/empty.proto", "qos.proto", "actions.proto",
                                  "configuration.proto", "provisioning.proto",
                                  "google/protobuf/struct.proto", "google/protobuf/timestamp.proto",
                                  "states.proto", "telemetry.proto", "update.proto", "all.proto"));
  const auto* all = file("all.proto");
  ASSERT_NE(all, nullptr);
  EXPECT_FALSE(all->has_package());
  EXPECT_THAT(all->dependency(),
              testing::ElementsAre("actions.proto", "configuration.proto", "provisioning.proto",
                                   "states.proto", "telemetry.proto", "update.proto"));
  EXPECT_THAT(file("states.proto")->dependency(),
              testing::ElementsAre("google/protobuf/empty.proto", "google/protobuf/struct.proto",
                                   "google/protobuf/timestamp.proto", "qos.proto"));
  EXPECT_EQ(file("google/protobuf/struct.proto")->options().java_package(), "com.google.protobuf");
  // The cloud schema is compiled into the binary but must stay out of the set that describes the
  // local API.
  EXPECT_EQ(file("cloud_actions.proto"), nullptr);
}

// Guards against the embedded bytes and the generated C++ drifting apart, for example when only
// one of them is rebuilt after a schema change.
TEST_F(DescriptorSet, MatchesTheCompiledSchema) {
  for (const auto& f : set_.file()) {
    if (f.name() == "all.proto") continue;  // gathers the others, no C++ of its own
    const auto* compiled = pb::DescriptorPool::generated_pool()->FindFileByName(f.name());
    ASSERT_NE(compiled, nullptr) << f.name();
    pb::FileDescriptorProto expected;
    compiled->CopyTo(&expected);
    // CopyTo leaves JSON names out, while the embedded files carry them, so without this call each
    // file with fields would differ.
    compiled->CopyJsonNameTo(&expected);
    pb::FileDescriptorProto embedded = f;
    // The compiled side has no source information to compare with. It is removed from a copy,
    // since the set is only read here.
    embedded.clear_source_code_info();
    // Compared as text so that a failure shows the differing lines of the schema.
    EXPECT_EQ(embedded.DebugString(), expected.DebugString()) << f.name();
  }
}

template <class D>
std::string leading_comment(const D* d) {
  pb::SourceLocation location;
  if (d == nullptr || !d->GetSourceLocation(&location)) return "<none>";
  return location.leading_comments;
}

// Samples one or more elements of each kind: enum, enum value, oneof, message, service, method and
// field. The texts keep the space that follows the comment marker and the final newline, so both
// belong in the expected strings.
TEST_F(DescriptorSet, CarriesTheCommentsOfEveryFile) {
  const std::string p = kLocal;
  EXPECT_EQ(leading_comment(pool_.FindEnumTypeByName(p + "Qos")),
            " Quality of Service (QoS) levels\n");
  // Enum values live in the scope that surrounds their enum, so the name is the package plus the
  // value, without "Qos" in between.
  EXPECT_EQ(leading_comment(pool_.FindEnumValueByName(p + "QOS_AT_MOST_ONCE")),
            " This level guarantees that the message is delivered at most once.\n"
            " This is also known as \"fire and forget\" and it provides the same\n"
            " guarantee as the underlying TCP protocol.\n");
  EXPECT_EQ(leading_comment(pool_.FindOneofByName(p + "ActionResponse.status")),
            " Status of the action.\n");
  EXPECT_EQ(leading_comment(pool_.FindMessageTypeByName(p + "ActionResponse.DeferredStatus")),
            " Status message defining an action that has been received but can't be processed "
            "right now.\n");
  EXPECT_EQ(leading_comment(pool_.FindServiceByName(p + "Configuration")),
            " Corvanta Veda's configuration service.\n");
  EXPECT_EQ(leading_comment(pool_.FindMethodByName(p + "Provisioning.Provision")),
            " Provision this device against cloud-side.\n"
            "\n"
            " On successful provisioning, amongst other things, the edge daemon will be\n"
            " granted MQTT connectivity to the cloud-side broker thus enabling more\n"
            " features.\n");
  EXPECT_EQ(leading_comment(pool_.FindFieldByName(p + "RegisterShelfRequest.access_token")),
            " Access token used for authenticating with the shelf devices API.\n"
            " Must be a valid UUID v4 provisioningKey obtained through:\n"
            " GET /api/v3/projects/{project_id}/regions/{region_id}/provisioning-keys\n");
  EXPECT_EQ(leading_comment(pool_.FindFieldByName(p + "StateJsonData.SubDevice.serial_number")),
            " Sub-device serial number.\n This field is mandatory.\n");
  EXPECT_EQ(leading_comment(pool_.FindMessageTypeByName(p + "TelemetryRequest")),
            " Request for the `Telemetry.SendTelemetry` endpoint.\n");
  // The same scoping rule applies in a nested message: the value hangs directly under ErrorStatus,
  // with no enum name in the path.
  EXPECT_EQ(leading_comment(pool_.FindEnumValueByName(
                p + "FirmwareUpdateResponse.ErrorStatus.CODE_EXPIRED_RESOURCE")),
            " The provided firmware URL has expired and the cloud must regenerate a new one.\n");
}

// Checks details that a descriptor set can lose without becoming invalid: explicit JSON names, the
// one-member oneofs behind proto3 optional fields, and the order and streaming flags of methods.
TEST_F(DescriptorSet, CarriesJsonNamesSyntheticOneofsAndMethodOrder) {
  // Keyed by short message name and field name. Only top-level messages are visited, so fields of
  // nested types such as SubDevice do not appear.
  std::map<std::string, std::string> json;
  for (const auto& f : set_.file()) {
    for (const auto& m : f.message_type()) {
      for (const auto& field : m.field()) {
        EXPECT_TRUE(field.has_json_name()) << m.name() << "." << field.name();
        json[m.name() + "." + field.name()] = field.json_name();
      }
    }
  }
  // A field missing from the set would read as an empty string here and fail the comparison.
  EXPECT_EQ(json["TelemetryRequest.sub_topic"], "subTopic");
  EXPECT_EQ(json["ProvisionRequest.api_base_url"], "apiBaseUrl");
  EXPECT_EQ(json["ActionRequest.target_devices"], "targetDevices");
  EXPECT_EQ(json["TelemetryRequest.payload"], "payload");

  for (const char* message :
       {"TelemetryRequest", "ActionResponse", "StateJsonData", "FirmwareUpdateResponse"}) {
    const auto* qos = pool_.FindFieldByName(kLocal + message + ".qos");
    ASSERT_NE(qos, nullptr) << message;
    // An optional proto3 field is stored as the single member of a synthetic oneof named after it
    // with a leading underscore. containing_oneof reports that oneof, whereas
    // real_containing_oneof hides it, which is why one must be set and the other null.
    EXPECT_TRUE(qos->has_presence());
    ASSERT_NE(qos->containing_oneof(), nullptr) << message;
    EXPECT_EQ(qos->containing_oneof()->name(), "_qos");
    EXPECT_EQ(qos->real_containing_oneof(), nullptr);
    EXPECT_EQ(qos->enum_type()->full_name(), kLocal + "Qos");
  }

  const auto* telemetry = pool_.FindServiceByName(kLocal + "Telemetry");
  ASSERT_NE(telemetry, nullptr);
  // Asserted before the indexed access below, which requires both methods to exist. Methods are
  // numbered in declaration order, so swapping them in the schema fails the name checks.
  ASSERT_EQ(telemetry->method_count(), 2);
  EXPECT_EQ(telemetry->method(0)->name(), "Publish");
  EXPECT_TRUE(telemetry->method(0)->client_streaming());
  EXPECT_FALSE(telemetry->method(0)->server_streaming());
  EXPECT_EQ(telemetry->method(1)->name(), "PublishOne");
  EXPECT_FALSE(telemetry->method(1)->client_streaming());
  const auto* subscribe = pool_.FindMethodByName(kLocal + "FirmwareUpdate.Subscribe");
  ASSERT_NE(subscribe, nullptr);
  EXPECT_TRUE(subscribe->server_streaming());
  // The input type comes from an imported file, so this also shows that references between files
  // were resolved inside the rebuilt pool.
  EXPECT_EQ(subscribe->input_type()->full_name(), "google.protobuf.Empty");
}

// ---------------------------------------------------------------------------
// Enumeration conversions and protobuf's own log.

TEST(Enums, UndeclaredValuesAreRefusedWithTheirNumber) {
  // Decoding keeps undeclared enum numbers, so this conversion is where they get refused. The
  // error names the number, negative ones included.
  EXPECT_EQ(qos_from_raw(2).value(), v1::QOS_EXACTLY_ONCE);
  EXPECT_EQ(qos_from_raw(7).error(), "unknown enumeration value 7");
  EXPECT_EQ(qos_from_raw(-1).error(), "unknown enumeration value -1");
  EXPECT_EQ(code_from_raw(1).value(),
            v1::FirmwareUpdateResponse::ErrorStatus::CODE_EXPIRED_RESOURCE);
  EXPECT_EQ(code_from_raw(2).error(), "unknown enumeration value 2");
  // Short names drop the enum prefix and join the remaining words in camel case: QOS_AT_LEAST_ONCE
  // becomes AtLeastOnce.
  EXPECT_EQ(qos_short_name(1), "AtLeastOnce");
  EXPECT_EQ(code_short_name(0), "Unspecified");
  // An undeclared number gives no name and no error text, unlike the from_raw functions.
  EXPECT_EQ(qos_short_name(3), std::nullopt);
}

// Uses the generated parser on purpose, as the strict decoder reports bad UTF-8 through its
// result. The handler and the capture must both be in place before the parse, or the record would
// be missed.
TEST(LogHandler, ProtobufRecordsGoToOurLogger) {
  install_log_handler();
  test::LogCapture capture;
  v1::TelemetryRequest m;
  // The generated parser alone complains about invalid UTF-8 through its log.
  EXPECT_FALSE(m.ParseFromString(unhex("12 01 ff")));
  const auto records = capture.records();
  // Stops the test when nothing was captured, because front() on an empty list is undefined.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().target, "protobuf");
  EXPECT_EQ(records.front().level, base::log::Level::Error);
  EXPECT_THAT(records.front().message, testing::HasSubstr("invalid UTF-8"));
}

}  // namespace
}  // namespace corvanta::proto
