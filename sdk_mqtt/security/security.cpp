/*
 * Turns the token settings and a PEM private key into a signed compact JWS. The builder checks and
 * freezes the settings; generate_device_token then computes the claims from the clock, fetches the
 * key text and hands both to encode_device_token. That function parses the key, maps the algorithm
 * to a digest and padding, and signs the encoded header and payload. Failures travel as values:
 * the helpers here build Jwt errors, while a failed key fetch becomes an Io error. OpenSSL's
 * per-thread error queue is shared by the parsing and signing steps, so each empties it around its
 * own calls.
 */
#include "sdk_mqtt/security/security.h"

#include <limits>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/debug.h"
#include "base/openssl_handle.h"

namespace corvanta::sdk_mqtt {
namespace {

namespace openssl = base::openssl;
using openssl::Pkey;

// Releases what PEM_read_bio allocated; the DER body is key material.
struct PemBlock {
  // These start out null because the destructor also runs after a failed read, and freeing null
  // does nothing.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The wipe needs the length as well as the pointer, so `len` must still hold what PEM_read_bio
    // stored.
    if (data) OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
};

// Takes two texts for one failure: a readable sentence for display and a variant-like form for
// debug output.
MqttSdkError jwt_error(std::string text, std::string debug_form) {
  return mqtt_sdk_error::Jwt{InnerError{std::move(text), std::move(debug_form)}};
}

MqttSdkError invalid_key(std::string_view detail) {
  return jwt_error(fmt::format("invalid RSA private key: {}", detail),
                   base::debug_tuple("InvalidRsaKey", {base::debug_quote(detail)}));
}

// OpenSSL's queued reasons, for the texts of signing failures. They name the
// failing routine, never key material.
std::string drain_openssl_errors() {
  std::string out;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the loop
  // leaves nothing behind for the next OpenSSL call. Two queued reasons come out joined as "first,
  // second".
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += ", ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

// No pass phrase is ever offered: an encrypted key is refused, and OpenSSL
// must not fall back to prompting on a terminal.
int refuse_passphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM*, void*) {
  // Zero tells the decoder that no pass phrase was obtained, which makes decoding of an encrypted
  // key fail.
  return 0;
}

// Works in two stages: the PEM layer is removed first, so that the label can select the expected
// DER structure and give a precise refusal, and only then is the DER body decoded. Only the first
// PEM block in the text is considered.
std::expected<Pkey, MqttSdkError> parse_rsa_private_key(std::string_view pem) {
  // BIO_new_mem_buf takes an int length and treats a negative one as "measure the string", so a
  // larger size must be refused before the cast.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(invalid_key("key file too large"));
  // The BIO reads `pem` in place without copying it, so the caller's text has to stay alive until
  // parsing is done.
  openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(invalid_key("out of memory"));
  PemBlock block;
  if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.len) != 1) {
    ERR_clear_error();
    return std::unexpected(invalid_key("no PEM block found"));
  }
  const std::string_view label = block.name;
  const char* structure = nullptr;
  if (label == "RSA PRIVATE KEY") {
    // A traditional encrypted key carries Proc-Type/DEK-Info headers.
    if (block.header && *block.header)
      return std::unexpected(invalid_key("encrypted keys are not supported"));
    // For RSA this names the PKCS#1 layout, which holds the bare key numbers without an algorithm
    // identifier.
    structure = "type-specific";
  } else if (label == "PRIVATE KEY") {
    // This is the PKCS#8 layout, which names its key algorithm inside; a non-RSA key can therefore
    // carry this label and is only turned down during decoding.
    structure = "PrivateKeyInfo";
  } else if (label == "ENCRYPTED PRIVATE KEY") {
    return std::unexpected(invalid_key("encrypted keys are not supported"));
  } else {
    return std::unexpected(invalid_key(fmt::format("unsupported PEM label '{}'", label)));
  }

