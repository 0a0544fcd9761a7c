/*
 * Checks how TOML text becomes an AppConfig and is written back, and how socket addresses and the
 * state directory are resolved. Bad documents go through load_app_config, and split() takes the
 * rendered error apart so that line, column and message are compared separately. Good ones pass
 * through load_ok and save_ok, which record a failure and return a default value, so the caller
 * runs on. Written text is compared with the default.toml fixture, edited in memory where values
 * differ. The last test changes the working directory of the whole process and restores it before
 * checking the result.
 */
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/app_core/config/app_config.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;

// The name is relative to the config folder under CORVANTA_FIXTURES_DIR, which has to be defined
// when the test is compiled. Wrapping it in std::string makes the first plus a string
// concatenation.
std::string read_fixture(const std::string& name) {
  return test::read_file(std::string(CORVANTA_FIXTURES_DIR) + "/config/" + name);
}

// Uses EXPECT and not ASSERT because ASSERT can only leave a function that returns void. The
// streamed r.error() is evaluated only when the expectation fails, so it is not touched while r
// holds a value.
AppConfig load_ok(std::string_view text) {
  auto r = load_app_config(text);
  EXPECT_TRUE(r.has_value()) << r.error().text;
  return r ? *r : AppConfig{};
}

// Follows the same pattern as load_ok: after a failed write the caller compares against an empty
// string and its own expectations fail as well, with the serializer's error text already in the
// test output.
std::string save_ok(const AppConfig& c) {
  auto r = serialize_app_config(c);
  EXPECT_TRUE(r.has_value()) << r.error().text;
  return r ? *r : std::string{};
}

// ---------------------------------------------------------------------------
// Reading errors: where they point and what they say.

struct ErrorCase {
  // Becomes the last part of the test's name through the generator at the end of the suite, so it
  // must be unique in the table and hold only letters, digits and underscores.
  std::string name;
  std::string toml;
  int line;
  // Counted from 1. In `keep_alive_sec = -1` the key takes 14 characters and ` = ` three, so an
  // error at the value is at column 18 and an error at the key is at column 1.
  int column;
  std::string message;  // everything after the marker line, without the final line break
};

// Splits "TOML parse error at line L, column C\n gutter\n line\n marker\nmessage\n".
struct Rendered {
  // The zeros stay when the heading cannot be read. Real positions start at 1, so such a result
  // cannot match an expected one by accident.
  int line = 0, column = 0;
  std::string message;
};
Rendered split(const std::string& text) {
  Rendered r;
  // Both numbers must be read. Otherwise the defaults go back to the caller, whose comparison
  // fails and prints the full text.
  if (sscanf(text.c_str(), "TOML parse error at line %d, column %d", &r.line, &r.column) != 2)
    return r;
  std::size_t at = 0;
  // Steps over four line breaks: the heading, the empty gutter line, the quoted source line and
  // the marker line. What follows is the message, which may itself have two lines, as with
  // `invalid table header` and the reason below it.
  for (int i = 0; i < 4 && at != std::string::npos; ++i) at = text.find('\n', at) + 1;
  r.message = text.substr(at);
  // Drops just the closing line break, so that the table can give messages without it while breaks
  // inside a message stay part of the comparison.
  if (!r.message.empty() && r.message.back() == '\n') r.message.pop_back();
  return r;
}

class ConfigErrorTest : public testing::TestWithParam<ErrorCase> {};

// Runs once for each ErrorCase. The load must fail before r.error() may be read, hence the ASSERT.
// The three comparisons after it are EXPECTs, so one run shows whether the message, the line and
// the column differ, each with the complete rendered error beside it.
TEST_P(ConfigErrorTest, PointsAtTheOffenceWithTheMessage) {
  const ErrorCase& c = GetParam();
  auto r = load_app_config(c.toml);
  ASSERT_FALSE(r.has_value());
  const Rendered got = split(r.error().text);
  EXPECT_EQ(got.message, c.message) << r.error().text;
  EXPECT_EQ(got.line, c.line) << r.error().text;
  EXPECT_EQ(got.column, c.column) << r.error().text;
}

// The order is part of the expectation, since the names are compared as one string. The marker
// test below uses it twice, for the rendered text and for the debug form.
const std::string kTopKeys = "one of `state_dir`, `grpc`, `heartbeat`, `reboot`, `pfwd`, `mqtt`";

