// Port-forwarding frames: the header checks in their order with their texts,
// the usid forms, the payload decoding through the strict decoder, and the
// exact bytes of the encoder.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pfwd/errors.h"
#include "pfwd/frame.h"
#include "tests/unit/wire_support.h"

namespace corvanta::pfwd {
namespace {

using test::hex;
using test::unhex;

// The canonical spelling, hyphenated and in lower case. The accepted-forms test and the encoder
// test compare with it exactly, so it must stay in this form.
constexpr const char* kUsid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The defaults make a valid version and usid, so a row spoils one property at a time. Passing an
// empty usid still sends the property: it is invalid then, not missing, which gives another text.
FrameHeaders headers(std::string op, std::string v = "1", std::string usid = kUsid) {
  return {{"usid", std::move(usid)}, {"v", std::move(v)}, {"op", std::move(op)}};
}

// One refusal: what comes in and the whole display text that must come out. The name becomes the
// test's suffix, so it has to be unique in the suite and made of letters, digits or underscores.
struct Refused {
  std::string name;
  FrameHeaders headers;
  std::string payload;
  std::string text;
};

class RefusedFrame : public testing::TestWithParam<Refused> {};

// The kind must be Header even where the payload is at fault, as a payload that does not fit its
// op counts as an operation mismatch.
TEST_P(RefusedFrame, GivesTheFirstFailingCheckWithItsText) {
  const auto& c = GetParam();
  auto r = decode_pfwd_message(c.headers, c.payload);
  // Stops here on success, because reading the error of an expected that holds a value is
  // undefined.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<port_forwarding_error::Header>()) << debug(r.error());
  EXPECT_EQ(r.error().display(), c.text);
}

// These texts are compared to the character: the blank before the colon belongs to them, and the
// version text has no full stop while the operation text ends with one.
const std::string kBadVersion = "Version found but is invalid : `Invalid version`";
const std::string kBadOp = "Operation code is invalid : `Cannot decode operation from headers`.";
// Wraps the reason a payload was refused; the reason itself differs by op, either a short phrase
// or the strict decoder's full path to the field.
std::string mismatch(const std::string& inner) {
  return "Operation found but does not match the operation code : `" + inner + "`.";
}

// In the payloads a tag byte is the field number times 8 plus the wire type: 08 is field 1 as a
// varint, 0a is field 1 with a length. So 0a 05 78 promises five bytes and brings one, an
// underflow. An empty status payload reads as status 0, which is why it gives the same text as 08
// 00.
INSTANTIATE_TEST_SUITE_P(
    Headers, RefusedFrame,
    testing::Values(
        Refused{"NoProperties", {}, "", "Version not found in headers."},
        // The version is checked before anything else, even with usid and op missing.
        Refused{"VersionZeroOne", {{"v", "01"}}, "", kBadVersion},
        Refused{"VersionOnePointZero", headers("hsk", "1.0"), "", kBadVersion},
        Refused{"VersionTrailingBlank", headers("hsk", "1 "), "", kBadVersion},
        Refused{"NoUsid", {{"v", "1"}, {"op", "hsk"}}, "", "Usid not found in headers."},
        Refused{"NoOp", {{"v", "1"}, {"usid", kUsid}}, "", "Operation not found in headers."},
        Refused{"OpInCapitals", headers("HSK"), "", kBadOp},
        Refused{"OpWithBlank", headers("tx "), "", kBadOp},
        Refused{"StatusZero", headers("status"), unhex("08 00"), mismatch("Invalid status found")},
        Refused{"StatusEmpty", headers("status"), "", mismatch("Invalid status found")},
        Refused{"StatusSeven", headers("status"), unhex("08 07"), mismatch("Invalid status found")},
        Refused{"OpenEmpty", headers("open"), "", mismatch("Cannot decode operation from headers")},
        // Field 1 of TransferData is bytes: a varint there is refused, never
        // read as an empty message.
        Refused{"TxWrongWireType", headers("tx"), unhex("08 05"),
                mismatch("Failed to decode port forwarding msg failed to decode Protobuf "
                         "message: TransferData.payload: invalid wire type: Varint (expected "
                         "LengthDelimited)")},
        Refused{"ErrorTruncated", headers("error"), unhex("0a 05 78"),
                mismatch("Failed to decode port forwarding msg failed to decode Protobuf "
                         "message: Error.message: buffer underflow")}),
    [](const auto& info) { return info.param.name; });

// Version and op are valid here, so the usid is what fails. Only the fixed start of the text is
// compared; the rest is the parser's wording.
TEST(RefusedFrame, UsidInvalidCarriesTheParsersDescription) {
  // In turn: empty, one digit short, 32 characters with two that are not hex digits, and
  // underscores for hyphens. The list's type is deduced from its elements, so each must be a
  // std::string; a bare literal among them would not compile.
  for (std::string bad :
       {std::string(), std::string("67e55044-10b1-426f-9247-bb680e5fe0c"),
        "zz" + std::string(30, '0'), std::string("67e55044_10b1_426f_9247_bb680e5fe0c8")}) {
    auto r = decode_pfwd_message(headers("hsk", "1", bad), "");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(
        r.error().display().starts_with("Usid found but is invalid (cannot be deserialized) : `"))
        << r.error().display();
  }
}

class UsidForm : public testing::TestWithParam<std::string> {};

// Checks both ways out of the parsed usid, its display and the property the encoder writes, so an
// answer carries one spelling whatever form the cloud used.
TEST_P(UsidForm, IsAcceptedAndWrittenBackHyphenatedLowerCase) {
  auto r = decode_pfwd_message(headers("hsk", "1", GetParam()), "");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->usid.display(), kUsid);
  EXPECT_EQ(encode_pfwd_message(*r).user_properties.at("usid"), kUsid);
}

// Four spellings of the same 16 bytes: bare digits, capitals, braces and the URN prefix with mixed
// case. Without a name function the cases are numbered from 0, since these texts could not serve
// as test names.
INSTANTIATE_TEST_SUITE_P(Forms, UsidForm,
                         testing::Values("67e5504410b1426f9247bb680e5fe0c8",
                                         "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                         "urn:uuid:67e55044-10B1-426f-9247-bb680e5fe0c8"));

// The payload holds raw bytes, not hex text; rows that need unprintable bytes go through unhex or
// an explicit length.
struct Decoded {
  std::string name;
  std::string op;
  std::string payload;
  OperationData data;
};

class DecodedFrame : public testing::TestWithParam<Decoded> {};

TEST_P(DecodedFrame, GivesItsContent) {
  const auto& c = GetParam();
  auto h = headers(c.op);
  // A property the decoder does not know must not make it refuse the frame, so each row carries
  // one.
  h["extra"] = "ignored";
  auto r = decode_pfwd_message(h, c.payload);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The comparison covers which operation was decoded as well as its fields.
  EXPECT_EQ(r->data, c.data) << debug(r->data);
}

// Varints hold seven bits a byte, lowest first: f0 a2 04 is 112 + 34 * 128 + 4 * 16384 = 70000. In
// OpenTty, 12 0b opens field 2 with 11 bytes: the command, then 18 and 50 in hex for 24 rows and
// 80 columns. Error codes 0, 13 and -1 become Unknown instead of failing the frame. TxBytes gives
// its length because a NUL would end the literal early.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DecodedFrame,
    testing::Values(
        // Handshake and close payloads are not looked at.
        Decoded{"HandshakeGarbage", "hsk", "\xff\xff\xff", Handshake{}},
        Decoded{"CloseGarbage", "close", "\x07", CloseConnection{}},
        Decoded{"TxEmpty", "tx", "", TransferData{}},
        Decoded{"TxBytes", "tx", unhex("0a 03 00 01 ff"), TransferData{std::string("\0\1\xff", 3)}},
        Decoded{"StatusOne", "status", unhex("08 01"), SessionStatus::ConnectionEstablished},
        Decoded{"ErrorCodeKept", "error", unhex("0a 01 78 10 0c"),
                ErrorOperation{ErrorCode::SpawnTtyCommand, "x"}},
        Decoded{"ErrorCode13", "error", unhex("10 0d"), ErrorOperation{ErrorCode::Unknown, ""}},
        Decoded{"ErrorCodeZero", "error", unhex("10 00"), ErrorOperation{ErrorCode::Unknown, ""}},
        Decoded{"ErrorCodeMinusOne", "error", unhex("10 ff ff ff ff ff ff ff ff ff 01"),
                ErrorOperation{ErrorCode::Unknown, ""}},
        // No range applies to the port or the size here.
        Decoded{"OpenPortZero", "open", unhex("08 00"), ConnectionType(PortConnection{0})},
        Decoded{"OpenPort70000", "open", unhex("08 f0 a2 04"),
                ConnectionType(PortConnection{70000})},
        Decoded{"OpenTty", "open", unhex("12 0b 0a 05 2f 62 69 6e 73 10 18 18 50"),
                ConnectionType(Tty{"/bins", 24, 80})},
        // The last member of the oneof present wins.
        Decoded{"OpenLastMemberWins", "open", unhex("12 02 10 01 08 16"),
                ConnectionType(PortConnection{22})}),
    [](const auto& info) { return info.param.name; });

// The hex text must match what hex() writes: lower case, with one blank between bytes.
struct Encoded {
  std::string name;
  OperationData data;
  std::string op;
  std::string payload_hex;
};

class EncodedFrame : public testing::TestWithParam<Encoded> {};

// Encodes, compares the bytes, then decodes the result, so encoder and decoder cannot drift apart
// unnoticed.
TEST_P(EncodedFrame, HasTheExactPropertiesAndBytes) {
  const auto& c = GetParam();
  auto usid = parse_usid(kUsid);
  ASSERT_TRUE(usid.has_value());
  auto frame = encode_pfwd_message(PortForwardMessage{c.data, *usid});
  EXPECT_EQ(hex(frame.payload), c.payload_hex);
  // The whole map is compared, so an additional property fails the test just as a missing one
  // does.
  const std::map<std::string, std::string> want{{"usid", kUsid}, {"v", "1"}, {"op", c.op}};
  EXPECT_EQ(frame.user_properties, want);
  // What the device sends, it reads back the same.
  FrameHeaders back(frame.user_properties.begin(), frame.user_properties.end());
  // The encoder's map is copied into FrameHeaders first, the type the decoder takes.
  auto again = decode_pfwd_message(back, frame.payload);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->data, c.data);
}

// Port 0 is written out as 08 00 although zero is the default, since an empty open payload names
// no member of the oneof and would be refused when read back. Empty data has no such need and
// gives an empty payload. An error writes its message before its code.
INSTANTIATE_TEST_SUITE_P(
    Frames, EncodedFrame,
    testing::Values(Encoded{"Status", SessionStatus::ConnectionEstablished, "status", "08 01"},
                    Encoded{"Error", ErrorOperation{ErrorCode::InstanceNotFound, "x"}, "error",
                            "0a 01 78 10 01"},
                    Encoded{"OpenPortZero", ConnectionType(PortConnection{0}), "open", "08 00"},
                    Encoded{"Handshake", Handshake{}, "hsk", ""},
                    Encoded{"Close", CloseConnection{}, "close", ""},
                    Encoded{"EmptyData", TransferData{}, "tx", ""},
                    Encoded{"Data", TransferData{"ab"}, "tx", "0a 02 61 62"}),
    [](const auto& info) { return info.param.name; });

// The code is a plain number, so that renumbering the enum, which the cloud would see, fails the
// test.
struct Coded {
  InstanceError error;
  int code;
  std::string text;
};

TEST(InstanceErrorTable, TextsAndCodes) {
  using namespace instance_error;
  // System errors are given by their Linux number and appear as the system's text followed by that
  // number. A failed write carries 32 but its text leaves it out, and an undelivered chunk is not
  // shown either.
  const std::vector<Coded> rows = {
      {NotFound{}, 1, "Instance of port forwarding not found."},
      {SendData{{"abc"}}, 2, "Cannot send data into instance : `channel closed`"},
      {SpawnTty{{24}}, 3, "Cannot spawn a new TTY : `Too many open files (os error 24)`"},
      {SpawnTcp{{111}}, 4,
       "Cannot spawn a new TCP connection : `Connection refused (os error 111)`"},
      {InvalidRowsCols{}, 6,
       "Cannot convert rows and/or cols to u16. Value should be between 1 and 65535."},
      {InvalidPort{}, 7, "Given port is invalid. Should be between 1 and 65535."},
      {WriteData{{32}}, 8, "Cannot write data to socket/tty, server returned 0 byte."},
      {UnexpectedOperation{}, 10,
       "Unexpected operation received from the cloud. It could be an error or a status message "
       "which is not expected in the current context."},
      {ResizeTty{{25}}, 11, "Cannot resize TTY : `Inappropriate ioctl for device (os error 25)`"},
      {SpawnTtyCommand{{2}}, 12,
       "Cannot spawn a new TTY command : `No such file or directory (os error 2)`"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<int>(pfwd_error_code(r.error)), r.code) << debug(r.error);
    // The text is taken through the outer error, which shows that wrapping an instance error adds
    // no prefix to what the cloud reads.
    EXPECT_EQ(PortForwardingError(port_forwarding_error::Instance{r.error}).display(), r.text);
  }
}

TEST(ChannelErrorTexts, WrapTheCarriedText) {
  // The count stands both in the text and as a number of its own; the display takes the text as it
  // is and does not add the number.
  const ChannelError lag = channel_error::Receive{"channel lagged by 10", 10};
  const ChannelError refused = channel_error::PublisherSend{"e"};
  EXPECT_EQ(lag.display(), "Failed to receive message from channel : `channel lagged by 10`.");
  EXPECT_EQ(refused.display(), "Cannot send a message into publisher channel : `e`");
}

// The debug form names each layer and shows what a case carries, even where
// the display text leaves it out (the system error of a failed write, the
// size of an undelivered chunk).
TEST(PortForwardingErrorDebug, NamesEachLayerAndWhatItCarries) {
  using port_forwarding_error::Channel;
  using port_forwarding_error::Header;
  using port_forwarding_error::Instance;
  // A case that carries nothing is written without brackets, and carried text is quoted, hence the
  // raw strings. The chunk "abc" appears as its size, 3 bytes, not its content, and the separate
  // lag count is not printed beside its text.
  const std::vector<std::pair<PortForwardingError, std::string>> rows = {
      {Header{header_error::VersionNotFound{}}, "Header(VersionNotFound)"},
      {Header{header_error::OperationMismatch{"Invalid status found"}},
       R"(Header(OperationMismatch("Invalid status found")))"},
      {Channel{channel_error::Receive{"channel lagged by 3", 3}},
       R"(Channel(Receive("channel lagged by 3")))"},
      {Channel{channel_error::NotPortForwardMessage{}}, "Channel(NotPortForwardMessage)"},
      {Instance{instance_error::NotFound{}}, "Instance(NotFound)"},
      {Instance{instance_error::SendData{{"abc"}}}, "Instance(SendData(SendError { 3 bytes }))"},
      {Instance{instance_error::SpawnTcp{{111}}},
       R"(Instance(SpawnTcp(Os { code: 111, message: "Connection refused" })))"},
      {Instance{instance_error::WriteData{{32}}},
       R"(Instance(WriteData(Os { code: 32, message: "Broken pipe" })))"},
  };
  // The display text is added on a mismatch to tell which row failed.
  for (const auto& [error, text] : rows) EXPECT_EQ(debug(error), text) << error.display();
}

}  // namespace
}  // namespace corvanta::pfwd
