/*
 * Exercises reading, writing, comparing and debug-printing of three JSON state documents:
 * provisioning, device configuration and reboot. Read tests feed text to the parsers and check
 * either the value or the exact error with its line and column; write tests compare the output
 * with literals or fixture files and mostly read it back. The provisioning samples are shared by
 * the write, equality, debug and certificate tests, so changing one affects all of these.
 * Certificate checks work on real files in a temporary directory made for each test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/app_core/state/device_configuration.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/app_core/state/reboot_state.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {

// Failures show values in their debug form.
void PrintTo(const ProvisioningState& s, std::ostream* os) {
  *os << debug(s);
}
// GoogleTest finds these overloads by argument-dependent lookup, which ignores using-directives,
// so moving them into the unnamed namespace below would hide them and failures would lose the
// debug form.
void PrintTo(const DeviceConfiguration& s, std::ostream* os) {
  *os << debug(s);
}
void PrintTo(const RebootState& s, std::ostream* os) {
  *os << debug(s);
}

namespace {

namespace fs = std::filesystem;

// The text is compared byte for byte with the writers' output, so a fixture must match in
// indentation and in its final line break too.
std::string fixture(const std::string& name) {
  return test::read_file(std::string(STATE_FIXTURES) + "/" + name);
}

// Error rows mark the expected position with '|' (the column is the number of
// bytes before the marker on its line); the marker is removed before reading.
struct ErrorRow {
  // The JSON text with its marker. The first '|' counts as the marker, so the JSON before it must
  // not contain that character.
  std::string marked;
  // The error text without the position, which expected_error appends.
  std::string message;
};

// A row without a marker makes find return npos, and erase then throws std::out_of_range, so a
// forgotten marker cannot pass unnoticed.
std::string unmark(const std::string& marked) {
  std::string text = marked;
  text.erase(text.find('|'), 1);
  return text;
}

std::string expected_error(const ErrorRow& row) {
  const std::size_t at = row.marked.find('|');
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (row.marked[i] == '\n') {
      // The break itself belongs to no column of the new line, so a marker one byte after it
      // yields column 1.
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return row.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The parser is a template parameter because the three parse functions return different result
// types. The return type must stay void, as ASSERT_FALSE needs it. A failed ASSERT ends only this
// helper, skipping the remaining rows, and the calling test goes on.
template <class Parse>
void expect_errors(const std::vector<ErrorRow>& rows, Parse parse) {
  for (const auto& row : rows) {
    auto r = parse(unmark(row.marked));
    ASSERT_FALSE(r) << row.marked;
    EXPECT_EQ(r.error().display(), expected_error(row)) << row.marked;
  }
}

// ---- provisioning.json ----

constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum ProvisioningKind";

// These fragments are single members without surrounding braces, to be combined by doc. A
// provisioned identity carries a registry and goes with mqtt; a shelf identity carries an
// asset_type and goes with api_base_url. The read tests depend on these differences to select a
// kind.
const std::string kSchema = R"("schema": {"version": 0})";
const std::string kIdentity =
    R"("identity": {"serial": "S", "project": 1, "region": 2, "registry": 3})";
const std::string kMqtt = R"("mqtt": {"broker": {"host": "h", "port": 8883}})";
const std::string kShelfIdentity =
    R"("identity": {"serial": "S", "asset_type": -5, "project": 1, "region": 2})";
const std::string kApi = R"("api_base_url": "https://api")";

// Joins the members in the given order and does not remove repeats, which lets a row hold a
// duplicate. The size is above 1 once something follows the opening brace, so the first member
// gets no comma. The output has no line break of its own.
std::string doc(std::initializer_list<std::string> members) {
  std::string out = "{";
  for (const auto& m : members) out += (out.size() > 1 ? ", " : "") + m;
  return out + "}";
}

// Extends an otherwise complete provisioned identity, so a mismatch in such a row comes from the
// added member.
std::string identity_with(const std::string& member) {
  return R"("identity": {"serial": "S", "project": 1, "region": 2, "registry": 3, )" + member + "}";
}

// The certificate is raw JSON text, not a string to be quoted, so null, objects, arrays and an
// already quoted string can all be passed.
std::string with_cert(const std::string& cert) {
  return identity_with("\"certificate\": " + cert);
}

// Unprovisioned is what remains when neither accessor yields a value, so a new kind would be
// reported under that name until it gets a test of its own here.
const char* kind_name(const ProvisioningState& s) {
  if (s.provisioned()) return "Provisioned";
  if (s.shelf()) return "Shelf";
  return "Unprovisioned";
}

TEST(ProvisioningStateRead, KindIsFoundFromTheMembers) {
  struct Row {
    std::string doc;
    std::string kind;  // or "-" when no kind matches
  };
  const std::string good_cert =
      R"({"type": "rsa", "private": {"path": "a"}, "public": {"path": "b"}})";
  // The document has no tag, so its members decide. A lone schema is Unprovisioned, but one
  // unknown member beside it leaves no match, while the same kind of extra next to complete
  // provisioned members is ignored. A wrong type, a range overflow or a duplicate inside a
  // candidate also gives "-" and not a specific error. In object form the certificate may be left
  // out; in array form its place must be filled, if only with null.
  const std::vector<Row> rows = {
      {doc({kSchema}), "Unprovisioned"},
      {doc({kSchema, R"("note": 1)"}), "-"},
      {doc({kSchema, kIdentity, kMqtt}), "Provisioned"},
      {doc({kIdentity, R"("extra": {"x": [1]})", kMqtt, R"("schema": [0])"}), "Provisioned"},
      {doc({kSchema, kShelfIdentity, kApi}), "Shelf"},
      // Both complete shapes: the provisioned reading is tried first.
      {doc({kSchema,
            R"("identity": {"serial": "S", "asset_type": 1, "project": 1, "region": 2, "registry": 3})",
            kMqtt, kApi}),
       "Provisioned"},
      {doc({kSchema, R"("identity": {"serial": "S", "project": 1, "region": 2})", kApi}), "-"},
      {doc({kSchema, kIdentity}), "-"},
      {doc({kSchema, kMqtt}), "-"},
      {doc({kSchema, kIdentity, kIdentity, kMqtt}), "-"},
      // Ranges and number classes.
      {doc({kSchema, kIdentity, R"("mqtt": {"broker": {"host": "h", "port": 65535}})"}),
       "Provisioned"},
      {doc({kSchema, kIdentity, R"("mqtt": {"broker": {"host": "h", "port": 65536}})"}), "-"},
      {doc({kSchema, kIdentity, R"("mqtt": {"broker": {"host": "h", "port": -1}})"}), "-"},
      {doc({kSchema, kIdentity, R"("mqtt": {"broker": {"host": "h", "port": "8883"}})"}), "-"},
      {doc({kSchema, kIdentity, R"("mqtt": {"broker": {"host": 1, "port": 8883}})"}), "-"},
      {doc({kSchema,
            R"("identity": {"serial": "S", "project": 4294967296, "region": 2, "registry": 3})",
            kMqtt}),
       "-"},
      {doc({kSchema, R"("identity": {"serial": "S", "project": 1.0, "region": 2, "registry": 3})",
            kMqtt}),
       "-"},
      {doc({kSchema, R"("identity": {"serial": "S", "project": 1e3, "region": 2, "registry": 3})",
            kMqtt}),
       "-"},
      {doc({kSchema, R"("identity": {"serial": "S", "project": 1, "region": 2, "registry": "3"})",
            kMqtt}),
       "-"},
      {doc({kSchema,
            R"("identity": {"serial": "S", "asset_type": -2147483648, "project": 1, "region": 2})",
            kApi}),
       "Shelf"},
      {doc({kSchema,
            R"("identity": {"serial": "S", "asset_type": 2147483648, "project": 1, "region": 2})",
            kApi}),
       "-"},
      // Certificate forms.
      {doc({kSchema, with_cert("null"), kMqtt}), "Provisioned"},
      {doc({kSchema, with_cert(good_cert), kMqtt}), "Provisioned"},
      {doc({kSchema,
            with_cert(
                R"({"private": {"path": "a"}, "note": 1, "type": "rsa", "public": {"path": "b"}})"),
            kMqtt}),
       "Provisioned"},
      {doc({kSchema, with_cert(R"({"type": 0, "private": {"path": "a"}, "public": {"path": "b"}})"),
            kMqtt}),
       "Provisioned"},
      {doc({kSchema, with_cert(R"(["rsa", {"path": "a"}, {"path": "b"}])"), kMqtt}), "Provisioned"},
      {doc({kSchema,
            with_cert(R"({"type": "RSA", "private": {"path": "a"}, "public": {"path": "b"}})"),
            kMqtt}),
       "-"},
      {doc({kSchema, with_cert(R"({"private": {"path": "a"}, "public": {"path": "b"}})"), kMqtt}),
       "-"},
      {doc({kSchema,
            with_cert(
                R"({"type": "rsa", "type": "rsa", "private": {"path": "a"}, "public": {"path": "b"}})"),
            kMqtt}),
       "-"},
      {doc({kSchema, with_cert(R"({"type": "rsa", "private": "a", "public": {"path": "b"}})"),
            kMqtt}),
       "-"},
      {doc({kSchema,
            with_cert(
                R"({"type": "rsa", "private": {"path": "a", "mode": 1}, "public": {"path": "b"}})"),
            kMqtt}),
       "-"},
      {doc({kSchema, with_cert(R"({"type": "rsa", "private": {}, "public": {"path": "b"}})"),
            kMqtt}),
       "-"},
      {doc({kSchema,
            with_cert(R"({"type": "rsa", "private": {"file": "a"}, "public": {"path": "b"}})"),
            kMqtt}),
       "-"},
      {doc({kSchema,
            with_cert(R"({"type": "rsa", "private": {"path": 1}, "public": {"path": "b"}})"),
            kMqtt}),
       "-"},
      {doc({kSchema, with_cert(R"({"type": "rsa", "private": {"path": "a"}})"), kMqtt}), "-"},
      {doc({kSchema, with_cert(R"(["rsa", {"path": "a"}, {"path": "b"}, {"path": "c"}])"), kMqtt}),
       "-"},
      {doc({kSchema, with_cert("\"rsa\""), kMqtt}), "-"},
      // Records in array form, all members present.
      {doc({kSchema, R"("identity": ["S", 1, 2, 3, null])", R"("mqtt": [["h", 8883]])"}),
       "Provisioned"},
      {doc({kSchema, R"("identity": ["S", 1, 2, 3])", kMqtt}), "-"},
      {doc({kSchema, R"("identity": ["S", 1, 2, 3, null, 4])", kMqtt}), "-"},
  };
  for (const auto& row : rows) {
    auto r = parse_provisioning_state(row.doc);
    if (row.kind == "-") {
      // Fatal on purpose: error() is read next and needs a failed result.
      ASSERT_FALSE(r) << row.doc;
      // Placed just after the closing brace of the document.
      EXPECT_EQ(r.error().display(),
                std::string(kNoVariant) + " at line 1 column " + std::to_string(row.doc.size()))
          << row.doc;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(r) << row.doc << ": " << r.error().display();
      EXPECT_EQ(kind_name(*r), row.kind) << row.doc;
    }
  }
}

TEST(ProvisioningStateRead, DocumentAndSchemaErrors) {
  // The marker shows how far the reader got. A duplicate is reported right after the repeated key,
  // before its value, and a missing field after the closing brace. A version of -1 or 4294967296
  // is an integer out of range, an "invalid value", whereas 18446744073709551616 no longer fits 64
  // bits and is reported as a floating point number, an "invalid type". In the nesting row the
  // document object and 126 brackets make 127 levels, and the next bracket is refused.
  expect_errors(
      {
          {"|", "EOF while parsing a value"},
          {"|[]", "invalid type: sequence, expected struct ProvisioningState"},
          {"null|", "invalid type: null, expected struct ProvisioningState"},
          {"{}|", "missing field `schema`"},
          {R"({"identity": 1}|)", "missing field `schema`"},
          {R"({"schema": {"version": 0}, "schema"|: {"version": 0}})", "duplicate field `schema`"},
          {R"({"schema": {"version": -1|}})", "invalid value: integer `-1`, expected u32"},
          {R"({"schema": {"version": 4294967296|}})",
           "invalid value: integer `4294967296`, expected u32"},
          {R"({"schema": {"version": 1.0|}})", "invalid type: floating point `1.0`, expected u32"},
          {R"({"schema": {"version": 18446744073709551616|}})",
           "invalid type: floating point `1.8446744073709552e19`, expected u32"},
          {R"({"schema": {"version": "0"|}})", "invalid type: string \"0\", expected u32"},
          {R"({"schema": {"note": "x"}|})", "missing field `version`"},
          {R"({"schema": {"version": 0, "version"|: 1}})", "duplicate field `version`"},
          {R"({"schema": []|})", "invalid length 0, expected struct Schema with 1 element"},
          {R"({"schema": [7, 8|]})", "trailing characters"},
          {R"({"schema": 0|})", "invalid type: integer `0`, expected struct Schema"},
          {R"({"schema": {"version": 0}} x|)", "trailing characters"},
          {R"({"schema": {"version": 0}}{|})", "trailing characters"},
          {R"({"schema": {"version": 0}, "x": [1,]|})", "trailing comma"},
          {R"({"schema": {"version": 0}, "x": )" + std::string(126, '[') + "[|]" + "}",
           "recursion limit exceeded"},
          {"{\n  \"schema\": {\n    \"version\": 0\n  },\n  \"note\": true\n}|",
           std::string(kNoVariant)},
      },
      parse_provisioning_state);
}

TEST(ProvisioningStateRead, SchemaForms) {
  // A schema may be an array of its members or an object with unknown extras. 4294967295 is the
  // largest u32, one below the value refused in the error table.
  for (const auto& [text, version] : std::vector<std::pair<std::string, std::uint32_t>>{
           {R"({"schema": [7]})", 7},
           {R"({"schema": {"version": 7, "note": "x"}})", 7},
           {R"({"schema": {"version": 4294967295}})", 4294967295u},
       }) {
    auto r = parse_provisioning_state(text);
    ASSERT_TRUE(r) << text << ": " << r.error().display();
    // Checking the number as well as the kind shows that the version survives each form and is not
    // replaced by the default 0.
    EXPECT_EQ(r->schema.version, version) << text;
    EXPECT_TRUE(r->is_unprovisioned()) << text;
  }
  // A set-aside member one level below the limit is still read.
  auto at_limit = parse_provisioning_state(R"({"schema": {"version": 0}, "x": )" +
                                           std::string(126, '[') + std::string(126, ']') + "}");
  // The document object plus 126 arrays makes 127 levels. The parse still fails, because the extra
  // member fits no kind, but that message proves the text was read to its end without meeting the
  // nesting limit.
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(at_limit.error().message.starts_with("data did not match"))
      << at_limit.error().message;
}

// Matches the fixture provisioned.json field by field, so a change here needs the same change
// there and in the debug test. The key paths are relative, which lets the certificate tests create
// those files in their own directory.
ProvisioningState provisioned_sample() {
  ProvisioningState s;
  ProvisionedState p;
  p.identity = {"SN-0001", 1, 2, 3, Cert{{"rsa_private.pem"}, {"rsa_public.pem"}}};
  p.mqtt.broker = {"mqtt.example.net", 8883};
  s.kind = p;
  return s;
}

// The shelf counterpart, tied to shelf.json. It has a negative asset_type and no certificate, so
// it serves both as a sign test and as the case with nothing to check on disk.
ProvisioningState shelf_sample() {
  ProvisioningState s;
  s.kind = ShelfState{{"SN-0002", -7, 1, 2, std::nullopt}, "https://devices.example.net/api"};
  return s;
}

TEST(ProvisioningStateWrite, GoldenDocuments) {
  auto unprovisioned = serialize_provisioning_state(ProvisioningState{});
  ASSERT_TRUE(unprovisioned);
  // Pins the layout: two spaces per level, no line break at the end, and no member for the kind,
  // since a lone schema already reads as Unprovisioned.
  EXPECT_EQ(*unprovisioned, "{\n  \"schema\": {\n    \"version\": 0\n  }\n}");

  auto provisioned = serialize_provisioning_state(provisioned_sample());
  ASSERT_TRUE(provisioned);
  EXPECT_EQ(*provisioned, fixture("provisioned.json"));

  auto shelf = serialize_provisioning_state(shelf_sample());
  ASSERT_TRUE(shelf);
  EXPECT_EQ(*shelf, fixture("shelf.json"));
}

TEST(ProvisioningStateWrite, ReadsBackWhatItWrites) {
  // One state of each kind, so the writer's output for each must lead the untagged reader back to
  // the same kind.
  for (const auto& state : {ProvisioningState{}, provisioned_sample(), shelf_sample()}) {
    auto text = serialize_provisioning_state(state);
    ASSERT_TRUE(text);
    auto back = parse_provisioning_state(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, state) << *text;
    // The second write must give the same text. Equality alone would miss a changed path spelling,
    // because paths compare by components.
    EXPECT_EQ(serialize_provisioning_state(*back).value(), *text);
  }
}

TEST(ProvisioningStateWrite, UnknownMembersAreDroppedAndNullCertificateWritten) {
  // Holds one unknown member at the top level and one inside identity, and no certificate.
  // Equality with shelf_sample shows that the extras leave no trace in the value, and the
  // comparison with the fixture shows the same for the written text.
  const std::string text =
      R"({"schema": {"version": 0}, "extra": 1,
          "identity": {"serial": "SN-0002", "asset_type": -7, "project": 1, "region": 2, "x": []},
          "api_base_url": "https://devices.example.net/api"})";
  auto state = parse_provisioning_state(text);
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(*state, shelf_sample());
  EXPECT_EQ(serialize_provisioning_state(*state), fixture("shelf.json"));
}

TEST(ProvisioningStateWrite, StringsEscapeOnlyWhatJsonNeeds) {
  ProvisioningState s = shelf_sample();
  // Covers a quote, a backslash, a control byte, a line break, a two-byte UTF-8 character and a
  // slash.
  std::get<ShelfState>(s.kind).identity.serial = "a\"b\\c\x01\n\xc3\xa9/";
  auto text = serialize_provisioning_state(s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("serial": "a\"b\\c\u0001\n)"
                       "\xc3\xa9/\""),
            std::string::npos)
      << *text;
  auto back = parse_provisioning_state(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(ProvisioningStateWrite, NonUtf8PathFailsTheWrite) {
  ProvisioningState s = provisioned_sample();
  // The byte ff cannot occur in UTF-8, so JSON cannot hold this path. The write must fail as a
  // whole and not store an altered file name.
  std::get<ProvisionedState>(s.kind).identity.certificate->public_key.path = "key\xff.pem";
  auto text = serialize_provisioning_state(s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "path contains invalid UTF-8 characters");
  // The same failure must come through the store interface unchanged.
  auto stored = StoreFormat<ProvisioningState>::serialize(s);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(debug(stored.error()),
            "Error(\"path contains invalid UTF-8 characters\", line: 0, column: 0)");
}

TEST(ProvisioningStateStore, FormatErrorCarriesTheReaderError) {
  auto r = StoreFormat<ProvisioningState>::parse("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(debug(r.error()), "Error(\"EOF while parsing a value\", line: 1, column: 0)");
  // The store's default is the unprovisioned state with schema version 0.
  EXPECT_EQ(StoreFormat<ProvisioningState>::default_value(), ProvisioningState{});
}

TEST(ProvisioningStateEquality, PathsCompareByComponents) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  // Repeated slashes, a trailing slash and a "." after the first component make no difference. A
  // leading "." does count, so "./rsa.pem" and "rsa.pem" differ, and ".." is kept and not
  // resolved. The == of std::filesystem::path is no substitute, as it treats an inner "." and a
  // trailing slash as differences.
  const std::vector<Row> rows = {
      {"rsa_private.pem", "rsa_private.pem", true},
      {"keys//rsa.pem", "keys/rsa.pem", true},
      {"keys/./rsa.pem", "keys/rsa.pem", true},
      {"keys/rsa.pem/", "keys/rsa.pem", true},
      {"//etc///keys", "/etc/keys", true},
      {"/./etc", "/etc", true},
      {".", "./", true},
      {"a/.", "a", true},
      {"./rsa.pem", "rsa.pem", false},
      {"/rsa.pem", "rsa.pem", false},
      {"keys/../rsa.pem", "rsa.pem", false},
      {".hidden", "hidden", false},
      {"Rsa.pem", "rsa.pem", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(KeyLocation{row.a} == KeyLocation{row.b}, row.equal) << row.a << " vs " << row.b;
    // The swapped comparison guards symmetry, since a normalisation applied to one side only could
    // pass in one direction.
    EXPECT_EQ(KeyLocation{row.b} == KeyLocation{row.a}, row.equal) << row.b << " vs " << row.a;
  }
}

// Differs from provisioned_sample in the private key path alone, so a comparison of two such
// states rests on that path.
ProvisioningState with_private_key(const char* path) {
  ProvisioningState s = provisioned_sample();
  std::get<ProvisionedState>(s.kind).identity.certificate->private_key.path = path;
  return s;
}

TEST(ProvisioningStateEquality, ReplaceOnlyWhenSomethingDiffers) {
  // The steps below build on each other: each successful replace changes what the next one is
  // compared with, so their order matters.
  ProvisioningState current = with_private_key("keys/rsa_private.pem");

  EXPECT_FALSE(replace_provisioning_state(current, with_private_key("keys//rsa_private.pem/")));
  // The equal value was dropped: the current one keeps its own text.
  EXPECT_EQ(current.certificate()->private_key.path, "keys/rsa_private.pem");
  // A clone must compare equal to its source, otherwise storing an unchanged state would count as
  // a change.
  EXPECT_FALSE(replace_provisioning_state(current, clone_provisioning_state(current)));

  // A leading "." is a component of its own.
  EXPECT_TRUE(replace_provisioning_state(current, with_private_key("./keys/rsa_private.pem")));
  // A result of true has to mean that the new value was taken over, including its spelling.
  EXPECT_EQ(current.certificate()->private_key.path, "./keys/rsa_private.pem");

  // Copied from the current state so that the port is the only difference.
  ProvisioningState other_port = current;
  std::get<ProvisionedState>(other_port.kind).mqtt.broker.port = 1883;
  EXPECT_TRUE(replace_provisioning_state(current, other_port));
  EXPECT_EQ(current.provisioned()->mqtt.broker.port, 1883);

  // Only the certificate is removed, which shows that present and absent count as different.
  ProvisioningState no_cert = current;
  std::get<ProvisionedState>(no_cert.kind).identity.certificate.reset();
  EXPECT_TRUE(replace_provisioning_state(current, no_cert));
  EXPECT_EQ(current.certificate(), nullptr);

  // Against the default state stored just below, this one differs in the schema version alone, so
  // its replacement proves that the schema takes part in the comparison.
  ProvisioningState version_one;
  version_one.schema.version = 1;
  EXPECT_TRUE(replace_provisioning_state(current, ProvisioningState{}));
  EXPECT_TRUE(replace_provisioning_state(current, version_one));
  EXPECT_TRUE(replace_provisioning_state(current, shelf_sample()));
}

TEST(ProvisioningStateDebug, Forms) {
  EXPECT_EQ(provisioning_state_debug(ProvisioningState{}),
            "ProvisioningState { schema: Schema { version: 0 }, kind: Unprovisioned }");
  EXPECT_EQ(provisioning_state_debug(provisioned_sample()),
            "ProvisioningState { schema: Schema { version: 0 }, kind: "
            "Provisioned(ProvisionedState { identity: ProvisionedIdentity { serial: \"SN-0001\", "
            "project: 1, region: 2, registry: 3, certificate: Some(Rsa { private: "
            "Path(\"rsa_private.pem\"), public: Path(\"rsa_public.pem\") }) }, mqtt: "
            "MqttStateConfig { broker: MqttBrokerConfig { host: \"mqtt.example.net\", port: 8883 "
            "} } }) }");
  ProvisioningState shelf = shelf_sample();
  // Debug output must cope with a path the writer refuses: the byte ff appears as the four
  // characters \xff and the quote is escaped. The certificate also shows that both kinds print
  // theirs in the same form.
  std::get<ShelfState>(shelf.kind).identity.certificate = Cert{{"k\xff\"ey"}, {"/abs/pub.pem"}};
  EXPECT_EQ(provisioning_state_debug(shelf),
            "ProvisioningState { schema: Schema { version: 0 }, kind: Shelf(ShelfState { "
            "identity: ShelfIdentity { serial: \"SN-0002\", asset_type: -7, project: 1, region: "
            "2, certificate: Some(Rsa { private: Path(\"k\\xff\\\"ey\"), public: "
            "Path(\"/abs/pub.pem\") }) }, api_base_url: \"https://devices.example.net/api\" }) }");
}

// Flattens the result to one string, so that success and the error text can be compared by the
// same EXPECT_EQ.
std::string check(const fs::path& dir, const ProvisioningState& state) {
  auto r = check_certificate_files(dir, state);
  return r ? "ok" : r.error();
}

// GoogleTest builds a new object for each test, so every test starts with an empty directory of
// its own and leaves nothing for the next.
class CertificateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // created.
    char tmpl[] = "/tmp/state_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes a symbolic link itself and not what it points to, so links made by a test do not lead
  // the deletion outside the directory.
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the file exists with its
  // content when touch returns.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  fs::path dir_;
};

TEST_F(CertificateFiles, BothKeyFilesMustExist) {
  const ProvisioningState state = provisioned_sample();
  const std::string missing = "certificate files not found.";
  EXPECT_EQ(check(dir_, state), missing);
  // One key of the two is not enough, and the error is the same as with none.
  touch("rsa_private.pem");
  EXPECT_EQ(check(dir_, state), missing);
  fs::create_directory(dir_ / "rsa_public.pem");  // any kind of file counts
  EXPECT_EQ(check(dir_, state), "ok");
  fs::remove(dir_ / "rsa_private.pem");
  EXPECT_EQ(check(dir_, state), missing);
  fs::create_symlink(dir_ / "nowhere", dir_ / "rsa_private.pem");  // dangling link
  // The link is followed, so it is its target that must exist: creating "nowhere" turns the same
  // link into a valid key file.
  EXPECT_EQ(check(dir_, state), missing);
  touch("nowhere");
  EXPECT_EQ(check(dir_, state), "ok");
  // A path read from the file may hold a NUL byte: it names no file.
  ProvisioningState nul = state;
  // The length 16 counts 14 characters of name, the NUL and the x. Without it the string would end
  // at the NUL and name rsa_public.pem, which exists here, and the check would succeed.
  std::get<ProvisionedState>(nul.kind).identity.certificate->public_key.path =
      std::string("rsa_public.pem\0x", 16);
  EXPECT_EQ(check(dir_, nul), missing);
}

TEST_F(CertificateFiles, AbsolutePathsAreUsedAsTheyAre) {
  touch("priv.pem");
  touch("pub.pem");
  ProvisioningState state = shelf_sample();
  std::get<ShelfState>(state.kind).identity.certificate =
      Cert{{dir_ / "priv.pem"}, {dir_ / "pub.pem"}};
  // The given directory does not exist, so success shows that it is not put in front of absolute
  // paths. With a shelf state this also covers the certificate of that kind.
  EXPECT_EQ(check("/nonexistent-state-dir", state), "ok");
}

TEST_F(CertificateFiles, NothingToCheckWithoutCertificate) {
  const fs::path nowhere = dir_ / "does-not-exist";
  EXPECT_EQ(check(nowhere, ProvisioningState{}), "ok");
  EXPECT_EQ(check(nowhere, shelf_sample()), "ok");
  // The counterpart to the two results above: in the same missing directory a state with a
  // certificate fails, so their "ok" comes from having none.
  EXPECT_EQ(check(nowhere, provisioned_sample()), "certificate files not found.");
}

// ---- device_config.json ----

std::string device_config(const std::string& config) {
  // The config is inserted as raw JSON, so malformed or oddly typed values can be passed
  // unchanged.
  return R"({"schema": {"version": 0}, "config": )" + config + "}";
}

TEST(DeviceConfigurationRead, ConfigForms) {
  struct Row {
    std::string config;
    std::string expected;  // debug form of the Config
  };
  // Type and value may come in either order. An unrecognised type reads as Undefined, and as names
  // are case-sensitive "BASE64" falls under this too. Padding may be complete, partial or absent:
  // "AQ", "AQ=" and "AQ==" each give the single byte 1. For the deepest row, 125 arrays inside the
  // config and document objects make 127 levels.
  const std::vector<Row> rows = {
      {R"({"type": "undefined"})", "Undefined"},
      {R"({"type": "undefined", "value": null})", "Undefined"},
      {R"({"type": "base64", "value": "AQID"})", "Base64([1, 2, 3])"},
      {R"({"value": "AQID", "note": 1, "type": "base64"})", "Base64([1, 2, 3])"},
      {R"({"type": "base64", "value": "AQ"})", "Base64([1])"},
      {R"({"type": "base64", "value": "AQ="})", "Base64([1])"},
      {R"({"type": "base64", "value": ""})", "Base64([])"},
      {R"({"type": "BASE64", "value": null})", "Undefined"},
      {R"({"type": "other"})", "Undefined"},
      {R"({"type": ""})", "Undefined"},
      {R"({"value": null, "type": "x"})", "Undefined"},
      {R"({"type": {"base64": null}, "value": "AQ=="})", "Base64([1])"},
      {R"(["base64", "AQID"])", "Base64([1, 2, 3])"},
      {R"(["undefined", null])", "Undefined"},
      // A skipped member at the deepest level allowed.
      {R"({"type": "undefined", "note": )" + std::string(125, '[') + std::string(125, ']') + "}",
       "Undefined"},
  };
  for (const auto& row : rows) {
    auto r = parse_device_configuration(device_config(row.config));
    ASSERT_TRUE(r) << row.config << ": " << r.error().display();
    // The debug form lists the payload as numbers, which keeps unprintable bytes readable in the
    // table and tells an empty payload from Undefined.
    EXPECT_EQ(debug(r->config), row.expected) << row.config;
  }
}

TEST(DeviceConfigurationRead, Errors) {
  // An opened document: a row supplies the config and the last brace. Its length counts towards
  // the expected column because the marker is searched in the joined text.
  const std::string p = R"({"schema": {"version": 0}, "config": )";
  // A value that precedes its type can be judged only once the type is known, so its error sits
  // later: after the closing brace, or directly after the type if another member follows. Symbols
  // are given as byte values, such as 32 for a space and 45 for '-'. "A" holds just 6 bits, too
  // few for a byte. "AR" is refused because R is 17, or 010001, and its low four bits, left over
  // after one byte, must be zero.
  expect_errors(
      {
          {p + R"({"type": "BASE64", "value": "AQID"|}})",
           "invalid type: string \"AQID\", expected unit variant Config::Undefined"},
          {p + R"({"value": "AQID", "type": "undefined"}|})",
           "invalid type: string \"AQID\", expected unit variant Config::Undefined"},
          {p + R"({"type": "undefined", "value": [|1]}})",
           "invalid type: sequence, expected unit variant Config::Undefined"},
          {p + R"({"type": "base64"}|})", "missing field `value`"},
          {p + R"({"value": "AQID"}|})", "missing field `type`"},
          {p + R"({}|})", "missing field `type`"},
          {p + R"({"type": "base64", "value": null|}})",
           "invalid type: null, expected a base64 encoded string"},
          {p + R"({"value": 5, "type": "base64"}|})",
           "invalid type: integer `5`, expected a base64 encoded string"},
          {p + R"({"type": "base64", "value": "AQ I"|}})", "Invalid symbol 32, offset 2."},
          {p + R"({"type": "base64", "value": "AQ\n"|}})", "Invalid symbol 10, offset 2."},
          {p + R"({"type": "base64", "value": "-_"|}})", "Invalid symbol 45, offset 0."},
          {p + R"({"type": "base64", "value": "AQ=A"|}})", "Invalid symbol 61, offset 2."},
          {p + R"({"type": "base64", "value": "A"|}})", "Invalid input length: 1"},
          {p + R"({"type": "base64", "value": "AR"|}})", "Invalid last symbol 82, offset 1."},
          {p + R"({"value": "A", "type": "base64"}|})", "Invalid input length: 1"},
          {p + R"({"value": "A", "type": "base64"|, "x": 1})", "Invalid input length: 1"},
          {p + R"({"type": "base64", "value": "AQ==", "type"|: "base64"}})",
           "duplicate field `type`"},
          {p + R"({"type": "base64", "type"|: "undefined"}})", "duplicate field `type`"},
          {p + R"({"value": 1, "value"|: 2}})", "duplicate field `value`"},
          {p + R"({"type": 5|}})", "expected value"},
          {p + R"({"type": {"base64": 1|}}})", "invalid type: integer `1`, expected unit"},
          {p + R"(["base64"]|})", "invalid length 1, expected adjacently tagged enum Config"},
          {p + R"([]|})", "invalid length 0, expected adjacently tagged enum Config"},
          {p + R"(["base64", "AQ==", 1|]})", "trailing characters"},
          {p + R"(null|})", "invalid type: null, expected adjacently tagged enum Config"},
          {R"({"schema": {"version": 0}}|)", "missing field `config`"},
          {R"({"config": {"type": "undefined"}}|)", "missing field `schema`"},
          {R"({}|)", "missing field `schema`"},
          {R"({"schema": {"version": 0}, "config": {"type": "undefined"}, "config"|: 1})",
           "duplicate field `config`"},
          {R"([{"version": 0}]|)",
           "invalid length 1, expected struct DeviceConfiguration with 2 elements"},
          {R"("x"|)", "invalid type: string \"x\", expected struct DeviceConfiguration"},
          {R"({"schema": {"version": 0}, "config": {"type": "undefined"}} x|)",
           "trailing characters"},
          // Skipped members are held to the nesting limit like read ones.
          {R"({"schema": {"version": 0}, "x": )" + std::string(126, '[') + "[|" +
               std::string(73, '[') + std::string(200, ']') + "}",
           "recursion limit exceeded"},
          {p + R"({"type": "undefined", "note": )" + std::string(125, '[') + "[|]" +
               std::string(125, ']') + "}}",
           "recursion limit exceeded"},
      },
      parse_device_configuration);
}

TEST(DeviceConfigurationWrite, GoldenDocumentsAndRoundTrip) {
  const DeviceConfiguration undefined{};
  EXPECT_EQ(serialize_device_configuration(undefined),
            "{\n  \"schema\": {\n    \"version\": 0\n  },\n  \"config\": {\n    \"type\": "
            "\"undefined\"\n  }\n}");
  const DeviceConfiguration present{{}, Config::base64(R"({"mode":"eco"})")};
  EXPECT_EQ(serialize_device_configuration(present), fixture("device_config_base64.json"));

  // The empty payload is included because it has to come back as Base64 with no bytes and not turn
  // into Undefined.
  for (const auto& value : {undefined, present, DeviceConfiguration{{}, Config::base64("")}}) {
    auto back = parse_device_configuration(serialize_device_configuration(value));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, value);
  }
  // Unpadded input is written back padded.
  auto unpadded = parse_device_configuration(
      device_config(R"({"type": "base64", "value": "eyJtb2RlIjoiZWNvIn0"})"));
  ASSERT_TRUE(unpadded);
  // The payload has 14 bytes, which take 19 characters unpadded and 20 with the one '=' the writer
  // adds, so the output equals the fixture although the input text differed.
  EXPECT_EQ(serialize_device_configuration(*unpadded), fixture("device_config_base64.json"));
}

TEST(DeviceConfigurationEquality, ConfigComparesPayloads) {
  EXPECT_EQ(Config::undefined(), Config{});
  EXPECT_EQ(Config::base64("ab"), Config::base64("ab"));
  EXPECT_NE(Config::base64("ab"), Config::base64("ac"));
  // A configuration that is present but empty is not the same as none.
  EXPECT_NE(Config::base64(""), Config::undefined());
  EXPECT_EQ(StoreFormat<DeviceConfiguration>::default_value(), DeviceConfiguration{});
  // Payload bytes print as unsigned numbers: ff gives 255 and not -1.
  EXPECT_EQ(debug(DeviceConfiguration{{3}, Config::base64("\x01\xff")}),
            "DeviceConfiguration { schema: Schema { version: 3 }, config: Base64([1, 255]) }");
}

// ---- .reboot.json ----

TEST(RebootStateRead, CommandId) {
  // 18446744073709551615 is the largest u64, so the id must not pass through a signed or floating
  // point type on its way. An unknown member is skipped and the array form is accepted.
  for (const auto& [text, id] : std::vector<std::pair<std::string, std::uint64_t>>{
           {R"({"command_id": 42})", 42},
           {R"({"command_id": 18446744073709551615})", 18446744073709551615u},
           {R"({"x": [true], "command_id": 0})", 0},
           {R"([7])", 7},
       }) {
    auto r = parse_reboot_state(text);
    ASSERT_TRUE(r) << text << ": " << r.error().display();
    EXPECT_EQ(r->command_id, id) << text;
  }
  expect_errors(
      {
          {R"({"command_id": -1|})", "invalid value: integer `-1`, expected u64"},
          {R"({"command_id": 1.5|})", "invalid type: floating point `1.5`, expected u64"},
          {R"({"command_id": 1e2|})", "invalid type: floating point `100.0`, expected u64"},
          {R"({"command_id": 18446744073709551616|})",
           "invalid type: floating point `1.8446744073709552e19`, expected u64"},
          {R"({"command_id": "42"|})", "invalid type: string \"42\", expected u64"},
          {R"({"command_id": null|})", "invalid type: null, expected u64"},
          {R"({}|)", "missing field `command_id`"},
          {R"({"command_id": 1, "command_id"|: 2})", "duplicate field `command_id`"},
          {R"([]|)", "invalid length 0, expected struct RebootState with 1 element"},
          {R"(42|)", "invalid type: integer `42`, expected struct RebootState"},
          {"{\"command_id\": 42}\nx|", "trailing characters"},
      },
      parse_reboot_state);
}

TEST(RebootStateWrite, ThreeLinesWithoutFinalBreak) {
  EXPECT_EQ(serialize_reboot_state({42}), "{\n  \"command_id\": 42\n}");
  // The largest id must be written digit by digit, with no exponent or rounding, or it could not
  // be read back.
  EXPECT_EQ(serialize_reboot_state({18446744073709551615u}),
            "{\n  \"command_id\": 18446744073709551615\n}");
  auto stored = StoreFormat<RebootState>::serialize({42});
  ASSERT_TRUE(stored);
  // What the store writes must be readable by the same store interface, giving an equal value.
  EXPECT_EQ(StoreFormat<RebootState>::parse(*stored).value(), RebootState{42});
  EXPECT_EQ(debug(RebootState{42}), "RebootState { command_id: 42 }");
}

}  // namespace
}  // namespace corvanta::daemon