  // The decoder context keeps the address of `raw` and fills it during OSSL_DECODER_from_data, so
  // it must be declared before the context and stay null until then.
  EVP_PKEY* raw = nullptr;
  openssl::DecoderCtx ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, "RSA",
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr));
  // A context can be created without any matching decoder in it, so a non-null result alone does
  // not show that decoding is possible.
  if (!ctx || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0) {
    ERR_clear_error();
    return std::unexpected(invalid_key("no RSA key decoder available"));
  }
  OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), refuse_passphrase, nullptr);
  // Decoding advances the pointer and lowers the length it is given. Working on copies keeps
  // `block.data` and `block.len` intact for the destructor.
  const unsigned char* p = block.data;
  std::size_t len = static_cast<std::size_t>(block.len);
  const bool ok = OSSL_DECODER_from_data(ctx.get(), &p, &len) == 1;
  // Ownership is taken before the result is checked, so a key left behind by a failed decode is
  // released too.
  Pkey key(raw);
  ERR_clear_error();
  if (!ok || !key) return std::unexpected(invalid_key("not an unencrypted RSA private key"));
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return std::unexpected(invalid_key("not an RSA key"));
  return key;
}

struct RsaScheme {
  const char* digest;
  bool pss;
};

// Gives nothing for the HMAC, elliptic curve and EdDSA algorithms, which encode_device_token
// reports as an algorithm error.
std::optional<RsaScheme> rsa_scheme(JwsAlgorithm a) {
  switch (a) {
    case JwsAlgorithm::RS256:
      return RsaScheme{"SHA256", false};
    case JwsAlgorithm::RS384:
      return RsaScheme{"SHA384", false};
    case JwsAlgorithm::RS512:
      return RsaScheme{"SHA512", false};
    case JwsAlgorithm::PS256:
      return RsaScheme{"SHA256", true};
    case JwsAlgorithm::PS384:
      return RsaScheme{"SHA384", true};
    case JwsAlgorithm::PS512:
      return RsaScheme{"SHA512", true};
    default:
      return std::nullopt;
  }
}

std::expected<std::string, MqttSdkError> sign(EVP_PKEY* key, RsaScheme scheme,
                                              std::string_view input) {
  const auto fail = [] {
    const std::string reasons = drain_openssl_errors();
    return std::unexpected(
        jwt_error(fmt::format("RSA signing failed: {}", reasons),
                  base::debug_tuple("RsaFailedSigning", {base::debug_quote(reasons)})));
  };
  // Drops entries left by earlier calls on this thread, so that `fail` reports only reasons from
  // this signature.
  ERR_clear_error();
  openssl::MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  if (!md ||
      EVP_DigestSignInit_ex(md.get(), &pctx, scheme.digest, nullptr, nullptr, key, nullptr) != 1)
    return fail();
  if (scheme.pss) {
    // The padding mode goes first because OpenSSL accepts a salt length only in PSS mode. JWS
    // requires a salt as long as the digest: 32 bytes for PS256.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0)
      return fail();
  } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    return fail();
  }
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t sig_len = 0;
  // With a null buffer this only asks for the largest possible signature size, for example 256
  // bytes for a 2048-bit key.
  if (EVP_DigestSign(md.get(), nullptr, &sig_len, data, input.size()) != 1) return fail();
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len, data,
                     input.size()) != 1)
    return fail();
  // The second call stores the length really written, which may not exceed the size asked for.
  sig.resize(sig_len);
  return sig;
}

template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// JWS uses the URL-safe alphabet without '=' padding, so a 256-byte signature becomes 342
// characters rather than 344.
std::string b64url(std::string_view bytes) {
  return base::base64::encode(bytes, base::base64::Alphabet::UrlSafe, false);
}

