/*
 * Follows device tokens from key file to verified signature. Keys are generated into a temporary
 * directory, a Security is built from project id, key fetcher and algorithm, and the resulting
 * token is decoded and checked with OpenSSL calls separate from the signing path. The fixture's
 * key files are made once and shared, so tests must leave them unchanged. Further tests cover the
 * claim times and the builder's errors. The daemon part then checks how certificate settings
 * become a Security, borrowing the token helpers from the first part.
 */
#include "sdk_mqtt/security/security.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include "tests/unit/test_support.h"

#include "base/base64.h"
#include "base/log.h"
#include "runtime/asio.h"
#include "sdk_mqtt/security/fetcher.h"
#include "src/services/device_token.h"
#include "src/utils/crypto.h"
#include "tests/unit/log_capture.h"

namespace corvanta::sdk_mqtt {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using test::mode_of;
using test::read_file;
using test::run;
using test::write_file;

// ASSERT returns from this helper only, so after a failed command the caller carries on with its
// next line. The command's own output is discarded; the failure message shows just the command.
void shell_ok(const std::string& cmd) {
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

// Bad input records a failure and yields an empty string. ASSERT cannot be used here, since it
// needs a function returning void.
std::string b64url_decode(std::string_view s) {
  auto d = base::base64::decode(s, base::base64::Alphabet::UrlSafe);
  EXPECT_TRUE(d) << s;
  return d ? *d : std::string();
}

// The defaults describe RS256: SHA-256 with PKCS#1 v1.5 padding. Setting pss selects the PS family
// instead.
struct VerifyScheme {
  const char* digest = "SHA256";
  bool pss = false;
};

// Checks a compact JWS against a PEM public key, the way the cloud does.
bool signature_verifies(const std::string& token, const std::string& public_pem,
                        VerifyScheme scheme = {}) {
  // What was signed is the text before the last dot, header and claims still in base64url. It must
  // go to the verifier undecoded; only the signature is decoded.
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string::npos) return false;
  const std::string input = token.substr(0, last_dot);
  const std::string sig = b64url_decode(token.substr(last_dot + 1));
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and is released with it, so it has no free call of its own. OpenSSL reports
  // success as exactly 1 and some errors as negative numbers, hence the comparisons instead of a
  // plain truth test.
  bool ok = EVP_DigestVerifyInit_ex(md, &pctx, scheme.digest, nullptr, nullptr, key, nullptr) == 1;
  // Padding has to be set between initialising and verifying. The salt is as long as the digest,
  // 32 bytes for SHA-256, which is what JWS prescribes for PS256.
  if (ok && scheme.pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
  ok = ok &&
       EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

struct DecodedToken {
  std::string header;
  std::string claims;
};

// Takes the claims between the first and the last dot: in "aa.bbb.c" these are at 2 and 6, so the
// claims start at 3 and are 6 - 2 - 1 = 3 characters long. With a single dot both searches find
// the same position and the check reports it.
DecodedToken decode_parts(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.rfind('.');
  EXPECT_NE(a, b) << "three parts expected";
  return {b64url_decode(token.substr(0, a)), b64url_decode(token.substr(a + 1, b - a - 1))};
}

// Keys in every form the signer meets, made once: the device's own key pair
// and OpenSSL's conversions of its private key.
class TokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // picked.
    char tmpl[] = "/tmp/security_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    keys_ = new fs::path(tmpl);
    auto pair = daemon::new_rsa_keypair();
    ASSERT_TRUE(pair) << debug(pair.error());
    write_file(*keys_ / "pkcs1.pem", pair->private_pem);
    write_file(*keys_ / "public.pem", pair->public_pem);
    const std::string in = (*keys_ / "pkcs1.pem").string();
    const auto out = [](const char* name) { return (*keys_ / name).string(); };
    // The key is converted, not made anew, so public.pem verifies tokens signed from either
    // unencrypted form.
    shell_ok("openssl pkcs8 -topk8 -nocrypt -in " + in + " -out " + out("pkcs8.pem"));
    shell_ok("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:x -in " + in + " -out " +
             out("pkcs8_encrypted.pem"));
    // -traditional keeps the encrypted key in the older RSA layout; newer OpenSSL would otherwise
    // write PKCS#8 and repeat the case above.
    shell_ok("openssl rsa -aes128 -passout pass:x -traditional -in " + in + " -out " +
             out("pkcs1_encrypted.pem"));
    // A well-formed private key of the wrong type: a refusal must come from it not being RSA.
    shell_ok("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
             out("ec.pem"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*keys_);
    delete keys_;
  }

  static fs::path key(const char* name) { return *keys_ / name; }
  static std::string public_pem() { return read_file(key("public.pem")); }

  // Building does not read the key: a builder given a path that does not exist still succeeds
  // further down. Key problems therefore show up only when a token is generated.
  static Security security_for(const fs::path& key_file, std::uint64_t project_id = 42,
                               JwsAlgorithm alg = JwsAlgorithm::RS256) {
    auto s = SecurityBuilder{}
                 .project_id(project_id)
                 .fetcher(std::make_unique<FileKeyFetcher>(key_file.string()))
                 .algorithm(alg)
                 .build();
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  // Filled before the first test of the suite and deleted after the last; the static helpers above
  // are usable only in between.
  static fs::path* keys_;
};
fs::path* TokenTest::keys_ = nullptr;

TEST_F(TokenTest, TokenHasTheExactHeaderAndClaimsAndVerifies) {
  // Created ahead of the Security so that records from building and signing are both captured.
  test::LogCapture capture;
  const Security security = security_for(key("pkcs1.pem"));
  // The two clock readings enclose the call, so iat must lie between them, ends included, once all
  // are cut to whole seconds.
  const auto before = system_clock::now();
  auto token = run(generate_device_token(security));
  const auto after = system_clock::now();
  ASSERT_TRUE(token) << debug(token.error());

  EXPECT_EQ(
      token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
      std::string::npos)
      << "base64url without padding";
  EXPECT_TRUE(signature_verifies(*token, public_pem()));

  const auto parts = decode_parts(*token);
  EXPECT_EQ(parts.header, R"({"typ":"JWT","alg":"RS256"})");
  std::smatch m;
  // The pattern covers the claims from brace to brace: member order, the audience as a string, and
  // the unset claims written as null instead of being left out.
  ASSERT_TRUE(std::regex_match(
      parts.claims, m,
      std::regex(R"(\{"aud":"42","iat":(\d+),"exp":(\d+),"iss":null,"nbf":null,"sub":null\})")))
      << parts.claims;
  const std::uint64_t iat = std::stoull(m[1]);
  const std::uint64_t exp = std::stoull(m[2]);
  const auto secs = [](system_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  EXPECT_GE(iat, secs(before));
  EXPECT_LE(iat, secs(after));
  // 31536000 is 365 days in seconds. Issue time and expiry come from separate clock readings, so
  // if a second boundary falls between them the difference is one more.
  EXPECT_TRUE(exp - iat == 31536000 || exp - iat == 31536001) << exp - iat;

  // Neither the key nor the token reaches the log.
  const std::string key_body = read_file(key("pkcs1.pem")).substr(32, 64);
  // The searched key text skips 32 characters, the length of an RSA PRIVATE KEY header line with
  // its newline, and takes the 64 base64 characters after it. The header alone would be no
  // evidence of a leaked key.
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(*token), std::string::npos);
    EXPECT_EQ(r.message.find(key_body), std::string::npos);
  }
}

TEST_F(TokenTest, AudienceIsTheProjectIdAsAString) {
  const struct {
    std::uint64_t project_id;
    std::string aud;
  } cases[] = {
      {0, "0"}, {4294967295u, "4294967295"}, {18446744073709551615u, "18446744073709551615"}};
  for (const auto& c : cases) {
    const Security security = security_for(key("pkcs1.pem"), c.project_id);
    auto token = run(generate_device_token(security));
    ASSERT_TRUE(token) << debug(token.error());
    // The prefix runs on into "iat", so extra digits or a number without quotes would fail too.
    EXPECT_TRUE(decode_parts(*token).claims.starts_with(R"({"aud":")" + c.aud + R"(","iat":)"))
        << decode_parts(*token).claims;
  }
}

TEST_F(TokenTest, OnlyUnencryptedRsaPrivateKeysSign) {
  // Both encrypted files hold the same RSA key as the accepted ones, so the encryption alone makes
  // the difference.
  const struct {
    const char* file;
    bool accepted;
  } cases[] = {
      {"pkcs1.pem", true},
      {"pkcs8.pem", true},
      {"pkcs8_encrypted.pem", false},
      {"pkcs1_encrypted.pem", false},
      {"ec.pem", false},
      {"public.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Security security = security_for(key(c.file));
    auto token = run(generate_device_token(security));
    if (c.accepted) {
      ASSERT_TRUE(token) << debug(token.error());
      EXPECT_TRUE(signature_verifies(*token, public_pem()));
    } else {
      ASSERT_FALSE(token);
      // A key that can be read but not used is a Jwt error, whereas a file that cannot be read is
      // an Io error, as the rotation test shows.
      EXPECT_TRUE(token.error().is<mqtt_sdk_error::Jwt>()) << debug(token.error());
      EXPECT_TRUE(token.error().display().starts_with("Failed to serialize/deserialize JWT: "));
    }
  }
}

TEST_F(TokenTest, BrokenKeyTextIsAJwtError) {
  const std::string pem = read_file(key("pkcs1.pem"));
  // The outer SEQUENCE tag destroyed: the base64 is fine, the DER is not.
  std::string broken_der = pem;
  // The first base64 character follows the first newline. Four characters stand for three bytes,
  // so "AAAA" zeroes the first three bytes of the DER and leaves its length and the rest as they
  // were.
  broken_der.replace(pem.find('\n') + 1, 4, "AAAA");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain text", "hello"},
      {"truncated", pem.substr(0, pem.size() / 2)},
      {"other label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"broken DER", broken_der},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes the text straight to the encoder without a file, so no I/O error can stand in for the
    // expected one.
    auto token =
        encode_device_token(TokenClaims{"1", 1, 2, {}, {}, {}}, JwsAlgorithm::RS256, c.text);
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().is<mqtt_sdk_error::Jwt>()) << debug(token.error());
  }
}

TEST_F(TokenTest, KeyFileIsReadAnewForEveryToken) {
  // A file of its own, because this test deletes and replaces it while the other keys are shared
  // by the suite.
  const fs::path file = *keys_ / "rotating.pem";
  fs::copy_file(key("pkcs1.pem"), file, fs::copy_options::overwrite_existing);
  // The one Security is used to the end; whatever changes below comes from the file.
  const Security security = security_for(file);
  ASSERT_TRUE(run(generate_device_token(security)));

  fs::remove(file);
  auto missing = run(generate_device_token(security));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<mqtt_sdk_error::Io>());
  EXPECT_EQ(missing.error().display(), "I/O Error: No such file or directory (os error 2)");

  // A directory at the key's path must surface as EISDIR, number 21, and not as an empty key,
  // which would be a Jwt error.
  fs::create_directory(file);
  auto directory = run(generate_device_token(security));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display(), "I/O Error: Is a directory (os error 21)");
  // The empty directory has to go before a key file can be written under the same name.
  fs::remove(file);