// Each position tells which part of the document is blamed. An unknown key is reported where the
// key starts and a wrong value where the value starts. A missing key has no place of its own, so
// its table's header or inline value is used: in `reboot = { enabled = true }` the brace is the
// tenth character, giving 1:10. A socket given as a string is read as a variant name, so `"tcp"`
// is known but lacks its address, while `"http"` is refused as a name.
INSTANTIATE_TEST_SUITE_P(
    Schema, ConfigErrorTest,
    testing::Values(
        // Undeclared keys: at the key, with the record's names.
        ErrorCase{"CaseSensitiveKey", "[pfwd]\nEnabled = true\n", 2, 1,
                  "unknown field `Enabled`, expected `enabled`"},
        ErrorCase{"MqttKeys", "[mqtt]\nfoo = 1\n", 2, 1,
                  "unknown field `foo`, expected one of `clean_start`, "
                  "`session_expiry_interval_sec`, `keep_alive_sec`"},
        ErrorCase{"HeartbeatKeys", "[heartbeat]\nenabled = true\ninterval = 1\n", 3, 1,
                  "unknown field `interval`, expected `enabled` or `interval_min`"},
        ErrorCase{"TopLevelInTable", "[grpc]\nserverx = {}\n", 2, 1,
                  "unknown field `serverx`, expected `server` or `services`"},
        ErrorCase{"DateTimeAsRecord", "mqtt = 1979-05-27\n", 1, 8,
                  "unknown field `datetime`, expected one of `clean_start`, "
                  "`session_expiry_interval_sec`, `keep_alive_sec`"},
        // Wrong kinds and negative numbers: at the value.
        ErrorCase{"NegativeSeconds", "[mqtt]\nkeep_alive_sec = -1\n", 2, 18,
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"FloatSeconds", "[mqtt]\nkeep_alive_sec = 60.0\n", 2, 18,
                  "invalid type: floating point `60.0`, expected u64"},
        ErrorCase{"StringSeconds", "[mqtt]\nkeep_alive_sec = \"60\"\n", 2, 18,
                  "invalid type: string \"60\", expected u64"},
        ErrorCase{"ArraySeconds", "[reboot]\nenabled = true\nboot_grace_period_sec = [5]\n", 3, 25,
                  "invalid type: sequence, expected u64"},
        ErrorCase{"NegativeBatchSize", "[grpc.services.firmware_update]\nmax_batch_size = -1\n", 2,
                  18, "invalid value: integer `-1`, expected usize"},
        ErrorCase{"IntegerAsBoolean", "[pfwd]\nenabled = 1\n", 2, 11,
                  "invalid type: integer `1`, expected a boolean"},
        ErrorCase{"BooleanAsRecord", "heartbeat = true\n", 1, 13,
                  "invalid type: boolean `true`, expected struct Config"},
        ErrorCase{"IntegerAsPath", "state_dir = 5\n", 1, 13,
                  "invalid type: integer `5`, expected path string"},
        ErrorCase{"ArrayAsRecord", "mqtt = [true]\n", 1, 8,
                  "invalid type: sequence, expected struct Config"},
        ErrorCase{"ServerName", "[grpc]\nserver = 1\n", 2, 10,
                  "invalid type: integer `1`, expected struct ServerConfig"},
        ErrorCase{"ServicesName", "grpc.services = \"x\"\n", 1, 17,
                  "invalid type: string \"x\", expected struct ServicesConfig"},
        ErrorCase{"ProvisioningName", "[grpc.services]\nprovisioning = 1.5\n", 2, 16,
                  "invalid type: floating point `1.5`, expected struct ProvisioningConfig"},
        ErrorCase{"FirmwareName", "[grpc.services]\nfirmware_update = false\n", 2, 19,
                  "invalid type: boolean `false`, expected struct FirmwareUpdateConfig"},
        ErrorCase{"UrlNotString", "[grpc.services.provisioning]\ndefault_api_base_url = 1\n", 2, 24,
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"TableAsBoolean", "[mqtt]\nclean_start = { a = 1 }\n", 2, 15,
                  "invalid type: map, expected a boolean"},
        // Missing required keys: at the table, once it has been read.
        ErrorCase{"EmptyHeartbeat", "[heartbeat]\n", 1, 1, "missing field `enabled`"},
        ErrorCase{"HeartbeatWithoutInterval", "[heartbeat]\nenabled = false\n", 1, 1,
                  "missing field `interval_min`"},
        ErrorCase{"EmptyPfwd", "[pfwd]\n", 1, 1, "missing field `enabled`"},
        ErrorCase{"InlineReboot", "reboot = { enabled = true }\n", 1, 10,
                  "missing field `boot_grace_period_sec`"},
        // Sockets.
        ErrorCase{"HostName", "[grpc.server]\nsocket = { tcp = \"localhost:8080\" }\n", 2, 18,
                  "invalid socket address syntax"},
        ErrorCase{"NoPort", "[grpc.server.socket]\ntcp = \"127.0.0.1\"\n", 2, 7,
                  "invalid socket address syntax"},
        ErrorCase{"TcpInteger", "[grpc.server.socket]\ntcp = 8080\n", 2, 7,
                  "invalid type: integer `8080`, expected socket address"},
        ErrorCase{"EmptySocket", "[grpc.server]\nsocket = {}\n", 2, 10,
                  "wanted exactly 1 element, found 0 elements"},
        ErrorCase{"TwoSockets",
                  "[grpc.server.socket]\ntcp = \"127.0.0.1:1\"\nuds = \"/run/x.sock\"\n", 1, 1,
                  "wanted exactly 1 element, more than 1 element"},
        ErrorCase{"UnitVariant", "[grpc.server]\nsocket = \"tcp\"\n", 2, 10,
                  "invalid type: unit variant, expected newtype variant"},
        ErrorCase{"UnknownVariantString", "[grpc.server]\nsocket = \"http\"\n", 2, 10,
                  "unknown variant `http`, expected `tcp` or `uds`"},
        ErrorCase{"UnknownVariantKey", "[grpc.server]\nsocket = { http = \"x\" }\n", 2, 12,
                  "unknown variant `http`, expected `tcp` or `uds`"},
        ErrorCase{"SocketInteger", "[grpc.server]\nsocket = 5\n", 2, 10, "wanted string or table"},
        ErrorCase{"SocketDate", "[grpc.server]\nsocket = 2020-01-01\n", 2, 10,
                  "wanted string or table"},
        ErrorCase{"UdsInteger", "[grpc.server.socket]\nuds = 5\n", 2, 7,
                  "invalid type: integer `5`, expected path string"},
        // Limits the components rely on.
        ErrorCase{"ZeroInterval", "[heartbeat]\nenabled = true\ninterval_min = 0\n", 3, 16,
                  "invalid value: integer `0`, expected `interval_min` of 1 to "
                  "307445734561825860 minutes"},
        ErrorCase{"IntervalOverflowsSeconds",
                  "[heartbeat]\nenabled = true\ninterval_min = 307445734561825861\n", 3, 16,
                  "invalid value: integer `307445734561825861`, expected `interval_min` of 1 to "
                  "307445734561825860 minutes"},
        ErrorCase{"ZeroBatchSize", "[grpc.services.firmware_update]\nmax_batch_size = 0\n", 2, 18,
                  "invalid value: integer `0`, expected `max_batch_size` of at least 1"},
        ErrorCase{"KeepAliveTooShort", "[mqtt]\nkeep_alive_sec = 4\n", 2, 18,
                  "invalid value: integer `4`, expected `keep_alive_sec` of 5 to 65535 seconds"},
        ErrorCase{"KeepAliveTooLong", "mqtt = { keep_alive_sec = 65536 }\n", 1, 27,
                  "invalid value: integer `65536`, expected `keep_alive_sec` of 5 to 65535 "
                  "seconds"},
        // The first error in document order wins, not the first by name.
        ErrorCase{"DocumentOrderAcrossTables", "[mqtt]\nfoo = 1\n[heartbeat]\n", 2, 1,
                  "unknown field `foo`, expected one of `clean_start`, "
                  "`session_expiry_interval_sec`, `keep_alive_sec`"},
        ErrorCase{"DocumentOrderInTable", "[mqtt]\nkeep_alive_sec = 1\nclean_start = 5\n", 2, 18,
                  "invalid value: integer `1`, expected `keep_alive_sec` of 5 to 65535 seconds"},
        ErrorCase{"MissingKeyAfterItsTable", "[pfwd]\n[heartbeat]\nenabled = 1\n", 1, 1,
                  "missing field `enabled`"},
        // Key conflicts found by the TOML reader, in the file's own words.
        ErrorCase{"DuplicateKeyInTable", "[mqtt]\nkeep_alive_sec = 30\nkeep_alive_sec = 40\n", 3, 1,
                  "duplicate key `keep_alive_sec` in table `mqtt`"},
        ErrorCase{"DuplicateKeyAtRoot", "state_dir = \"a\"\nstate_dir = \"b\"\n", 2, 1,
                  "duplicate key `state_dir` in document root"},
        ErrorCase{"DuplicateKeyInNestedTable",
                  "[grpc.server]\nforce_shutdown_timeout_sec = 1\n# again\n"
                  "force_shutdown_timeout_sec = 2\n",
                  4, 1, "duplicate key `force_shutdown_timeout_sec` in table `grpc.server`"},
        ErrorCase{"DuplicateKeyInInlineTable",
                  "mqtt = { clean_start = true, clean_start = false }\n", 1, 30,
                  "duplicate key `clean_start`"},
        ErrorCase{"DuplicateTable",
                  "[heartbeat]\nenabled = true\ninterval_min = 1\n\n[heartbeat]\nenabled = false\n",
                  5, 1, "invalid table header\nduplicate key `heartbeat` in document root"},
        ErrorCase{"DuplicateNestedTable", "[grpc.server]\n[grpc.server]\n", 2, 1,
                  "invalid table header\nduplicate key `server` in table `grpc`"},
        ErrorCase{"TableOverValue", "[grpc]\nserver = 1\n[grpc.server]\n", 3, 1,
                  "invalid table header\nduplicate key `server` in table `grpc`"},
        ErrorCase{"DottedKeyOverValue", "mqtt = 1\nmqtt.clean_start = true\n", 2, 1,
                  "dotted key `mqtt` attempted to extend non-table type (integer)"},
        ErrorCase{"DottedKeyIntoInlineTable",
                  "mqtt = { clean_start = true }\nmqtt.keep_alive_sec = 30\n", 2, 1,
                  "dotted key `mqtt` attempted to extend non-table type (inline table)"},
        ErrorCase{"HeaderOverValue", "mqtt = \"x\"\n[mqtt.inner]\nk = 1\n", 2, 1,
                  "invalid table header\ndotted key `mqtt` attempted to extend non-table type "
                  "(string)"},
        ErrorCase{"HeaderIntoInlineTable", "grpc = { server = {} }\n[grpc.server.socket]\n", 2, 1,
                  "invalid table header\ndotted key `grpc` attempted to extend non-table type "
                  "(inline table)"}),
    [](const auto& info) { return info.param.name; });