// Whole seconds and the nanoseconds below them since 1970, or none before it.
struct SinceEpoch {
  std::uint64_t secs;
  std::uint32_t nanos;
};
std::optional<SinceEpoch> since_epoch(std::chrono::system_clock::time_point t) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Must come before the split: negative values would turn into huge numbers in the unsigned
  // fields. A time 1.5 s after the epoch gives secs 1 and nanos 500,000,000.
  if (d.count() < 0) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return SinceEpoch{static_cast<std::uint64_t>(secs.count()),
                    static_cast<std::uint32_t>((d - secs).count())};
}

}  // namespace

std::string_view jws_algorithm_name(JwsAlgorithm a) {
  switch (a) {
    case JwsAlgorithm::HS256:
      return "HS256";
    case JwsAlgorithm::HS384:
      return "HS384";
    case JwsAlgorithm::HS512:
      return "HS512";
    case JwsAlgorithm::ES256:
      return "ES256";
    case JwsAlgorithm::ES384:
      return "ES384";
    case JwsAlgorithm::RS256:
      return "RS256";
    case JwsAlgorithm::RS384:
      return "RS384";
    case JwsAlgorithm::RS512:
      return "RS512";
    case JwsAlgorithm::PS256:
      return "PS256";
    case JwsAlgorithm::PS384:
      return "PS384";
    case JwsAlgorithm::PS512:
      return "PS512";
    case JwsAlgorithm::EdDSA:
      return "EdDSA";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new algorithm lacks a name.
  return "?";
}

std::string debug(JwsAlgorithm a) {
  return std::string(jws_algorithm_name(a));
}

std::string security_builder_error::UninitializedField::display() const {
  return fmt::format("`{}` must be initialized", field);
}
std::string security_builder_error::debug(const UninitializedField& e) {
  return base::debug_tuple("UninitializedField", {base::debug_quote(e.field)});
}

// The setters run on an expiring builder and move it into the result, so calls chain and a named
// builder needs std::move. The object called on is moved-from afterwards.
SecurityBuilder SecurityBuilder::project_id(std::uint64_t id) && {
  project_id_ = id;
  return std::move(*this);
}

// A null pointer passed here counts as not given, and build() will refuse it.
SecurityBuilder SecurityBuilder::fetcher(std::unique_ptr<KeyFetcher> fetcher) && {
  fetcher_ = std::move(fetcher);
  return std::move(*this);
}

SecurityBuilder SecurityBuilder::lifetime(TokenLifetime lifetime) && {
  lifetime_ = lifetime;
  return std::move(*this);
}

SecurityBuilder SecurityBuilder::algorithm(JwsAlgorithm algorithm) && {
  algorithm_ = algorithm;
  return std::move(*this);
}

std::expected<Security, SecurityBuilderError> SecurityBuilder::build() && {
  // Tests whether an id was set, not its value, so a project id of 0 is accepted.
  if (!project_id_)
    return std::unexpected(security_builder_error::UninitializedField{"project_id"});
  if (!fetcher_) return std::unexpected(security_builder_error::UninitializedField{"fetcher"});
  return Security(*project_id_, std::move(fetcher_), lifetime_.value_or(kDefaultTokenLifetime),
                  algorithm_.value_or(JwsAlgorithm::RS256));
}

std::expected<TokenClaims, MqttSdkError> make_token_claims(
    std::uint64_t project_id, TokenLifetime lifetime, std::chrono::system_clock::time_point issued,
    std::chrono::system_clock::time_point expiry_base) {
  const auto iat = since_epoch(issued);
  const auto base = since_epoch(expiry_base);
  if (!iat || !base)
    return std::unexpected(
        jwt_error("system clock is set before 1970-01-01T00:00:00Z", "ClockBeforeUnixEpoch"));
  // Widened to 64 bits before adding, so two fractions just under a second cannot overflow 32
  // bits.
  const std::uint64_t nanos = std::uint64_t{base->nanos} + lifetime.nanos;
  // A base of 100.7 s plus a lifetime of 5.6 s gives 1,300,000,000 ns, so carry is 1 and exp is
  // 100 + 5 + 1 = 106. The remaining 0.3 s is dropped.
  const std::uint64_t carry = nanos / 1'000'000'000;
  std::uint64_t exp = 0;
  // Each builtin returns true when its sum does not fit, so a huge lifetime is an error instead of
  // wrapping to an early expiry.
  if (__builtin_add_overflow(base->secs, lifetime.secs, &exp) ||
      __builtin_add_overflow(exp, carry, &exp))
    return std::unexpected(jwt_error("token expiry is out of range", "ExpiryOutOfRange"));
  // iss, nbf and sub stay empty here and end up as null in the payload.
  TokenClaims claims;
  claims.aud = std::to_string(project_id);
  claims.iat = iat->secs;
  claims.exp = exp;
  return claims;
}

std::expected<std::string, MqttSdkError> encode_device_token(const TokenClaims& claims,
                                                             JwsAlgorithm algorithm,
                                                             std::string_view key_pem) {
  // The key is parsed before the algorithm is looked at, so with both wrong the caller sees the
  // key error.
  auto key = parse_rsa_private_key(key_pem);
  if (!key) return std::unexpected(std::move(key.error()));
  const auto scheme = rsa_scheme(algorithm);
  if (!scheme)
    return std::unexpected(jwt_error(
        fmt::format("algorithm {} cannot sign with an RSA key", jws_algorithm_name(algorithm)),
        "InvalidAlgorithm"));

  // ordered_json writes members in insertion order, so the assignments below fix the byte sequence
  // that gets signed.
  nlohmann::ordered_json header;
  header["typ"] = "JWT";
  header["alg"] = jws_algorithm_name(algorithm);
  nlohmann::ordered_json payload;
  payload["aud"] = json_or_null(claims.aud);
  payload["iat"] = json_or_null(claims.iat);
  payload["exp"] = json_or_null(claims.exp);
  payload["iss"] = json_or_null(claims.iss);
  payload["nbf"] = json_or_null(claims.nbf);
  payload["sub"] = json_or_null(claims.sub);
  std::string header_text, payload_text;
  try {
    header_text = header.dump();
    payload_text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    // Only reachable with claim texts that are not UTF-8.
    return std::unexpected(jwt_error(fmt::format("claims cannot be serialised: {}", e.what()),
                                     base::debug_tuple("Json", {base::debug_quote(e.what())})));
  }

  // The signature covers exactly this text, the dot between the two parts included; the second dot
  // is appended only after signing.
  std::string token = b64url(header_text) + "." + b64url(payload_text);
  auto signature = sign(key->get(), *scheme, token);
  if (!signature) return std::unexpected(std::move(signature.error()));
  token += ".";
  token += b64url(*signature);
  return token;
}

asio::awaitable<std::expected<std::string, MqttSdkError>> generate_device_token(
    const Security& security) {
  // The clock is read twice, as issue time and as the base of the expiry.
  const auto issued = std::chrono::system_clock::now();
  const auto expiry_base = std::chrono::system_clock::now();
  // Done before the key is fetched, so a bad clock or an expiry out of range returns without
  // reading the key at all.
  auto claims = make_token_claims(security.project_id(), security.lifetime(), issued, expiry_base);
  if (!claims) co_return std::unexpected(std::move(claims.error()));

  // With FileKeyFetcher a cancelled wait arrives as an exception and passes through to the caller
  // instead of becoming an Io error.
  auto key = co_await security.fetcher().fetch();
  if (!key) co_return std::unexpected(mqtt_sdk_error::Io{std::move(key.error())});
  auto token = encode_device_token(*claims, security.algorithm(), *key);
  // Comes before the string releases its memory, and runs whether encoding gave a token or an
  // error, because the result is returned unexamined.
  OPENSSL_cleanse(key->data(), key->size());
  co_return token;
}

}  // namespace corvanta::sdk_mqtt