  // Another key put in place is used by the next token, without new settings.
  auto other = daemon::new_rsa_keypair();
  ASSERT_TRUE(other);
  write_file(file, other->private_pem);
  auto token = run(generate_device_token(security));
  ASSERT_TRUE(token) << debug(token.error());
  EXPECT_TRUE(signature_verifies(*token, other->public_pem));
  // Without this check the test would also pass if both key pairs were the same.
  EXPECT_FALSE(signature_verifies(*token, public_pem()));
}

// Holds for RS256, whose padding has no random part. PS256 salts its signatures, so equal claims
// would not give equal tokens there.
TEST_F(TokenTest, SignaturesAreDeterministicPerClaims) {
  const std::string pem = read_file(key("pkcs1.pem"));
  const TokenClaims a{"7", 1000, 1000 + 31536000, {}, {}, {}};
  TokenClaims b = a;
  b.iat = 1001;
  b.exp = 1001 + 31536000;
  auto ta1 = encode_device_token(a, JwsAlgorithm::RS256, pem);
  auto ta2 = encode_device_token(a, JwsAlgorithm::RS256, pem);
  auto tb = encode_device_token(b, JwsAlgorithm::RS256, pem);
  ASSERT_TRUE(ta1 && ta2 && tb);
  EXPECT_EQ(*ta1, *ta2);
  // Compares only the parts from the last dot on. The whole tokens would differ through their
  // claims even if the signatures did not.
  EXPECT_NE(ta1->substr(ta1->rfind('.')), tb->substr(tb->rfind('.')));
}