// Compares the complete rendering once, byte for byte, because the table tests look only at the
// heading's numbers and at the message. A change to the gutter or the marker shows up here and in
// the next test.
TEST(ConfigError, RendersTheOffendingLineWithAMarker) {
  auto r = load_app_config("# settings\n\nabc = 1\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | abc = 1\n"
            "  | ^^^\n"
            "unknown field `abc`, expected " +
                kTopKeys + "\n");
  // The span holds byte offsets with an exclusive end. `# settings` and its line break take 11
  // bytes and the empty line one more, so `abc` starts at 12 and ends before 15. The message here
  // has no final line break, unlike the rendered text.
  EXPECT_EQ(r.error().debug_form, "TomlError { message: \"unknown field `abc`, expected " +
                                      kTopKeys + "\", span: Some(12..15), keys: [] }");
}

// The marker covers the value with its quotes: `"sixty"` is seven characters long, so seven carets
// are expected, beginning under column 18.
TEST(ConfigError, MarksTheWholeValueAndWidensTheGutter) {
  std::string text(9, '\n');
  text += "[mqtt]\nkeep_alive_sec = \"sixty\"\n";
  auto r = load_app_config(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "TOML parse error at line 11, column 18\n"
            "   |\n"
            "11 | keep_alive_sec = \"sixty\"\n"
            "   |                  ^^^^^^^\n"
            "invalid type: string \"sixty\", expected u64\n");
}

