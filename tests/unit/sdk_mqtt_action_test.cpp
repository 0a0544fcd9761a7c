/*
 * Checks how MQTT action messages cross the wire: protobuf request bodies are decoded and
 * validated, the URLs inside them are parsed and normalised, and responses are encoded to exact
 * bytes. Payloads come from literal hex or from two small builders that nest fields by hand.
 * Decoded requests and refusals are compared by their debug text, which covers a whole object in
 * one string. Bytes that break the wire format and well-formed messages with unacceptable content
 * are tested apart, because they give different error kinds.
 */
#include <gtest/gtest.h>

#include "sdk_mqtt/models/action.h"
#include "sdk_mqtt/url.h"
#include "tests/unit/wire_support.h"

namespace corvanta::sdk_mqtt {
namespace {

using test::delimited;
using test::hex;
using test::unhex;
using test::varint;
using test::varint_field;

// The defaults form a request that passes validation, so a case names just the members it varies.
// Designated initialisers must follow declaration order, so reordering members here breaks the
// cases below.
struct Download {
  std::string path = "/tmp/f.bin";
  std::string url = "https://files.example.com/f.bin";
  std::uint64_t size = 10;
  std::string hash = "abc";
  bool overwrite = false;
  std::string metadata{};
};
// Nests two messages around the fields. The outer tag byte is 6 * 8 + 2 = 0x32, the byte that
// opens a file transfer in the hex payloads below.
std::string download(const Download& d) {
  std::string body = delimited(1, d.path) + delimited(2, d.url) + varint_field(3, d.size) +
                     delimited(4, d.hash) + varint_field(5, d.overwrite);
  // Leaving field 6 out is what makes the decoded metadata None; sending "m" gives Some("m").
  if (!d.metadata.empty()) body += delimited(6, d.metadata);
  return delimited(6, delimited(1, body));  // ActionRequest.file_transfer_action.download
}
// Inner field 2 instead of 1 selects the upload alternative, which carries neither size nor hash.
std::string upload(std::string_view path, std::string_view url) {
  return delimited(6, delimited(2, delimited(1, path) + delimited(2, url)));
}

constexpr std::string_view kNoAction = "Action is not supported: ";

TEST(ActionRequestDecode, Table) {
  struct Case {
    const char* name;
    std::string payload;
    std::string expected;  // debug form of the decoded request, or of the error
  };
  // A tag is field number * 8 + wire type: 08 96 01 is field 1 as a varint, 0x16 + 1 * 128 = 150.
  // The value 81 80 80 80 10 is 2^32 + 1, so its low 32 bits leave 1. Repeating one action
  // alternative merges its fields, while a different alternative discards the earlier one. Cases
  // with two faults pin the order of checks: URL syntax before path, path before size, size before
  // hash.
  const std::vector<Case> cases = {
      {"empty payload", "",
       R"(InvalidRequest("Action is not supported: ActionRequest { id: 0, target_devices: [], action: None }"))"},
      {"client action with defaults", unhex("1A 00"),
       "ActionRequest { id: 0, target_devices: [], action: ClientAction(ClientAction { version: "
       "0, type: 0, payload: [] }) }"},
      {"client action with everything",
       unhex("08 96 01 12 02 61 62 12 00 1A 08 08 01 10 02 1A 02 00 FF"),
       R"(ActionRequest { id: 150, target_devices: ["ab", ""], action: ClientAction(ClientAction { version: 1, type: 2, payload: [0, 255] }) })"},
      {"uint32 keeps its low 32 bits", unhex("1A 06 08 81 80 80 80 10"),
       "ActionRequest { id: 0, target_devices: [], action: ClientAction(ClientAction { version: "
       "1, type: 0, payload: [] }) }"},
      {"fields 4, 5 and 99 skipped", unhex("22 01 41 28 05 98 06 01 1A 00"),
       "ActionRequest { id: 0, target_devices: [], action: ClientAction(ClientAction { version: "
       "0, type: 0, payload: [] }) }"},
      {"only unknown action-like fields", unhex("08 05 22 00 28 01 98 06 01"),
       R"(InvalidRequest("Action is not supported: ActionRequest { id: 5, target_devices: [], action: None }"))"},
      {"the same alternative merges", unhex("1A 02 08 01 1A 02 10 02"),
       "ActionRequest { id: 0, target_devices: [], action: ClientAction(ClientAction { version: "
       "1, type: 2, payload: [] }) }"},
      {"file transfer replaces client action", unhex("1A 02 08 01") + upload("p", "https://h/u"),
       R"(ActionRequest { id: 0, target_devices: [], action: FileTransferAction(Upload(DeviceToCloudRequest { file_path: "p", url: Url("https://h/u") })) })"},
      {"client action replaces file transfer", upload("p", "https://h/u") + unhex("1A 00"),
       "ActionRequest { id: 0, target_devices: [], action: ClientAction(ClientAction { version: "
       "0, type: 0, payload: [] }) }"},
      {"download", download({}),
       R"(ActionRequest { id: 0, target_devices: [], action: FileTransferAction(Download(CloudToDeviceRequest { file_path: "/tmp/f.bin", url: Url("https://files.example.com/f.bin"), size: 10, hash: "abc", overwrite: false, metadata: None })) })"},
      {"download with metadata, upper-case scheme",
       download({.url = "HTTPS://H/x", .overwrite = true, .metadata = "m"}),
       R"(ActionRequest { id: 0, target_devices: [], action: FileTransferAction(Download(CloudToDeviceRequest { file_path: "/tmp/f.bin", url: Url("https://h/x"), size: 10, hash: "abc", overwrite: true, metadata: Some("m") })) })"},
      {"no transfer type", unhex("32 00"),
       R"(InvalidRequest("There is no transfer type in the FileTransferAction"))"},
      {"bad URL reported before the empty path", download({.path = "", .url = "files/f.bin"}),
       R"(InvalidRequest("relative URL without a base"))"},
      {"bad port", download({.url = "https://h:70000/"}),
       R"(InvalidRequest("invalid port number"))"},
      {"http scheme", download({.url = "http://files.example.com/f.bin"}),
       R"(InvalidRequest("URL must be with a HTTPS scheme"))"},
      {"empty path before size 0", download({.path = "", .size = 0}),
       R"(InvalidRequest("Path cannot be empty"))"},
      {"size 0", download({.size = 0, .hash = ""}), R"(InvalidRequest("File size cannot be 0"))"},
      {"empty hash", download({.hash = ""}), R"(InvalidRequest("Hash cannot be empty"))"},
      {"upload needs only path and URL", upload("/var/log/x", "https://h/up"),
       R"(ActionRequest { id: 0, target_devices: [], action: FileTransferAction(Upload(DeviceToCloudRequest { file_path: "/var/log/x", url: Url("https://h/up") })) })"},
      {"upload with empty path", upload("", "https://h/up"),
       R"(InvalidRequest("Path cannot be empty"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_action_request(c.payload);
    // Both outcomes become text, so a case that ends the wrong way shows as a readable mismatch
    // instead of reading an absent value.
    EXPECT_EQ(decoded ? debug(*decoded) : debug(decoded.error()), c.expected);
    if (!decoded) {
      // The display text stays generic whichever check refused the request; the specific reason
      // shows in the debug form.
      EXPECT_EQ(decoded.error().display(), "Request received from cloud is invalid");
    }
  }
}

TEST(ActionRequestDecode, MalformedWireIsProtoDecode) {
  struct Case {
    const char* name;
    std::string payload;
  };
  // These fail on the encoding itself. 0A is field 1 with wire type 2, though id is a varint; 12
  // 05 61 promises five bytes and supplies one; 0F carries wire type 7, which protobuf does not
  // define. In the last payload the mismatch sits two messages deep: 32 opens the file transfer,
  // 0A the download, and 1A sends size, field 3, as length-delimited.
  const std::vector<Case> cases = {
      {"id length-delimited", unhex("0A 00")},
      {"target device as varint", unhex("10 01")},
      {"client action as varint", unhex("18 01")},
      {"truncated length", unhex("12 05 61")},
      {"target device not UTF-8", unhex("12 01 FF")},
      {"field number 0", unhex("00 01")},
      {"wire type 7", unhex("0F")},
      {"size sent length-delimited inside a download", unhex("32 04 0A 02 1A 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_action_request(c.payload);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().is<mqtt_sdk_error::ProtoDecode>());
    EXPECT_TRUE(decoded.error().display().starts_with("Could not decode MQTT proto data: "))
        << decoded.error().display();
  }
  // The decoder's own text follows the prefix.
  EXPECT_EQ(
      decode_action_request(unhex("0A 00")).error().display(),
      "Could not decode MQTT proto data: failed to decode Protobuf message: ActionRequest.id: "
      "invalid wire type: LengthDelimited (expected Varint)");
}

TEST(Url, ParsesAbsoluteUrls) {
  struct Case {
    std::string input;
    std::string normalised;  // or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://example.com/f.bin", "https://example.com/f.bin", true},
      {"HTTPS://Example.COM:8443/A?x=1#Frag", "https://example.com:8443/A?x=1#Frag", true},
      {"https://user:pw@host", "https://user:pw@host/", true},
      {"https://[::1]:443/p", "https://[::1]:443/p", true},
      {"https://host:/p", "https://host/p", true},
      {"mailto:a@b.c", "mailto:a@b.c", true},
      {"/relative/path", "relative URL without a base", false},
      {"example.com/file", "relative URL without a base", false},
      {"", "relative URL without a base", false},
      {"1http://x", "relative URL without a base", false},
      {"https://", "empty host", false},
      {"https:///path", "empty host", false},
      {"https://user@:80/", "empty host", false},
      {"https:host/path", "empty host", false},
      {"https://host:99999/", "invalid port number", false},
      {"https://host:8a/", "invalid port number", false},
      {"https://ho^st/", "invalid domain character", false},
      {"https://[::1/", "invalid IPv6 address", false},
      {"https://host/a b", "invalid character in URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_absolute_url(c.input);
    // Must stop the test on a mismatch: the next line relies on c.ok to choose between the URL and
    // the error.
    ASSERT_EQ(url.has_value(), c.ok);
    EXPECT_EQ(c.ok ? url->str() : url.error().display(), c.normalised);
  }
  EXPECT_EQ(debug(*parse_absolute_url("https://h/x")), R"(Url("https://h/x"))");
}

TEST(ActionResponse, EncodesExactBytes) {
  using R = CloudActionResponse;
  struct Case {
    const char* name;
    R response;
    std::string bytes;
  };
  // A status is written even when its body is empty, so Ongoing 0 still yields 1A 00. 300 becomes
  // AC 02, since 0x2C + 2 * 128 = 300. Tag 6A is field 13 (13 * 8 + 2 = 106) and repeats for each
  // serial number, empty ones included. The payload string is given its length because it starts
  // with a zero byte, which would otherwise end it.
  const std::vector<Case> cases = {
      {"success", {.status = R::Success{}}, "0A 00"},
      {"failure", {.status = R::Failure{}}, "12 00"},
      {"deferred", {.status = R::Deferred{}}, "22 00"},
      {"ongoing 50", {.status = R::Ongoing{50}}, "1A 02 08 32"},
      {"ongoing 0", {.status = R::Ongoing{0}}, "1A 00"},
      {"ongoing 300", {.status = R::Ongoing{300}}, "1A 03 08 AC 02"},
      {"ongoing max", {.status = R::Ongoing{4294967295u}}, "1A 06 08 FF FF FF FF 0F"},
      {"deferred, one empty serial",
       {.status = R::Deferred{}, .serial_numbers = {""}},
       "22 00 6A 00"},
      {"everything, id not in the body",
       {.id = 99,
        .status = R::Success{},
        .serial_numbers = {"a", "bc"},
        .message = "ok",
        .payload = std::string("\x00\xff", 2)},
       "0A 00 6A 01 61 6A 02 62 63 72 02 6F 6B 7A 02 00 FF"},
      {"long message length as varint",
       {.status = R::Failure{}, .message = std::string(200, 'm')},
       "12 00 72 C8 01 " + hex(std::string(200, 'm'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round trip through unhex gives the expected bytes the same spelling as the actual ones,
    // so spacing in the table does not matter.
    EXPECT_EQ(hex(encode_action_response(c.response)), hex(unhex(c.bytes)));
  }
}

}  // namespace
}  // namespace corvanta::sdk_mqtt
