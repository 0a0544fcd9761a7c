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
#include <utility>
#include <variant>
#include <vector>

#include "base/display.h"
#include "base/io_error.h"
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

struct CryptoError {
  struct Path {
    std::string message;
    std::string display() const;
    std::string debug() const;
  };
  struct KeysNotFound {
    std::string display() const;
    std::string debug() const;
  };
  struct GenerateKey {
    OpensslErrorStack stack;
    std::string display() const;
    std::string debug() const;
  };
  struct Io {
    base::IoError inner;
    std::string display() const;
    std::string debug() const;
  };
  struct Utf8 {
    Utf8Error inner;
    std::string display() const;
    std::string debug() const;
  };

  using Value = std::variant<Path, KeysNotFound, GenerateKey, Io, Utf8>;

  // From any one of the kinds above.
  template <class T>
  requires base::AlternativeOf<T, Value> CryptoError(T value)
      : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  static CryptoError path(std::string message) { return Path{std::move(message)}; }
  static CryptoError keys_not_found() { return KeysNotFound{}; }
  static CryptoError generate_key(OpensslErrorStack s) { return GenerateKey{std::move(s)}; }
  static CryptoError io(base::IoError e) { return Io{std::move(e)}; }
  static CryptoError utf8(Utf8Error e) { return Utf8{e}; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  const Value& value() const { return value_; }

  std::string display() const;

 private:
  Value value_;
};
std::string debug(const CryptoError& e);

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