TEST(ConfigError, ColumnsCountCharactersNotBytes) {
  auto r = load_app_config(
      "[grpc.services.provisioning]\n"
      "default_api_base_url = \"\xC3\xA9t\xC3\xA9\"\n"
      "[mqtt]\nclean_start = \"\xC3\xA9\" # \xC3\xA9\n");
  ASSERT_FALSE(r.has_value());
  const Rendered got = split(r.error().text);
  EXPECT_EQ(got.line, 4);
  EXPECT_EQ(got.column, 15);
  // The spaces before the carets are checked too: one after the bar and 14 for `clean_start = `,
  // which places the first caret under column 15.
  EXPECT_NE(r.error().text.find("  |               ^^^\n"), std::string::npos) << r.error().text;
}

// Covers text that the TOML reader itself rejects, before keys and types matter. Only the line and
// a fragment of the message are compared, so the reader may word the rest of its message freely.
TEST(ConfigError, SyntaxErrorsKeepTheReadersWording) {
  struct Case {
    std::string toml;
    int line;
    std::string contains;
  };
  const Case cases[] = {
      // The largest TOML integer is i64::MAX.
      {"[mqtt]\nkeep_alive_sec = 9223372036854775808\n", 2, "not representable in 64 bits"},
      {"[mqtt\n", 1, "invalid table header"},
      {"[mqtt]\nclean_start = \n", 2, "expected value"},
      {"x = \"unterminated\n", 1, "invalid string"},
  };
  for (const auto& c : cases) {
    auto r = load_app_config(c.toml);
    ASSERT_FALSE(r.has_value()) << c.toml;
    const Rendered got = split(r.error().text);
    EXPECT_EQ(got.line, c.line) << r.error().text;
    EXPECT_NE(got.message.find(c.contains), std::string::npos) << r.error().text;
  }
}

