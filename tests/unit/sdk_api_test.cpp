/*
 * Checks the SDK's HTTP API client from the inside out: building URLs, reading the JSON envelope
 * and its records, parsing timestamps, validating serial numbers, then whole calls over TLS
 * against a local fake server. The pure parsing tests are tables whose loops compare a result or
 * its exact error text, so the wording of errors is part of what is pinned. The call tests share a
 * fixture: they script the fake server's answer first, run the call on an event loop, then take
 * the recorded request from the server to check what was sent. The last tests leave the server
 * silent to check cancellation, teardown and thread use.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/blocking_pool.h"
#include "sdk_api/client.h"
#include "sdk_api/serial_number.h"
#include "tests/unit/fake_api.h"
#include "tests/unit/peers.h"

namespace corvanta::sdk_api {
namespace {

using namespace std::chrono_literals;
using test::FakeApi;
using test::header;

class ApiCalls : public ::testing::Test {
 protected:
  // Runs once, before the fixture members of the first test are built, so the client already finds
  // the test CA when it makes its first TLS connection. The last argument replaces a value
  // inherited from the environment.
  static void SetUpTestSuite() { setenv("SSL_CERT_FILE", test::test_ca().c_str(), 1); }
  test::Runtime rt;
  // Declared after the runtime, so it is destroyed first.
  FakeApi api;
};

// The two dates differ as text but not as instants: 05:04:05 at +02:00 is 03:04:05 UTC. The
// negative asset type shows that this id is signed.
const std::string kShelfData =
    R"({"id":7,"created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T05:04:05+02:00",)"
    R"("project_id":1,"asset_type_id":-3,"registry_id":42,"serial_number":"dev-1",)"
    R"("secret":"PEM","algorithm":"RS256","mqtt_host":"mqtt.example","mqtt_port":8883})";

// The data is pasted in as raw JSON, not quoted or escaped, so callers must pass a complete JSON
// value such as an object.
std::string success(const std::string& data) {
  return R"({"status":"success","message":null,"data":)" + data + "}";
}

// The join does not normalise slashes, so a base ending in "/" gives "//api/v3". A bad base does
// not fail when the client is made; the error comes out of api_url, which is why each case goes
// through both calls.
TEST(ApiUrl, JoinsBaseAndPathAsText) {
  struct Case {
    std::string base;
    std::string expected;  // URL, or the error text
  };
  const std::vector<Case> cases{
      {"https://api.example", "https://api.example/api/v3/provision"},
      {"https://api.example/", "https://api.example//api/v3/provision"},
      {"https://api.example/base", "https://api.example/base/api/v3/provision"},
      {"", "Provided 'api_base_url' is invalid: relative URL without a base"},
      {"api.example", "Provided 'api_base_url' is invalid: relative URL without a base"},
      {"https://api.example:99999", "Provided 'api_base_url' is invalid: invalid port number"},
  };
  for (const auto& c : cases) {
    auto url = api_url(device_api_client_new(c.base, std::nullopt), "/provision");
    EXPECT_EQ(url ? *url : url.error().display(), c.expected) << c.base;
  }
}

// A value must not be able to add or climb path levels. A slash is encoded, so "../x" can keep its
// dots as "..%2Fx", but a bare ".." would itself be a parent segment and has its dots encoded too.
// Dots inside an ordinary value such as "v1.2" stay.
TEST(ApiUrl, PathValuesStayOneSegment) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"dev-1_a", "dev-1_a"}, {"../x", "..%2Fx"},       {"a+b", "a%2Bb"},
      {"..", "%2E%2E"},       {"a b?#", "a%20b%3F%23"}, {"v1.2", "v1.2"},
  };
  for (const auto& [value, segment] : cases) EXPECT_EQ(path_segment(value), segment) << value;
}

// The envelope's own status member decides, not the HTTP code: 201 with "success" is fine, while
// 200 with "error" fails. A missing status counts as a failure as well, even when a message is
// present.
TEST(ApiEnvelope, StatusDecidesTheOutcome) {
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string expected;  // "ok", or the error text
    // Failures reported by the envelope carry the HTTP status, but an error in interpreting the
    // data member carries none, although the answer had status 200.
    std::optional<std::uint16_t> error_status;
  };
  // Used when the status or the message is absent. Whatever message there is gets appended, so an
  // envelope without one leaves the text ending after the colon and space.
  const std::string field_missing = "Field missing in JSON response: ";
  // For configuration, null and absent differ: null is accepted, while leaving the member out is
  // an error. Unknown members such as "x" are ignored, and port 70000 is refused because 16 bits
  // end at 65535.
  const std::vector<Case> cases{
      {success(R"({"configuration":null,"mqtt":{"host":"h","port":1}})"), 200, "ok", {}},
      {R"({"status":"success","data":{"configuration":{},"mqtt":{"host":"h","port":1}},"x":1})",
       201,
       "ok",
       {}},
      {R"({"status":"error","message":"boom"})", 500, "boom", 500},
      {R"({"status":"error"})", 200, field_missing, 200},
      {R"({"message":"hello"})", 200, field_missing + "hello", 200},
      {R"({})", 404, field_missing, 404},
      {R"({"status":"success"})",
       200,
       "Error interpreting the `data` field in response: invalid type: null, expected struct "
       "ProvisionRes",
       {}},
      {success(R"({"mqtt":{"host":"h","port":1}})"),
       200,
       "Error interpreting the `data` field in response: missing field `configuration`",
       {}},
      {success(R"({"configuration":null,"mqtt":{"host":"h","port":70000}})"),
       200,
       "Error interpreting the `data` field in response: invalid value: integer `70000`, "
       "expected u16",
       {}},
  };
  for (const auto& c : cases) {
    auto envelope = parse_api_response(c.body);
    // Parsing the envelope must succeed in every case here, even for an empty object; the failures
    // under test arise in the next step, when the data is asked for.
    ASSERT_TRUE(envelope) << c.body << ": " << envelope.error().display();
    auto res = api_response_data<ProvisionRes>(ApiAnswer{*envelope, c.status}, read_provision_res);
    EXPECT_EQ(res ? "ok" : res.error().display(), c.expected) << c.body;
    if (!res) {
      EXPECT_EQ(http_status(res.error()), c.error_status) << c.body;
    }
  }
}

// These bodies fail already at the envelope. The parser is strict about repeated members, unknown
// status values and text after the closing brace, but blanks and newlines around the object are
// fine, as the last check shows.
TEST(ApiEnvelope, UnreadableBodies) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"status":"error","status":"error","message":"m"})", "duplicate field `status`"},
      {R"({"status":"failed"})", "unknown variant `failed`, expected `success` or `error`"},
      {R"({"status":"error","message":5})", "invalid type: integer `5`, expected a string"},
      {"<html>502 Bad Gateway</html>", "expected value"},
      {R"({"status":"error"} x)", "trailing characters"},
  };
  for (const auto& [body, fragment] : cases) {
    auto envelope = parse_api_response(body);
    ASSERT_FALSE(envelope) << body;
    // Looks for a fragment because the full text can hold more, such as a line and column
    // position.
    EXPECT_NE(envelope.error().display().find(fragment), std::string::npos)
        << body << ": " << envelope.error().display();
  }
  EXPECT_TRUE(parse_api_response(" \n{\"status\":\"success\"} \n"));
}

TEST(ApiRecords, ShelfDeviceMembers) {
  auto envelope = parse_api_response(success(kShelfData));
  ASSERT_TRUE(envelope);
  auto shelf = read_shelf_device(*envelope->data);
  ASSERT_TRUE(shelf) << shelf.error().display();
  EXPECT_EQ(shelf->registry_id, 42u);
  EXPECT_EQ(shelf->asset_type_id, -3);
  // Both instants name the same moment once converted to UTC.
  EXPECT_EQ(shelf->created_at, shelf->updated_at);
  EXPECT_FALSE(shelf->deleted_at);

  // Only success or failure is compared. The refused records each have one fault: a negative
  // project_id, an offset of 24 hours, or a date that is no date. The accepted ones show that
  // unknown members are skipped and fractions of a second are allowed.
  struct Case {
    std::string data;
    bool ok;
  };
  const std::vector<Case> cases{
      {R"({"id":7,"created_at":"2024-01-02T03:04:05.5Z","updated_at":"2024-01-02T03:04:05Z",)"
       R"("project_id":1,"asset_type_id":3,"registry_id":null,"serial_number":"s",)"
       R"("secret":"p","algorithm":"RS256","unknown":[1]})",
       true},
      {R"({"id":7,"created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z",)"
       R"("project_id":-1,"asset_type_id":3,"serial_number":"s","secret":"p","algorithm":"a"})",
       false},
      {R"({"id":7,"created_at":"2024-01-02T03:04:05+24:00","updated_at":"2024-01-02T03:04:05Z",)"
       R"("project_id":1,"asset_type_id":3,"serial_number":"s","secret":"p","algorithm":"a"})",
       false},
      // A date far from now, such as a server's zero time, is a date all the same.
      {R"({"id":7,"created_at":"0001-01-01T00:00:00Z","updated_at":"0024-05-01T10:00:00+02:00",)"
       R"("deleted_at":"9999-12-31T23:59:59Z","project_id":1,"asset_type_id":3,)"
       R"("serial_number":"s","secret":"p","algorithm":"a"})",
       true},
      {R"({"id":7,"created_at":"yesterday","updated_at":"2024-01-02T03:04:05Z",)"
       R"("project_id":1,"asset_type_id":3,"serial_number":"s","secret":"p","algorithm":"a"})",
       false},
  };
  for (const auto& c : cases) {
    auto content = parse_api_response(success(c.data));
    ASSERT_TRUE(content) << c.data;
    auto r = read_shelf_device(*content->data);
    EXPECT_EQ(bool(r), c.ok) << c.data << (r ? "" : ": " + r.error().display());
    // The accepted cases give registry_id once as null and once not at all; both must read as
    // empty.
    if (r) {
      EXPECT_FALSE(r->registry_id);
    }
  }
}

}  // namespace

// Found by argument lookup, so not in the unnamed namespace.
void PrintTo(const Timestamp& t, std::ostream* os) {
  *os << t.seconds.time_since_epoch().count() << "s+" << t.fraction.count() << "ns";
}

namespace {

// The instant of a UTC date (the proleptic calendar: year 0 and before).
Timestamp utc(int y, unsigned m, unsigned d, std::chrono::seconds in_day,
              std::chrono::nanoseconds fraction = {}) {
  using namespace std::chrono;
  // Whole seconds and the fraction stay separate. A single 64-bit count of nanoseconds since 1970
  // would run out in 2262, well short of the year 10000 used below.
  return Timestamp{sys_days(year(y) / month(m) / day(d)) + in_day, fraction};
}

// The offset is subtracted to reach UTC, which can cross a year: midnight on 0000-01-01 at +23:59
// becomes 00:01 on 31 December of year -1. Second 60 is taken as a leap second and rolls over, so
// 2016-12-31T23:59:60Z equals 2017-01-01T00:00:00Z, while 61 is refused. The refused signs and
// blanks matter because a lenient number parser would accept "-1" or " 1" as a field.
TEST(ApiRecords, TimestampsAreRfc3339DatesOfAnyYear) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::string text;
    std::optional<Timestamp> expected;  // none: refused
  };
  const std::vector<Case> cases{
      // The ends of 64-bit nanoseconds since 1970, and one past each.
      {"1677-09-21T00:12:43.145224192Z", utc(1677, 9, 21, 12min + 43s, 145224192ns)},
      {"1677-09-21T00:12:43.145224191Z", utc(1677, 9, 21, 12min + 43s, 145224191ns)},
      {"2262-04-11T23:47:16.854775807Z", utc(2262, 4, 11, 23h + 47min + 16s, 854775807ns)},
      {"2262-04-11T23:47:16.854775808Z", utc(2262, 4, 11, 23h + 47min + 16s, 854775808ns)},
      {"0024-05-01T10:00:00+02:00", utc(24, 5, 1, 8h)},
      {"0000-01-01T00:00:00+23:59", utc(-1, 12, 31, 1min)},
      {"0000-02-29T12:00:00Z", utc(0, 2, 29, 12h)},
      {"9999-12-31T23:59:59.999999999-23:59", utc(10000, 1, 1, 23h + 58min + 59s, 999999999ns)},
      {"2024-01-02T03:04:05-00:00", utc(2024, 1, 2, 3h + 4min + 5s)},
      {"2024-01-02t03:04:05z", utc(2024, 1, 2, 3h + 4min + 5s)},
      {"2024-01-02 03:04:05Z", utc(2024, 1, 2, 3h + 4min + 5s)},
      {"2024-01-02T03:04:05.5Z", utc(2024, 1, 2, 3h + 4min + 5s, 500ms)},
      // Digits past the ninth are below a nanosecond.
      {"2024-01-02T03:04:05.123456789987654321Z", utc(2024, 1, 2, 3h + 4min + 5s, 123456789ns)},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0s)},
      {"2000-02-29T00:00:00Z", utc(2000, 2, 29, 0s)},
      // Not RFC 3339.
      {"2024-01-01T-1:-1:-1Z", std::nullopt},
      {"2024-01-01T10:00:00+-1:00", std::nullopt},
      {"2024-01-01T10:00:00+01:-1", std::nullopt},
      {"-024-05-01T10:00:00Z", std::nullopt},
      {"+024-05-01T10:00:00Z", std::nullopt},
      {"2024--1-01T10:00:00Z", std::nullopt},
      {"2024-01-01T10:00:00+ 1:00", std::nullopt},
      {"2024-01-01T10:00:00+0100", std::nullopt},
      {"2024-01-01T10:00:00", std::nullopt},
      {"2024-01-01T10:00:00.Z", std::nullopt},
      {"2024-01-01T10:00:00Zx", std::nullopt},
      {"2024-01-01T10:00Z", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"24-01-01T10:00:00Z", std::nullopt},
      {"2024-01-01x10:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T23:60:00Z", std::nullopt},
      {"2024-01-01T23:59:61Z", std::nullopt},
      {"2024-01-01T10:00:00+24:00", std::nullopt},
      {"2024-01-01T10:00:00+23:60", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_timestamp(c.text);
    EXPECT_EQ(bool(t), bool(c.expected)) << c.text << (t ? "" : ": " + t.error().display());
    // Guards the dereference of both sides; a mismatch between them has already been reported
    // above.
    if (t && c.expected) {
      EXPECT_EQ(*t, *c.expected) << c.text;
    } else if (!t) {
      // The refused text is quoted back unchanged, also when it is empty.
      EXPECT_EQ(t.error().display(),
                "invalid value: string \"" + c.text + "\", expected an RFC 3339 timestamp");
    }
  }
}

// An empty second member means the serial is accepted. The length limit is 255, tested on both
// sides. The 300 capital letters break the length and the character rule at once and must report
// the length, so that check comes first.
TEST(SerialNumber, Rules) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", std::string(kSerialEmpty)},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), std::string(kSerialTooLong)},
      {std::string(300, 'A'), std::string(kSerialTooLong)},
      {"Abc", std::string(kSerialCharacters)},
      {"\xc3\xa9", std::string(kSerialCharacters)},
      {"../x", std::string(kSerialCharacters)},
      {"dev-01_b", ""},
  };
  for (const auto& [serial, error] : cases) {
    auto r = validate_serial_number(serial);
    EXPECT_EQ(r ? "" : r.error(), error) << serial;
    if (r) {
      EXPECT_EQ(*r, serial);
    }
  }
}

TEST_F(ApiCalls, ProvisionSendsTheBodyWithoutAuthorization) {
  const std::string answer = success(R"({"configuration":null,"mqtt":{"host":"h","port":8883}})");
  // Both values send the same body to the same path; the flag changes only the method, POST or
  // PUT.
  for (bool replace : {false, true}) {
    api.answer(200, answer);
    ProvisionBody body{1, 2, 3, "dev-1", "access", "-----BEGIN PUBLIC KEY-----\nx\n", -4};
    auto res =
        rt.run(api_provision(device_api_client_new(api.base(), std::nullopt), body, replace));
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->mqtt.host, "h");
    EXPECT_EQ(res->mqtt.port, 8883);
    auto req = api.request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->at("method"), replace ? "PUT" : "POST");
    EXPECT_EQ(req->at("target"), "/api/v3/provision");
    // Compared as text, not as parsed JSON, so the order of the members is pinned too. In this raw
    // string \n is a backslash and a letter: the key's line breaks must arrive escaped.
    EXPECT_EQ(req->at("body"),
              R"({"project_id":1,"region_id":2,"registry_id":3,"serial_number":"dev-1",)"
              R"("access_token":"access","secret":"-----BEGIN PUBLIC KEY-----\nx\n",)"
              R"("asset_type_id":-4})");
    EXPECT_EQ(header(*req, "Content-Type"), "application/json");
    EXPECT_FALSE(header(*req, "Authorization"));
    // With an Expect header the client could hold back the body until the server sends an interim
    // answer.
    EXPECT_FALSE(header(*req, "Expect"));
  }
}

TEST_F(ApiCalls, ShelfCallsCarryTheBearerAndAnEncodedSerial) {
  // The extra slash on the base is deliberate: it reaches the request target as "//api", matching
  // the textual join tested above.
  const auto client = device_api_client_new(api.base() + "/", std::string("tok"));
  api.answer(201, success(kShelfData));
  auto reg = rt.run(api_register_shelf_device(client, 1, 2, -3, {"dev-1", "PEM"}));
  ASSERT_TRUE(reg) << reg.error().display();
  auto req = api.request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->at("method"), "POST");
  EXPECT_EQ(req->at("target"), "//api/v3/projects/1/regions/2/asset-types/-3/shelf-devices");
  EXPECT_EQ(req->at("body"), R"({"serial_number":"dev-1","secret":"PEM"})");
  EXPECT_EQ(header(*req, "Authorization"), "Bearer tok");

  api.answer(200, success(kShelfData));
  // The serial would climb out of its path if sent as it is; the slash and plus must arrive
  // encoded, within one segment.
  auto poll = rt.run(api_get_shelf_device_registry(client, 1, 2, -3, "../a+b"));
  ASSERT_TRUE(poll) << poll.error().display();
  EXPECT_EQ(poll->registry_id, 42u);
  req = api.request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->at("method"), "GET");
  EXPECT_EQ(req->at("target"),
            "//api/v3/projects/1/regions/2/asset-types/-3/shelf-devices/..%2Fa%2Bb/registry-id");
  EXPECT_EQ(req->at("body"), "");
  EXPECT_EQ(header(*req, "Authorization"), "Bearer tok");
}

TEST_F(ApiCalls, AnswersOfAnyStatusAreReadAsEnvelopes) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
    std::optional<std::uint16_t> error_status;
    // Empty by default, which means the answer is sent whole.
    nlohmann::json cut = nlohmann::json::object();  // where the connection ends
  };
  // This body is 35 bytes long, which the expected texts rely on: cut after 10 bytes, 25 remain;
  // cut in the head, all 35 do. Changing the message changes both numbers.
  const std::string error_body = R"({"status":"error","message":"Busy"})";
  const std::vector<Case> cases{
      {500, R"({"status":"error","message":"Device exists"})", "Device exists", 500},
      {502, "<html>Bad Gateway</html>",
       "Error interpreting the HTTP response body to Json: expected value at line 1 column 1", 502},
      {200, R"({"status":"error"})", "Field missing in JSON response: ", 200},
      // The body breaks off: unreadable, with the status of the head that came.
      {503, error_body,
       "Error interpreting the HTTP response body to Json: transfer closed with 25 bytes "
       "remaining to read",
       503, nlohmann::json{{"cut_body", 10}}},
      // The head breaks off after the status line: no answer came.
      {503, error_body,
       "Error while provisioning device: transfer closed with 35 bytes remaining to read",
       std::nullopt, nlohmann::json{{"cut_head", true}}},
  };
  const auto client = device_api_client_new(api.base(), std::nullopt);
  for (const auto& c : cases) {
    api.answer(c.status, c.body, {}, c.cut);
    auto res = rt.run(api_provision(client, {}, false));
    ASSERT_FALSE(res) << c.body;
    EXPECT_EQ(res.error().display(), c.expected);
    EXPECT_EQ(http_status(res.error()), c.error_status);
    // Takes this case's request off the server's record, so that the next case starts from its
    // own.
    ASSERT_TRUE(api.request());
  }
}

TEST_F(ApiCalls, RedirectIsNotFollowed) {
  // A second server stands in as the redirect's target, so a followed redirect would show up there
  // as a request.
  FakeApi other;
  api.answer(307, "", {{"Location", other.base() + "/api/v3/provision"}});
  auto res = rt.run(api_provision(device_api_client_new(api.base(), "tok"), {}, false));
  ASSERT_FALSE(res);
  // The empty body is no envelope, so the call fails, but the error still carries the redirect's
  // status.
  EXPECT_EQ(http_status(res.error()), 307);
  ASSERT_TRUE(api.request());
  EXPECT_FALSE(other.request(1s));
}

TEST_F(ApiCalls, PlainHttpIsRefusedBeforeSending) {
  std::string base = api.base();
  // Replaces the five letters of "https", keeping host and port, so the scheme is the one thing
  // that differs from a working base.
  base.replace(0, 5, "http");
  auto res = rt.run(api_provision(device_api_client_new(base, std::nullopt), {}, false));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is<RequestFailed>());
  EXPECT_EQ(res.error().display(),
            "Error while provisioning device: only https URLs are allowed, got scheme 'http'");
  EXPECT_FALSE(api.request(1s));
}

TEST_F(ApiCalls, CancelledCallEndsWhileThePeerIsSilent) {
  api.hang();
  auto task = rt.spawn(api_provision(device_api_client_new(api.base(), std::nullopt), {}, false));
  // Waits until the server has the request, so the cancel below hits a call that is waiting for
  // its answer and not one that has yet to connect.
  ASSERT_TRUE(api.request());
  EXPECT_FALSE(task.ready());
  task.cancel();
  // The bounded wait comes before fetching the result, so a cancel that never takes effect fails
  // the test instead of blocking it.
  ASSERT_TRUE(task.wait(5s));
  EXPECT_THROW(task.result.get(), boost::system::system_error);
  // Dropped where it stands: its connection is closed.
  auto gone = api.request();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("event"), "hung up");
}

TEST_F(ApiCalls, LoopTeardownDropsACallInFlight) {
  api.hang();
  {
    // A loop of its own, so that leaving the block destroys it with the call still pending while
    // the fake server lives on to record the closed connection.
    test::Runtime loop;
    auto call =
        loop.spawn(api_provision(device_api_client_new(api.base(), std::nullopt), {}, false));
    ASSERT_TRUE(api.request());
  }
  auto gone = api.request();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("event"), "hung up");
}

TEST_F(ApiCalls, SilentServerHoldsNoThread) {
  // The blocking pool of a small board: file work must not wait behind calls.
  runtime::make_blocking_pool(rt.context(), 2);
  const auto client = device_api_client_new(api.base(), std::nullopt);
  std::vector<test::Runtime::Task<ApiResult<ProvisionRes>>> calls;
  // Three calls against a pool of two: if each waiting call occupied a pool thread, none would be
  // left for the jobs below.
  for (int i = 0; i < 3; ++i) {
    api.hang();
    calls.push_back(rt.spawn(api_provision(client, {}, false)));
  }
  // The jobs must not start until the server has seen all three requests; otherwise they might
  // finish before the calls are really waiting.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api.request()) << "call " << i;
  for (int i = 0; i < 20; ++i) {
    auto job = [i] { return i; };
    // The time limit is what detects a blocked pool: a job stuck behind the calls would not return
    // its number in time.
    EXPECT_EQ(rt.run(runtime::spawn_blocking(std::move(job)), 5s), i);
  }
  // Each call must still be pending here, or the jobs would have proved nothing. All are cancelled
  // first and waited for afterwards, so none is left running when the fixture is torn down.
  for (auto& call : calls) {
    EXPECT_FALSE(call.ready());
    call.cancel();
  }
  for (auto& call : calls) EXPECT_TRUE(call.wait(5s));
}

}  // namespace
}  // namespace corvanta::sdk_api
