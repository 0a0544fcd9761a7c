/*
 * Pins down how a JSON list of device commands is parsed, both the accepted shapes and the exact
 * text and position of errors. Small builders assemble elements from raw JSON fragments, and most
 * cases reduce the outcome to one string, either the debug form of the commands or the error. A
 * command's id is checked as it is read, whereas its kind and parameters are set aside and judged
 * when the element closes, which is why failures are split over two tables. Further tests cover
 * rejection of a whole list, the nesting limit and the classes of JSON numbers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sdk_mqtt/models/command.h"

namespace corvanta::sdk_mqtt {
namespace {

// One element with the three usual members, in the usual order.
std::string el(std::string_view id, std::string_view kind, std::string_view params) {
  // Doubled braces are fmt's escape for literal ones. The arguments go in as raw JSON, so a string
  // kind must bring its own quotes, and a case can equally pass an object, a number or null.
  return fmt::format(R"({{"device_command_id":{},"command_short_name":{},"parameters":{}}})", id,
                     kind, params);
}
std::string list(std::initializer_list<std::string> elements) {
  std::string out = "[";
  // The opening bracket alone has size 1, so the first element gets no comma and later ones do.
  // This counts on elements being non-empty.
  for (const auto& e : elements) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

// The key "b" stands before "a" on purpose: the debug form below lists them sorted. Several tests
// replace pieces of this text, such as 30 or true, so those pieces must remain findable and the
// first match must be the intended one.
const std::string kConfig =
    R"({"deep_update":true,"retry_timeout":30,"target_device":{"serial_number":"SN",)"
    R"("actual_configuration":{"b":1,"a":[1,-2,1.5]},"new_configuration":null}})";
const std::string kConfigDebug =
    R"(CustomConfigurationUpdate(ConfigUpdateParameters { deep_update: true, retry_timeout: 30, )"
    R"(target_device: TargetDeviceConfig { serial_number: "SN", actual_configuration: )"
    R"({"a": [1, -2, 1.5], "b": 1}, new_configuration: null } }))";
// The quotes are part of the value, because el() inserts the kind unquoted.
const std::string kCustom = R"("custom-configuration-update")";
const std::string kFirmware = R"("firmware-update")";
const std::string kReboot = R"("reboot")";

std::string version(std::string_view members) {
  // The run {{{}}}}} reads as a literal opening brace, the placeholder, then two literal closing
  // braces: one for the version object and one for the whole parameters object.
  return fmt::format(R"({{"target_device":{{"serial_number":"S"}},"version":{{{}}}}})", members);
}

// Folding success and failure into one string lets a table compare either with a single EXPECT_EQ,
// and an unexpected error appears in the failure output.
std::string decoded_or_error(std::string_view payload) {
  auto commands = parse_commands(payload);
  return commands ? debug(*commands) : commands.error().display();
}

TEST(ParseCommands, Accepted) {
  struct Case {
    const char* name;
    std::string payload;
    std::string debug;
  };
  // Parameters may come before the kind that gives them their type, and a nested "parameters"
  // inside an ignored member is not a duplicate. Records may also be arrays, with values in
  // declaration order. Inside a free-form value a repeated name keeps the last one, so "z":1 gives
  // way to [2.0,"é"]. The numeric bounds are 2^64 - 1 for the command id and 2^32 - 1 for the
  // version id. Reboot accepts an empty array or an object with unknown members, and repeated
  // command ids are not merged.
  const std::vector<Case> cases = {
      {"empty array", "[]", "[]"},
      {"white space around", " \t\r\n[ ]\n", "[]"},
      {"configuration update", list({el("1", kCustom, kConfig)}),
       "[Command { device_command_id: 1, parameters: " + kConfigDebug + " }]"},
      {"members in any order, others dropped",
       R"([{"parameters":)" + kConfig +
           R"(,"x":1,"device_command_id":1,"y":[{"parameters":0}],"command_short_name":)" +
           kCustom + R"(,"z":null}])",
       "[Command { device_command_id: 1, parameters: " + kConfigDebug + " }]"},
      {"positional records",
       list({el("1", kCustom, R"([true,30,["SN",{"b":1,"a":[1,-2,1.5]},null]])")}),
       "[Command { device_command_id: 1, parameters: " + kConfigDebug + " }]"},
      {"firmware update at the integer bounds, repeated name in a value",
       list(
           {el("18446744073709551615", kFirmware,
               version(R"("id":4294967295,"name":"n","identifier":"i","configuration_file_url":[],)"
                       R"("configuration":{"z":1,"z":[2.0,"\u00e9"]})"))}),
       R"([Command { device_command_id: 18446744073709551615, parameters: FirmwareUpdate()"
       R"(FirmwareUpdateParameters { target_device: TargetDeviceConfig { serial_number: "S" }, )"
       R"(version: VersionConfig { id: 4294967295, name: "n", identifier: "i", urls: [], )"
       R"(metadata: {"z": [2.0, "é"]} } }) }])"},
      {"firmware update positional",
       list({el("3", kFirmware, R"([["S"],[1,"n","i",["u1","u2"],null]])")}),
       R"([Command { device_command_id: 3, parameters: FirmwareUpdate(FirmwareUpdateParameters )"
       R"({ target_device: TargetDeviceConfig { serial_number: "S" }, version: VersionConfig { )"
       R"(id: 1, name: "n", identifier: "i", urls: ["u1", "u2"], metadata: null } }) }])"},
      {"reboot forms, repeated ids kept",
       list({el("5", kReboot, "{}"), el("5", kReboot, R"({"a":1})"), el("6", kReboot, "[]"),
             el("7", R"({"reboot":null})", "{}"), el("8", R"({"reboot":{}})", "{}")}),
       "[Command { device_command_id: 5, parameters: Reboot(RebootParameters) }, "
       "Command { device_command_id: 5, parameters: Reboot(RebootParameters) }, "
       "Command { device_command_id: 6, parameters: Reboot(RebootParameters) }, "
       "Command { device_command_id: 7, parameters: Reboot(RebootParameters) }, "
       "Command { device_command_id: 8, parameters: Reboot(RebootParameters) }]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded_or_error(c.payload), c.debug);
  }
}

// Failures found while reading, positioned where they occur.
TEST(ParseCommands, RejectedWhereFound) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  // Columns count from 1 and name the last character consumed. In the repeated id case the first
  // id's value is column 23, the comma 24, and the second key spans 25 to 43, so the error falls
  // on its closing quote, before the value is read. A wrongly typed scalar is reported at its end,
  // but a wrongly typed array or object before its opening bracket, hence column 0 for a bare
  // command and column 1 for [[]].
  const std::vector<Case> cases = {
      {"empty payload", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"one command not in a list", R"({"device_command_id":1})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {"element not an object", "[1]",
       "invalid type: integer `1`, expected struct Command at line 1 column 2"},
      {"element an array", "[[]]",
       "invalid type: sequence, expected struct Command at line 1 column 1"},
      {"trailing characters", "[] x", "trailing characters at line 1 column 4"},
      {"syntax error", R"([{"device_command_id":1,}])", "trailing comma at line 1 column 25"},
      {"repeated id", R"([{"device_command_id":1,"device_command_id":2}])",
       "duplicate field `device_command_id` at line 1 column 43"},
      {"id as a string of digits", R"([{"device_command_id":"1"}])",
       R"(invalid type: string "1", expected u64 at line 1 column 25)"},
      {"id as a float", R"([{"device_command_id":7.0}])",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 25"},
      {"negative id", R"([{"device_command_id":-1}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded_or_error(c.payload), c.error);
  }
}

// Failures of the members set aside are found once the element has closed, so
// they are reported just after its closing brace.
TEST(ParseCommands, RejectedAfterTheElement) {
  struct Case {
    const char* name;
    std::string element;
    std::string message;
  };
  // Swaps the first occurrence of a fragment in a copy of kConfig. The fragment must exist:
  // otherwise find returns npos and replace throws std::out_of_range.
  const auto cfg = [](std::string_view from, std::string_view to) {
    std::string s = kConfig;
    s.replace(s.find(from), from.size(), to);
    return el("1", kCustom, s);
  };
  // The messages also fix which fault wins. Once kind and parameters have both been seen, the
  // parameters are decoded before any later member is considered, so a null parameters value is
  // reported ahead of a second "parameters"; if the first value is valid, the duplicate is
  // reported instead. With no kind, the missing kind is named whether or not parameters are
  // present. When name and configuration are both absent from a version, name comes first by
  // declaration order. Unlike free-form values, records refuse repeated members.
  const std::vector<Case> cases = {
      {"no id", R"({"command_short_name":"reboot","parameters":{}})",
       "missing field `device_command_id`"},
      {"retry timeout above u32", cfg("30", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"deep update as a string", cfg("true", R"("true")"),
       R"(invalid type: string "true", expected a boolean)"},
      {"serial number not a string", cfg(R"("SN")", "1"),
       "invalid type: integer `1`, expected a string"},
      {"reboot without parameters", R"({"device_command_id":1,"command_short_name":"reboot"})",
       "missing field `parameters`"},
      {"reboot parameters null", el("1", kReboot, "null"),
       "invalid type: null, expected struct RebootParameters"},
      {"reboot parameters a non-empty array", el("1", kReboot, "[1]"),
       "invalid length 1, expected 0 elements in sequence"},
      {"kind names are case-sensitive", el("1", R"("Reboot")", "{}"),
       "unknown variant `Reboot`, expected one of `custom-configuration-update`, "
       "`firmware-update`, `reboot`"},
      {"kind object holding a value", el("1", R"({"reboot":1})", "{}"),
       "invalid type: integer `1`, expected unit"},
      {"kind object empty", el("1", "{}", "{}"),
       "invalid value: map, expected map with a single key"},
      {"kind object with two members", el("1", R"({"reboot":null,"x":null})", "{}"),
       "invalid value: map, expected map with a single key"},
      {"kind a number", el("1", "5", "{}"), "invalid type: integer `5`, expected string or map"},
      {"kind null", el("1", "null", "{}"), "invalid type: null, expected string or map"},
      {"neither kind nor parameters", R"({"device_command_id":1,"other":2})",
       "missing field `command_short_name`"},
      {"parameters without kind", R"({"parameters":{},"device_command_id":1})",
       "missing field `command_short_name`"},
      {"two parameters before the kind",
       R"({"parameters":{},"device_command_id":1,"parameters":{},"command_short_name":"reboot"})",
       "duplicate field `parameters`"},
      {"two parameters after the kind",
       R"({"command_short_name":"reboot","parameters":{},"parameters":{},"device_command_id":1})",
       "duplicate field `parameters`"},
      {"two kinds",
       R"({"command_short_name":"reboot","command_short_name":"reboot","parameters":{},"device_command_id":1})",
       "duplicate field `command_short_name`"},
      {"bad parameters reported before a third relevant member",
       R"({"command_short_name":"reboot","parameters":null,"parameters":{},"device_command_id":1})",
       "invalid type: null, expected struct RebootParameters"},
      {"positional record too short", el("1", kCustom, "[true,30]"),
       "invalid length 2, expected struct ConfigUpdateParameters with 3 elements"},
      {"positional record too long", el("1", kCustom, R"([true,30,["S",1,2],4])"),
       "invalid length 4, expected 3 elements in sequence"},
      {"firmware target positional too long",
       el("1", kFirmware, R"([["S",2],[1,"n","i",[],null]])"),
       "invalid length 2, expected 1 element in sequence"},
      {"firmware target positional too short", el("1", kFirmware, R"([[],[1,"n","i",[],null]])"),
       "invalid length 0, expected struct TargetDeviceConfig with 1 element"},
      {"version positional too short", el("1", kFirmware, R"([["S"],[1,"n","i",[]]])"),
       "invalid length 4, expected struct VersionConfig with 5 elements"},
      {"urls as one string",
       el("1", kFirmware,
          version(
              R"("id":1,"name":"n","identifier":"i","configuration_file_url":"u","configuration":0)")),
       R"(invalid type: string "u", expected a sequence)"},
      {"url not a string",
       el("1", kFirmware,
          version(
              R"("id":1,"name":"n","identifier":"i","configuration_file_url":[1],"configuration":0)")),
       "invalid type: integer `1`, expected a string"},
      {"absent members named in declaration order",
       el("1", kFirmware, version(R"("id":1,"identifier":"i","configuration_file_url":[])")),
       "missing field `name`"},
      {"repeated member of a record",
       el("1", kFirmware,
          version(
              R"("id":1,"id":2,"name":"n","identifier":"i","configuration_file_url":[],"configuration":0)")),
       "duplicate field `id`"},
      {"version id a float",
       el("1", kFirmware,
          version(
              R"("id":1.5,"name":"n","identifier":"i","configuration_file_url":[],"configuration":0)")),
       "invalid type: floating point `1.5`, expected u32"},
      {"version id negative",
       el("1", kFirmware,
          version(
              R"("id":-3,"name":"n","identifier":"i","configuration_file_url":[],"configuration":0)")),
       "invalid value: integer `-3`, expected u32"},
      {"configuration parameters null", el("1", kCustom, "null"),
       "invalid type: null, expected struct ConfigUpdateParameters"},
      {"firmware parameters a string", el("1", kFirmware, R"("x")"),
       R"(invalid type: string "x", expected struct FirmwareUpdateParameters)"},
      {"version a number",
       el("1", kFirmware, R"({"target_device":{"serial_number":"S"},"version":1})"),
       "invalid type: integer `1`, expected struct VersionConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = "[" + c.element + "]";
    // The element is followed by just the closing bracket, so its last brace is at column size -
    // 1. For the reboot without parameters the payload has 55 characters and the error is at
    // column 54.
    EXPECT_EQ(decoded_or_error(payload),
              fmt::format("{} at line 1 column {}", c.message, payload.size() - 1));
  }
}

TEST(ParseCommands, OneBadElementRejectsTheWholeMessage) {
  std::string bad = kConfig;
  // -1 is well-formed JSON but outside u32, so the failure comes from typing the parameters and
  // not from syntax.
  bad.replace(bad.find("30"), 2, "-1");
  const std::string good = el("1", kCustom, kConfig);
  const std::string bad_element = el("2", kCustom, bad);
  // Two valid commands precede the bad one, showing that those already parsed are not returned
  // alongside the error.
  const std::string payload = list({good, good, bad_element, good});
  // A zero-based offset plus the length gives the one-based column of the last character: an
  // element of 10 characters at offset 1 ends at column 11.
  EXPECT_EQ(decoded_or_error(payload),
            fmt::format("invalid value: integer `-1`, expected u32 at line 1 column {}",
                        payload.find(bad_element) + bad_element.size()));

  // Columns restart after a line break: the closing brace is on the fifth line behind two spaces,
  // hence column 3.
  const std::string multiline =
      "[\n  {\n    \"device_command_id\": 1,\n    \"command_short_name\": \"reboot\"\n  }\n]";
  EXPECT_EQ(decoded_or_error(multiline), "missing field `parameters` at line 5 column 3");
}

// Levels count the top-level array, the element object and every record.
TEST(ParseCommands, NestingLimit) {
  // Builds arrays inside arrays, so nested(2) is [[]].
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // Levels 1 to 4: list, element, parameters, target device; the value adds the rest.
  const auto payload = [&](std::size_t total) {
    // The total must be at least 4, since total - 4 is unsigned and would wrap below that. A total
    // of 127 puts 123 arrays in the value.
    return list({el("1", kCustom,
                    R"({"deep_update":true,"retry_timeout":1,"target_device":{"serial_number":"S",)"
                    R"("actual_configuration":)" +
                        nested(total - 4) + R"(,"new_configuration":null}})")});
  };
  // 127 is the deepest level accepted and 128 the first refused, so the two calls hold the limit
  // from both sides.
  auto ok = parse_commands(payload(127));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  const auto refused = parse_commands(payload(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("recursion limit exceeded at line 1 column "))
      << refused.error().display();

  // An ignored member counts the same.
  const std::string ignored = R"([{"device_command_id":1,"x":)" + nested(125) + "}]";
  // List and element make two levels, so 125 arrays reach 127 and reading completes; the complaint
  // left is the absent command member. One more array reaches 128, and the limit is reported
  // instead.
  EXPECT_TRUE(parse_commands(ignored).error().display().starts_with("missing field"));
  EXPECT_TRUE(parse_commands(R"([{"device_command_id":1,"x":)" + nested(126) + "}]")
                  .error()
                  .display()
                  .starts_with("recursion limit exceeded"));
}

TEST(ParseCommands, AnyJsonValueKeepsNumberClasses) {
  // The list probes the edges of number storage: 18446744073709551615 is 2^64 - 1, the largest
  // unsigned value, and -9223372036854775808 is -2^63, the smallest signed one.
  // 18446744073709551616 fits neither and becomes floating point, as does 1e2 because of its
  // exponent, although its value is whole.
  const auto cmds = parse_commands(list({el(
      "1", kCustom,
      R"({"deep_update":false,"retry_timeout":0,"target_device":{"serial_number":"",)"
      R"("actual_configuration":[0,-0,18446744073709551615,-9223372036854775808,1e2,18446744073709551616],)"
      R"("new_configuration":"s"}})")}));
  ASSERT_TRUE(cmds.has_value()) << cmds.error().display();
  // std::get throws if the command was decoded as another kind, which fails the test here.
  const auto& p =
      std::get<CommandParameters::CustomConfigurationUpdate>(cmds->at(0).parameters.kind)
          .parameters;
  const nlohmann::json& a = p.target_device.actual_configuration;
  EXPECT_TRUE(a[0].is_number_unsigned());
  // An integer has no negative zero, so floating point is what preserves the sign.
  EXPECT_TRUE(a[1].is_number_float());  // minus zero
  EXPECT_EQ(a[2].get<std::uint64_t>(), 18446744073709551615ull);
  // In nlohmann::json is_number_integer is also true for unsigned values, so the second condition
  // is needed to prove signed storage.
  EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(p.target_device.new_configuration, "s");
}

}  // namespace
}  // namespace corvanta::sdk_mqtt