// Counterpart of the integer refused in the test above: 9223372036854775807 is 2^63 - 1 and must
// load unchanged, while one more no longer fits a signed 64-bit integer. The field has no upper
// limit of its own in the configuration.
TEST(ConfigError, TheLargestIntegerIsReadable) {
  const AppConfig c = load_ok("[mqtt]\nsession_expiry_interval_sec = 9223372036854775807\n");
  EXPECT_EQ(c.mqtt.session_expiry_interval_sec.secs, 9223372036854775807ull);
}

// ---------------------------------------------------------------------------
// Loaded values.

TEST(ConfigLoad, EmptyAndCommentOnlyFilesGiveTheDefaults) {
  // `[grpc]`, `[mqtt]` and `[grpc.services]` may stand empty because their keys are optional.
  // `[heartbeat]` and `[pfwd]` could not be added to this list: once such a table is present, its
  // keys are required and loading fails with `missing field`.
  for (const char* text : {"", "# nothing here\n\n   \n# still nothing\n", "[grpc]\n[mqtt]\n",
                           "mqtt = {}\n", "[grpc.services]\n"}) {
    const AppConfig c = load_ok(text);
    EXPECT_EQ(c, AppConfig{}) << text;
    EXPECT_FALSE(c.state_dir.has_value());
  }
}

// Reads a default-constructed AppConfig without loading anything, so the values are pinned apart
// from the reader. The default interval of 900 seconds is what default.toml shows as `interval_min
// = 15`.
TEST(ConfigLoad, DefaultsAreThoseOfTheFile) {
  const AppConfig c;
  EXPECT_EQ(c.grpc.server.socket.as_tcp()->to_string(), "127.0.0.1:8080");
  EXPECT_EQ(c.grpc.server.force_shutdown_timeout_sec, TimeSpan::from_secs(3));
  EXPECT_EQ(c.grpc.services.provisioning.default_api_base_url, api_base_url_default());
  EXPECT_TRUE(api_base_url_default().starts_with("https://"));
  EXPECT_EQ(c.grpc.services.firmware_update.batch_timeout_ms, TimeSpan::from_millis(1000));
  EXPECT_EQ(c.grpc.services.firmware_update.max_batch_size, 1000u);
  EXPECT_EQ(c.heartbeat, (HeartbeatConfig{true, TimeSpan::from_secs(900)}));
  EXPECT_EQ(c.reboot, (RebootConfig{true, TimeSpan::from_secs(5)}));
  EXPECT_FALSE(c.pfwd.enabled);
  EXPECT_EQ(c.mqtt, (MqttConfig{true, TimeSpan::from_secs(300), TimeSpan::from_secs(60)}));
}

// Guards against a loader that builds the table from scratch: with only keep_alive_sec given,
// clean_start stays true and the session expiry stays at 300 seconds.
TEST(ConfigLoad, OneKeyOfATableKeepsTheOthersAtTheirDefaults) {
  const AppConfig c = load_ok("[mqtt]\nkeep_alive_sec = 30\n");
  EXPECT_EQ(c.mqtt, (MqttConfig{true, TimeSpan::from_secs(300), TimeSpan::from_secs(30)}));
}