TEST_F(TokenTest, AlgorithmDecidesTheSignatureScheme) {
  // The same RSA key serves both rows, so the header and the signature scheme must follow from the
  // algorithm setting alone.
  const struct {
    JwsAlgorithm alg;
    const char* header;
    VerifyScheme scheme;
  } rsa[] = {
      {JwsAlgorithm::RS384, R"({"typ":"JWT","alg":"RS384"})", {"SHA384", false}},
      {JwsAlgorithm::PS256, R"({"typ":"JWT","alg":"PS256"})", {"SHA256", true}},
  };
  for (const auto& c : rsa) {
    SCOPED_TRACE(c.header);
    const Security security = security_for(key("pkcs1.pem"), 1, c.alg);
    auto token = run(generate_device_token(security));
    ASSERT_TRUE(token) << debug(token.error());
    EXPECT_EQ(decode_parts(*token).header, c.header);
    EXPECT_TRUE(signature_verifies(*token, public_pem(), c.scheme));
  }
  // These need a shared secret or another key type, so the RSA key does not fit. The Security
  // still builds, and the refusal arrives as a Jwt error from token generation.
  for (JwsAlgorithm alg : {JwsAlgorithm::HS256, JwsAlgorithm::ES256, JwsAlgorithm::EdDSA}) {
    const Security security = security_for(key("pkcs1.pem"), 1, alg);
    auto token = run(generate_device_token(security));
    ASSERT_FALSE(token) << jws_algorithm_name(alg);
    EXPECT_TRUE(token.error().is<mqtt_sdk_error::Jwt>());
  }
}

