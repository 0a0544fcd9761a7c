// The device token: a JWT signed with the device's RSA private key, presented
// as the MQTT password and as the bearer token of the device REST API.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/asio.h"
#include "sdk_mqtt/error.h"
#include "sdk_mqtt/security/fetcher.h"

namespace corvanta::sdk_mqtt {

// JWS signature algorithms ("alg"). Only the RSA ones can sign: the device key
// is always an RSA key.
enum class JwsAlgorithm {
  HS256,
  HS384,
  HS512,
  ES256,
  ES384,
  RS256,
  RS384,
  RS512,
  PS256,
  PS384,
  PS512,
  EdDSA
};
std::string_view jws_algorithm_name(JwsAlgorithm a);
std::string debug(JwsAlgorithm a);

struct TokenLifetime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000
  bool operator==(const TokenLifetime&) const = default;
};

inline constexpr TokenLifetime kDefaultTokenLifetime{31536000, 0};  // 365 days

// The token settings. Built only by SecurityBuilder; immutable afterwards.
class Security {
 public:
  std::uint64_t project_id() const { return project_id_; }
  const KeyFetcher& fetcher() const { return *fetcher_; }
  TokenLifetime lifetime() const { return lifetime_; }
  JwsAlgorithm algorithm() const { return algorithm_; }

 private:
  friend class SecurityBuilder;
  Security(std::uint64_t project_id, std::unique_ptr<KeyFetcher> fetcher, TokenLifetime lifetime,
           JwsAlgorithm algorithm)
      : project_id_(project_id),
        fetcher_(std::move(fetcher)),
        lifetime_(lifetime),
        algorithm_(algorithm) {}

  std::uint64_t project_id_;
  std::unique_ptr<KeyFetcher> fetcher_;  // never null
  TokenLifetime lifetime_;
  JwsAlgorithm algorithm_;
};

namespace security_builder_error {
// A setting the builder requires was not given.
struct UninitializedField {
  std::string field;
  std::string display() const;
};
std::string debug(const UninitializedField& e);

using ValidationError = base::Wraps<std::string, "ValidationError", "">;
}  // namespace security_builder_error

using SecurityBuilderError = base::OneOf<security_builder_error::UninitializedField,
                                         security_builder_error::ValidationError>;

class SecurityBuilder {
 public:
  SecurityBuilder project_id(std::uint64_t id) &&;
  SecurityBuilder fetcher(std::unique_ptr<KeyFetcher> fetcher) &&;
  SecurityBuilder lifetime(TokenLifetime lifetime) &&;
  SecurityBuilder algorithm(JwsAlgorithm algorithm) &&;

  // Requires `project_id`, then `fetcher`; the rest defaults to 365 days and RS256.
  std::expected<Security, SecurityBuilderError> build() &&;

 private:
  std::optional<std::uint64_t> project_id_;
  std::unique_ptr<KeyFetcher> fetcher_;
  std::optional<TokenLifetime> lifetime_;
  std::optional<JwsAlgorithm> algorithm_;
};

// The token payload, serialised in this member order; an absent member is
// written as null.
struct TokenClaims {
  std::optional<std::string> aud;
  std::optional<std::uint64_t> iat;
  std::optional<std::uint64_t> exp;
  std::optional<std::string> iss;
  std::optional<std::uint64_t> nbf;
  std::optional<std::string> sub;
  bool operator==(const TokenClaims&) const = default;
};

// The claims of a token issued at `issued`, expiring `lifetime` after
// `expiry_base`. A time before 1970 or an expiry past the representable
// range is a `Jwt` error.
std::expected<TokenClaims, MqttSdkError> make_token_claims(
    std::uint64_t project_id, TokenLifetime lifetime, std::chrono::system_clock::time_point issued,
    std::chrono::system_clock::time_point expiry_base);

// The compact JWS of `claims`, signed with the PEM private key (unencrypted
// PKCS#1 or PKCS#8 RSA). Every failure is a `Jwt` error.
std::expected<std::string, MqttSdkError> encode_device_token(const TokenClaims& claims,
                                                             JwsAlgorithm algorithm,
                                                             std::string_view key_pem);

// Reads the key through the fetcher and signs a fresh token. `security` must
// outlive the returned operation. The token is a secret: never log it.
asio::awaitable<std::expected<std::string, MqttSdkError>> generate_device_token(
    const Security& security);

}  // namespace corvanta::sdk_mqtt
