// The device key pair: an RSA key of 2048 bits kept as two PEM files in the
// state directory, "rsa_private.pem" (PKCS#1, unencrypted, mode 0600) and
// "rsa_public.pem" (SubjectPublicKeyInfo). The MQTT link signs the device
// token with the private one.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/one_of.h"
#include "runtime/asio.h"

namespace corvanta::daemon {

inline constexpr const char* kRsaPrivateKeyFile = "rsa_private.pem";
inline constexpr const char* kRsaPublicKeyFile = "rsa_public.pem";

struct RsaKeyPair {
  std::string private_pem;  // PKCS#1 "RSA PRIVATE KEY" PEM
  std::string public_pem;   // SubjectPublicKeyInfo "PUBLIC KEY" PEM
  bool operator==(const RsaKeyPair&) const = default;
};

// The files `write_rsa_keypair` wrote, private key first.
struct RsaKeyPairPaths {
  std::filesystem::path private_key;
  std::filesystem::path public_key;
};

// One entry of OpenSSL's per-thread error queue.
struct OpensslError {
  unsigned long code = 0;
  std::string library;
  std::string function;
  std::string reason;
  std::string file;
  int line = 0;
  std::string data;  // extra text the failing routine attached, if any
  std::string display() const;
};
std::string debug(const OpensslError& e);

// The error queue drained after a failed OpenSSL call, oldest first.
struct OpensslErrorStack {
  std::vector<OpensslError> errors;
  std::string display() const;  // entries joined by ", "

  // Drains the calling thread's queue. `what` names the failed step and
  // stands in when OpenSSL queued nothing.
  static OpensslErrorStack drain(const char* what);
};
std::string debug(const OpensslErrorStack& e);

// Bytes that are not UTF-8: where the valid prefix ends and how long the bad
// sequence is (none when the input ends in the middle of a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  std::string display() const;

  // The error of the first invalid sequence of `bytes`, none when valid.
  static std::optional<Utf8Error> check(std::string_view bytes);
};
std::string debug(const Utf8Error& e);

namespace crypto_error {
using Path = base::Wraps<std::string, "Path", "Path is invalid: ">;
using KeysNotFound = base::Bare<"KeysNotFound", "Keys not found">;
using GenerateKey = base::Wraps<OpensslErrorStack, "GenerateKey", "Failed to generate key: ">;
using Io = base::Wraps<base::IoError, "Io", "IO error: ">;
using Utf8 = base::Wraps<Utf8Error, "Utf8", "UTF8 error: ">;
}  // namespace crypto_error

using CryptoError = base::OneOf<crypto_error::Path, crypto_error::KeysNotFound,
                                crypto_error::GenerateKey, crypto_error::Io, crypto_error::Utf8>;

// PEM encoders of an RSA key: the private key as unencrypted PKCS#1, the
// public key as SubjectPublicKeyInfo; 64-character base64 lines.
std::expected<std::string, OpensslErrorStack> rsa_private_key_pem(const EVP_PKEY* key);
std::expected<std::string, OpensslErrorStack> rsa_public_key_pem(const EVP_PKEY* key);

// A fresh 2048-bit pair with exponent 65537. CPU-bound for a noticeable
// time: callers on the event loop go through the blocking pool.
std::expected<RsaKeyPair, CryptoError> new_rsa_keypair();

// The pair of `dir`: both files read back as they are when both exist,
// otherwise a new pair generated and written over both.
asio::awaitable<std::expected<RsaKeyPair, CryptoError>> generate_rsa_keypair(
    std::filesystem::path dir);

// Writes the private key file, then the public one. Each file is replaced
// atomically; the private one never has other bits than 0600.
asio::awaitable<std::expected<RsaKeyPairPaths, CryptoError>> write_rsa_keypair(
    std::filesystem::path dir, RsaKeyPair pair);

}  // namespace corvanta::daemon