TEST(TokenClaimsTest, TimesAreWholeSecondsSinceTheEpoch) {
  using namespace std::chrono;
  // Issued at 1700000000.6, which is cut to 1700000000, not rounded up. The expiry counts from the
  // second reading, one second later: 1700000001.6 plus 31536000, cut to 1700000001 + 31536000.
  const system_clock::time_point t{seconds(1700000000) + milliseconds(600)};
  auto claims = make_token_claims(5, {31536000, 0}, t, t + seconds(1));
  ASSERT_TRUE(claims);
  EXPECT_EQ(*claims, (TokenClaims{"5", 1700000000, 1700000001 + 31536000, {}, {}, {}}));

  // Nanoseconds of the lifetime carry into the seconds.
  auto carried = make_token_claims(5, {10, 500'000'000}, t, t);
  ASSERT_TRUE(carried);
  // 1700000000.6 plus 10.5 seconds is 1700000011.1. Adding whole seconds alone would give
  // 1700000010.
  EXPECT_EQ(carried->exp, 1700000011u);
}

TEST(TokenClaimsTest, UnrepresentableTimesAreRefused) {
  using namespace std::chrono;
  const system_clock::time_point before_1970{seconds(-1)};
  const system_clock::time_point now = system_clock::now();
  const struct {
    const char* name;
    // issued becomes iat, while base is the reading to which the lifetime is added. Each must be
    // refused on its own when it lies before 1970.
    system_clock::time_point issued, base;
    TokenLifetime lifetime;
  } cases[] = {
      {"clock before 1970", before_1970, now, kDefaultTokenLifetime},
      {"second reading before 1970", now, before_1970, kDefaultTokenLifetime},
      {"expiry overflows", now, now, {UINT64_MAX, 0}},
      {"expiry overflows by the carry",
       system_clock::time_point{seconds(0) + milliseconds(600)},
       system_clock::time_point{seconds(0) + milliseconds(600)},
       {UINT64_MAX, 500'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = make_token_claims(1, c.lifetime, c.issued, c.base);
    ASSERT_FALSE(claims);
    EXPECT_TRUE(claims.error().is<mqtt_sdk_error::Jwt>());
  }
}

TEST(SecurityBuilderTest, RequiredFieldsInOrder) {
  // The path is never opened here, since the builder tests generate no token.
  const auto fetcher = [] { return std::make_unique<FileKeyFetcher>("/nonexistent"); };
  const struct {
    const char* name;
    std::function<std::expected<Security, SecurityBuilderError>()> build;
    std::string display;
    std::string debug;
  } cases[] = {
      {"nothing set", [] { return SecurityBuilder{}.build(); }, "`project_id` must be initialized",
       R"(UninitializedField("project_id"))"},
      {"only fetcher", [&] { return SecurityBuilder{}.fetcher(fetcher()).build(); },
       "`project_id` must be initialized", R"(UninitializedField("project_id"))"},
      {"only project id", [] { return SecurityBuilder{}.project_id(1).build(); },
       "`fetcher` must be initialized", R"(UninitializedField("fetcher"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.build();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<security_builder_error::UninitializedField>());
    EXPECT_EQ(result.error().display(), c.display);
    EXPECT_EQ(debug(result.error()), c.debug);
  }

  // The setters are called in the reverse of the checking order, which must not matter. Lifetime
  // and algorithm are left unset to show their defaults.
  auto built = SecurityBuilder{}.fetcher(fetcher()).project_id(9).build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->project_id(), 9u);
  EXPECT_EQ(built->lifetime(), (TokenLifetime{31536000, 0}));
  EXPECT_EQ(built->algorithm(), JwsAlgorithm::RS256);

  const SecurityBuilderError validation = security_builder_error::ValidationError{"bad \"value\""};
  // Display gives the message as it is; debug wraps it in the variant's name, quotes it and
  // escapes the inner quotes.
  EXPECT_EQ(validation.display(), "bad \"value\"");
  EXPECT_EQ(debug(validation), R"(ValidationError("bad \"value\""))");
}

}  // namespace
}  // namespace corvanta::sdk_mqtt

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;