// The field names keep the unit of the file although each holds a TimeSpan of seconds and
// nanoseconds. 15 minutes become 900 seconds, and 1500 milliseconds become 1 second and
// 500,000,000 nanoseconds. The grace period is written in hexadecimal, which TOML allows for
// integers: 0x1e is 30.
TEST(ConfigLoad, UnitsBecomeTimeSpans) {
  const AppConfig c = load_ok(
      "[heartbeat]\nenabled = false\ninterval_min = 15\n"
      "[grpc.services.firmware_update]\nbatch_timeout_ms = 1500\n"
      "[reboot]\nenabled = false\nboot_grace_period_sec = 0x1e\n");
  EXPECT_EQ(c.heartbeat, (HeartbeatConfig{false, TimeSpan{900, 0}}));
  EXPECT_EQ(c.grpc.services.firmware_update.batch_timeout_ms, (TimeSpan{1, 500'000'000}));
  EXPECT_EQ(c.reboot, (RebootConfig{false, TimeSpan{30, 0}}));
}

// These are the accepted neighbours of the values refused in the error table, so an off-by-one in
// a range check fails on one side or the other. `max_batch_size` accepts 1 where 0 is refused, and
// `keep_alive_sec` accepts 5 and 65535 where 4 and 65536 are refused.
TEST(ConfigLoad, ValuesAtTheLimitsAreAccepted) {
  const AppConfig c = load_ok(
      "[heartbeat]\nenabled = true\ninterval_min = 307445734561825860\n"
      "[grpc.services.firmware_update]\nmax_batch_size = 1\n"
      "[mqtt]\nkeep_alive_sec = 5\nsession_expiry_interval_sec = 4294967296\n");
  // The product is 18446744073709551600, just 15 below the largest unsigned 64-bit number, so one
  // more minute would wrap. That is where the upper limit of the interval comes from.
  EXPECT_EQ(c.heartbeat.interval_min.secs, 307445734561825860ull * 60);
  EXPECT_EQ(c.grpc.services.firmware_update.max_batch_size, 1u);
  EXPECT_EQ(c.mqtt.keep_alive_sec.secs, 5u);
  // Above the MQTT maximum, but the connection is the one to refuse it.
  EXPECT_EQ(c.mqtt.session_expiry_interval_sec.secs, 4294967296u);
  EXPECT_EQ(load_ok("mqtt.keep_alive_sec = 65535\n").mqtt.keep_alive_sec.secs, 65535u);
}

// The inline table, the `[grpc.server.socket]` header and the dotted key are three spellings of
// the same structure and must give the same kind of value. The key inside, `tcp` or `uds`, selects
// the variant.
TEST(ConfigLoad, Sockets) {
  struct Case {
    std::string toml;
    ServerSocketAddr want;
  };
  const Case cases[] = {
      {"[grpc.server]\nsocket = { tcp = \"0.0.0.0:50051\" }\n",
       ServerSocketAddr::tcp(SocketAddr::v4({0, 0, 0, 0}, 50051))},
      {"[grpc.server.socket]\nuds = \"/run/corvanta/edge.sock\"\n",
       ServerSocketAddr::uds("/run/corvanta/edge.sock")},
      {"grpc.server.socket.tcp = \"[::1]:8080\"\n",
       ServerSocketAddr::tcp(*parse_socket_addr("[::1]:8080"))},
      {"[grpc.server.socket]\nuds = \"\"\n", ServerSocketAddr::uds("")},
  };
  for (const auto& c : cases) EXPECT_EQ(load_ok(c.toml).grpc.server.socket, c.want) << c.toml;
}

// A relative path is not made absolute while loading. The second document uses a TOML literal
// string in single quotes, where backslashes and double quotes stand for themselves, so the path
// must arrive with one backslash and both quotes.
TEST(ConfigLoad, StateDirIsTakenAsWritten) {
  EXPECT_EQ(load_ok("state_dir = \"var/state\"\n").state_dir, fs::path("var/state"));
  EXPECT_EQ(load_ok("state_dir = 'C:\\odd \"dir\"'\n").state_dir, fs::path("C:\\odd \"dir\""));
}

// ---------------------------------------------------------------------------
// Socket addresses.

TEST(SocketAddrParse, AcceptsOnlyNumericAddressesWithAPort) {
  struct Case {
    std::string text;
    std::optional<std::string> shown;  // nullopt: refused
  };
  // Accepted addresses come back in canonical form: hex digits in lower case and the longest run
  // of zero groups shortened to `::`. In `2001:DB8:0:0:1:0:0:1` two runs are equally long, and the
  // first is shortened. The single zero group in the next case stays as it is. Refused are names,
  // a missing or too large port, surrounding spaces, an octet with a leading zero, IPv6 without
  // brackets and a zone such as `%eth0`.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:1", "[::]:1"},
      {"[2001:DB8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"},
      {"[2001:db8:0:1:1:1:1:1]:443", "[2001:db8:0:1:1:1:1:1]:443"},
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80"},
      {"localhost:8080", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"127.0.1:80", std::nullopt},
      {"::1:8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]8080", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_addr(c.text);
    // Both sides must agree on being present before the text is compared. This also means that
    // c.shown holds a value whenever `a` does, so it can be dereferenced below.
    ASSERT_EQ(a.has_value(), c.shown.has_value()) << c.text;
    if (a) {
      EXPECT_EQ(a->to_string(), *c.shown) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing.

TEST(ConfigWrite, DefaultsGiveTheFixedLayout) {
  // The fixture is the whole expected file, so a change to a default, to the order of keys or to
  // the spacing must be made there as well. Other writing tests start from the same text.
  const std::string golden = read_fixture("default.toml");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(save_ok(AppConfig{}), golden);
}

// A top-level key has to stand before the first table header, since TOML would otherwise count it
// as part of the table above it. The rest of the file must be the same as without a state
// directory.
TEST(ConfigWrite, StateDirComesFirstThenABlankLine) {
  AppConfig c;
  c.state_dir = "/var/lib/corvanta";
  EXPECT_EQ(save_ok(c), "state_dir = \"/var/lib/corvanta\"\n\n" + read_fixture("default.toml"));
}

// A TimeSpan can be finer than the unit of its key, and the remainder is dropped. 90 seconds are
// written as 1 minute, 1 second and 500,999,999 nanoseconds as 1500 milliseconds, and just under
// 31 seconds as 30. Saving and loading such values therefore does not give them back exactly.
TEST(ConfigWrite, UnitsAreWrittenBackRoundedDown) {
  AppConfig c;
  c.heartbeat.interval_min = TimeSpan::from_secs(90);
  c.grpc.services.firmware_update.batch_timeout_ms = TimeSpan{1, 500'999'999};
  c.mqtt.keep_alive_sec = TimeSpan{30, 999'999'999};
  const std::string text = save_ok(c);
  EXPECT_NE(text.find("\ninterval_min = 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nbatch_timeout_ms = 1500\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkeep_alive_sec = 30\n"), std::string::npos) << text;
}

TEST(ConfigWrite, SocketsTakeLineFive) {
  // Writes the configuration and returns its fifth line. This holds only while state_dir is unset,
  // because that key and its blank line would push the socket down by two lines.
  auto line5 = [](const AppConfig& c) {
    std::istringstream in(save_ok(c));
    std::string line;
    for (int i = 0; i < 5; ++i) std::getline(in, line);
    return line;
  };
  AppConfig c;
  c.grpc.server.socket = ServerSocketAddr::tcp(*parse_socket_addr("[2001:db8::7]:50051"));
  EXPECT_EQ(line5(c), "tcp = \"[2001:db8::7]:50051\"");
  c.grpc.server.socket = ServerSocketAddr::uds("/run/corvanta/edge.sock");
  EXPECT_EQ(line5(c), "uds = \"/run/corvanta/edge.sock\"");
}

// Each of these values fits its C++ type but has no TOML form, and the write must fail as a whole
// with a plain message.
TEST(ConfigWrite, RefusesWhatTomlCannotHold) {
  struct Case {
    std::string name;
    AppConfig config;
    std::string text;
  };
  std::vector<Case> cases;
  {
    AppConfig c;
    // The bytes FF and FE never occur in UTF-8. A path on Linux may contain them, but a TOML
    // document must be valid UTF-8.
    c.state_dir = fs::path("/var/\xFF\xFElib");
    cases.push_back({"StateDir", c, "path contains invalid UTF-8 characters"});
  }
  {
    AppConfig c;
    // C3 opens a two-byte sequence, but the parenthesis after it is not a continuation byte, so
    // this path is refused even though its first byte could be part of valid text.
    c.grpc.server.socket = ServerSocketAddr::uds(fs::path("/run/\xC3(.sock"));
    cases.push_back({"Uds", c, "path contains invalid UTF-8 characters"});
  }
  {
    AppConfig c;
    // This is 2^63, one above the largest signed 64-bit integer, so it fits the unsigned field but
    // not a TOML integer.
    c.grpc.services.firmware_update.max_batch_size = 9223372036854775808ull;
    cases.push_back({"BatchSize", c, "out-of-range value for u64 type"});
  }
  for (const auto& c : cases) {
    auto r = serialize_app_config(c.config);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
}

// Sets every table away from its defaults, so a key forgotten by the writer or the reader comes
// back as its default and breaks the comparison. The durations are whole multiples of their units,
// because anything finer would be rounded away.
TEST(ConfigWrite, LoadSaveLoadKeepsEveryValue) {
  AppConfig c;
  // Quotes, a backslash, a tab and a control character must be escaped on writing and restored on
  // reading. The URL below does the same with a line break, the DEL character and a letter outside
  // ASCII.
  c.state_dir = "rel/state \"quoted\" \\ back\tslash\x01";
  c.grpc.server.socket = ServerSocketAddr::uds("/tmp/a b.sock");
  c.grpc.server.force_shutdown_timeout_sec = TimeSpan::from_secs(0);
  c.grpc.services.provisioning.default_api_base_url = "https://api.example\n\"x\"\x7F\xC3\xA9";
  c.grpc.services.firmware_update = {TimeSpan::from_millis(1500), 7};
  c.heartbeat = {false, TimeSpan::from_mins(307445734561825860ull)};
  c.reboot = {false, TimeSpan::from_secs(9223372036854775807ull)};
  c.pfwd.enabled = true;
  c.mqtt = {false, TimeSpan::from_secs(4294967295ull), TimeSpan::from_secs(65535)};
  const AppConfig once = load_ok(save_ok(c));
  EXPECT_EQ(once, c);
  // Writing the loaded value again must give the same text, so repeated load and save cycles do
  // not alter the file.
  EXPECT_EQ(save_ok(once), save_ok(c));
}

// The input mixes inline tables, dotted keys, comments and another order of keys. The written file
// keeps only the values: it has the fixed layout of default.toml with four lines changed.
TEST(ConfigWrite, RewritingDropsCommentsAndAddsEveryMissingKey) {
  const std::string user_file =
      "# my settings\n"
      "\n\n"
      "mqtt = { keep_alive_sec = 30 }   # inline\n"
      "pfwd.enabled = true\n"
      "[grpc.server]\n"
      "socket = { tcp = \"[::1]:9000\" }\n"
      "\n"
      "[heartbeat] # every hour\n"
      "interval_min = 60\n"
      "enabled = true\n";
  std::string want = read_fixture("default.toml");
  // Edits the first match in the expected text. The ASSERT leaves only this lambda, so after a
  // missing match the test goes on with `want` unchanged and the final comparison reports the
  // difference too.
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  replace("tcp = \"127.0.0.1:8080\"", "tcp = \"[::1]:9000\"");
  replace("interval_min = 15", "interval_min = 60");
  // The table header is part of the search text because `enabled` occurs in several tables, and
  // the key alone would not say which one is meant.
  replace("[pfwd]\nenabled = false", "[pfwd]\nenabled = true");
  replace("keep_alive_sec = 60", "keep_alive_sec = 30");
  EXPECT_EQ(save_ok(load_ok(user_file)), want);
}

// ---------------------------------------------------------------------------
// The state directory.

TEST(ResolveStateDir, StateDirAsWrittenElseTheWorkingDirectory) {
  AppConfig c;
  c.state_dir = "relative/dir";
  EXPECT_EQ(resolve_state_dir(c), fs::path("relative/dir"));
  c.state_dir.reset();
  EXPECT_EQ(resolve_state_dir(c), fs::current_path());
}

TEST(ResolveStateDir, FailsWhenTheWorkingDirectoryIsGone) {
  const fs::path saved = fs::current_path();
  // The process id keeps test processes running at the same time from creating and removing each
  // other's directory.
  const fs::path gone = fs::temp_directory_path() / ("config_test_cwd_" + std::to_string(getpid()));
  fs::create_directory(gone);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  // Removes the directory while the process is still in it, which Linux permits. From then on the
  // working directory has no path, and asking for it fails with ENOENT, the error 2 in the
  // expected text.
  fs::remove(gone);
  const auto r = resolve_state_dir(AppConfig{});
  // Goes back before the result is checked. A failing ASSERT ends the test at once, and later
  // tests in this process would then run from a directory that no longer exists.
  ASSERT_EQ(chdir(saved.c_str()), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to get current directory: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvanta::daemon