Cert cert_with_private(const fs::path& p) {
  Cert cert;
  cert.private_key.path = p;
  cert.public_key.path = "rsa_public.pem";
  return cert;
}

TEST(DeviceSecurityTest, PrivateKeyPathIsTakenUnderTheStateDirectoryUnlessAbsolute) {
  const struct {
    fs::path private_path;
    std::string fetched;
  } cases[] = {
      {"rsa_private.pem", "/var/lib/corvanta/rsa_private.pem"},
      {"keys/device.pem", "/var/lib/corvanta/keys/device.pem"},
      {"/etc/keys/device.pem", "/etc/keys/device.pem"},
  };
  for (const auto& c : cases) {
    auto security =
        build_device_security(4294967295u, cert_with_private(c.private_path), "/var/lib/corvanta");
    ASSERT_TRUE(security) << debug(security.error());
    EXPECT_EQ(security->project_id(), 4294967295u);
    EXPECT_EQ(security->algorithm(), sdk_mqtt::JwsAlgorithm::RS256);
    // fetcher() gives no access to the path by itself, so the cast to the concrete type is needed.
    // The assertion after it stops the test before a null pointer would be used.
    const auto* file = dynamic_cast<const sdk_mqtt::FileKeyFetcher*>(&security->fetcher());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), c.fetched);
  }
}

TEST(DeviceSecurityTest, NoCertificateMeansNoFetcher) {
  // The project id is present, so the absent certificate shows up as the missing fetcher and not
  // as an error of its own kind.
  auto security = build_device_security(1, std::nullopt, "/var/lib/corvanta");
  ASSERT_FALSE(security);
  EXPECT_EQ(security.error().display(), "`fetcher` must be initialized");

  const DeviceTokenError e = device_token_error::SecurityBuilder{security.error()};
  // Display puts a prefix before the inner display text, and debug nests the inner debug text in
  // the variant's name.
  EXPECT_EQ(e.display(), "Security builder error: `fetcher` must be initialized");
  EXPECT_EQ(debug(e), R"(SecurityBuilder(UninitializedField("fetcher")))");
}

TEST(DeviceSecurityTest, JwtErrorCarriesTheLinkError) {
  const sdk_mqtt::MqttSdkError link =
      sdk_mqtt::mqtt_sdk_error::Io{base::IoError::from_errno(ENOENT)};
  const DeviceTokenError e = device_token_error::Jwt{link};
  EXPECT_EQ(e.display(),
            "Failed to generate JWT: I/O Error: No such file or directory (os error 2)");
  // Built from the link error's own debug text, so only the wrapping is checked here.
  EXPECT_EQ(debug(e), "Jwt(" + debug(link) + ")");
}

TEST(DeviceSecurityTest, ProvisionedKeyPairSignsTheDeviceToken) {
  char tmpl[] = "/tmp/device_token_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path state_dir = tmpl;
  // Must run before the token is requested: the Security below names rsa_private.pem in this same
  // directory and reads it when signing.
  auto pair = sdk_mqtt::run(generate_rsa_keypair(state_dir));
  ASSERT_TRUE(pair) << debug(pair.error());

  auto security = build_device_security(3, cert_with_private("rsa_private.pem"), state_dir);
  ASSERT_TRUE(security);
  auto token = sdk_mqtt::run(sdk_mqtt::generate_device_token(*security));
  ASSERT_TRUE(token) << debug(token.error());
  // The helper sits in an unnamed namespace inside sdk_mqtt, which the qualified name can reach
  // within the same source file. Verifying with the returned public key shows that the stored
  // private key is its partner.
  EXPECT_TRUE(sdk_mqtt::signature_verifies(*token, pair->public_pem));
  fs::remove_all(state_dir);
}

}  // namespace
}  // namespace corvanta::daemon
