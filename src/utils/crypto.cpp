/*
 * Supplies an RSA key pair as PEM text, either read back from a directory or newly generated and
 * saved there, and turns OpenSSL's error queue into values that can be printed.
 * generate_rsa_keypair tries the read first and generates only on KeysNotFound; file access and
 * key generation run as blocking jobs that the coroutine awaits. The helpers that call OpenSSL
 * share the calling thread's error queue: they clear it before they start and drain it when they
 * fail, so a reported stack belongs to the failed operation.
 */
#include "src/utils/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/debug.h"
#include "base/openssl_handle.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "runtime/blocking_pool.h"
#include "src/utils/atomic_file.h"

namespace corvanta::daemon {
namespace {

constexpr int kRsaBits = 2048;
constexpr unsigned long kRsaExponent = 65537;

namespace openssl = base::openssl;

// An empty result means the path is a directory. Callers check this before touching the key files,
// so that a wrong path is reported as Path and not as KeysNotFound, which would set off key
// generation.
std::optional<CryptoError> check_directory(const std::filesystem::path& dir) {
  if (!base::is_directory(dir))
    return crypto_error::Path{fmt::format("expected a directory, got '{}'", base::lossy_path(dir))};
  return std::nullopt;
}

// The whole file as UTF-8 text; other bytes are an I/O error of their own,
// as a text read reports them.
std::expected<std::string, base::IoError> read_text_file(const std::filesystem::path& p) {
  auto bytes = base::read_file(p);
  // A failed read skips this check and is returned below with its own error.
  if (bytes && !base::is_valid_utf8(*bytes))
    return std::unexpected(
        base::IoError::custom("InvalidData", "stream did not contain valid UTF-8"));
  return bytes;
}

// Both key files read back, or KeysNotFound when either is missing.
std::expected<RsaKeyPair, CryptoError> read_keypair(const std::filesystem::path& dir) {
  if (auto err = check_directory(dir)) return std::unexpected(std::move(*err));
  const auto private_path = dir / kRsaPrivateKeyFile;
  const auto public_path = dir / kRsaPublicKeyFile;
  // One missing file counts as no pair at all: generate_rsa_keypair then writes both files anew,
  // replacing the one that was there.
  if (!base::metadata_readable(private_path) || !base::metadata_readable(public_path))
    return std::unexpected(crypto_error::KeysNotFound{});
  RsaKeyPair pair;
  // A file that disappears after the check above fails here as Io, so it does not lead to a new
  // pair.
  auto priv = read_text_file(private_path);
  if (!priv) return std::unexpected(crypto_error::Io{std::move(priv.error())});
  auto pub = read_text_file(public_path);
  if (!pub) return std::unexpected(crypto_error::Io{std::move(pub.error())});
  pair.private_pem = std::move(*priv);
  pair.public_pem = std::move(*pub);
  return pair;
}

std::expected<RsaKeyPairPaths, CryptoError> write_keypair(const std::filesystem::path& dir,
                                                          const RsaKeyPair& pair) {
  if (auto err = check_directory(dir)) return std::unexpected(std::move(*err));
  RsaKeyPairPaths paths{dir / kRsaPrivateKeyFile, dir / kRsaPublicKeyFile};
  // The private key is never readable by anyone but the owner, not even
  // while it is being written.
  if (auto r = write_file_atomic(paths.private_key, pair.private_pem, {.mode = 0600}); !r)
    return std::unexpected(crypto_error::Io{std::move(r.error())});
  // No mode is given, so an existing public key file keeps its permission bits and a new one
  // follows the umask: 0666 under umask 022 gives 0644.
  if (auto r = write_file_atomic(paths.public_key, pair.public_pem); !r)
    return std::unexpected(crypto_error::Io{std::move(r.error())});
  return paths;
}

std::expected<std::string, OpensslErrorStack> encode_pem(const EVP_PKEY* key, int selection,
                                                         const char* structure) {
  // drain takes whatever is queued on this thread, so entries left by earlier calls have to go
  // first.
  ERR_clear_error();
  if (!key || !EVP_PKEY_is_a(key, "RSA"))
    return std::unexpected(OpensslErrorStack::drain("not an RSA key"));
  // When no encoder fits the key, OpenSSL still returns a context, only an empty one; hence the
  // count is tested as well as the pointer.
  openssl::EncoderCtx ctx(OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0)
    return std::unexpected(OpensslErrorStack::drain("no PEM encoder for the key"));
  // Null on entry makes OpenSSL allocate the buffer, which is then ours to free.
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1)
    return std::unexpected(OpensslErrorStack::drain("PEM encoding failed"));
  std::string out(reinterpret_cast<const char*>(data), len);
  // The buffer can hold a private key, so it is wiped as it is freed.
  OPENSSL_clear_free(data, len);
  return out;
}

}  // namespace

std::string OpensslError::display() const {
  if (code == 0) return reason;  // our own note: OpenSSL queued nothing
  // The code is padded to eight hex digits: 0x2000068 starts the text as error:02000068. An empty
  // library or function still keeps its colon, while file and data are added only when present.
  std::string out = fmt::format("error:{:08X}:{}:{}:{}", code, library, function, reason);
  if (!file.empty()) out += fmt::format(":{}:{}", file, line);
  if (!data.empty()) out += ":" + data;
  return out;
}

// Unlike display, this names every field even when it is empty; a note made by drain shows code 0
// and its text under reason.
std::string debug(const OpensslError& e) {
  return base::DebugStruct("Error")
      .field("code", base::debug(static_cast<std::uint64_t>(e.code)))
      .field("library", base::debug_quote(e.library))
      .field("function", base::debug_quote(e.function))
      .field("reason", base::debug_quote(e.reason))
      .field("file", base::debug_quote(e.file))
      .field("line", base::debug(e.line))
      .field("data", base::debug_quote(e.data))
      .finish();
}

std::string OpensslErrorStack::display() const {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i].display();
  }
  return out;
}

// Empties the calling thread's error queue into a stack, oldest entry first. The stack always has
// at least one entry: if nothing was queued, it holds a single one with code 0 and `what` as its
// reason.
OpensslErrorStack OpensslErrorStack::drain(const char* what) {
  OpensslErrorStack stack;
  const char* file = nullptr;
  const char* func = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
    OpensslError e;
    e.code = code;
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    e.library = lib ? lib : "";
    e.function = func ? func : "";
    // A reason OpenSSL has no text for is shown by number, for example reason(104).
    e.reason = reason ? reason : fmt::format("reason({})", ERR_GET_REASON(code));
    e.file = file ? file : "";
    e.line = line;
    // Only this flag says that data is readable text; without it the field stays empty.
    if (data && (flags & ERR_TXT_STRING)) e.data = data;
    stack.errors.push_back(std::move(e));
  }
  if (stack.errors.empty()) {
    OpensslError e;
    e.reason = what;
    stack.errors.push_back(std::move(e));
  }
  return stack;
}

std::string debug(const OpensslErrorStack& e) {
  std::vector<std::string> items;
  for (const auto& x : e.errors) items.push_back(debug(x));
  return "ErrorStack(" + base::debug_list(items) + ")";
}

// With valid_up_to 2 and error_len 1 this reads "invalid utf-8 sequence of 1 bytes from index 2";
// without a length it reads "incomplete utf-8 byte sequence from index 2".
std::string Utf8Error::display() const {
  if (error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> Utf8Error::check(std::string_view bytes) {
  const auto at = base::first_utf8_error(bytes);
  if (!at) return std::nullopt;
  return Utf8Error{at->valid_up_to, at->error_len};
}

std::string debug(const Utf8Error& e) {
  // The bytes themselves stay out: they may be key material.
  return base::DebugStruct("Utf8Error")
      .field("valid_up_to", base::debug(static_cast<std::uint64_t>(e.valid_up_to)))
      .field("error_len", e.error_len ? "Some(" + std::to_string(*e.error_len) + ")" : "None")
      .finish();
}

std::expected<std::string, OpensslErrorStack> rsa_private_key_pem(const EVP_PKEY* key) {
  // "type-specific" is PKCS#1 RSAPrivateKey, the "RSA PRIVATE KEY" block.
  return encode_pem(key, EVP_PKEY_KEYPAIR, "type-specific");
}

std::expected<std::string, OpensslErrorStack> rsa_public_key_pem(const EVP_PKEY* key) {
  // This gives a "PUBLIC KEY" block, not the PKCS#1 "RSA PUBLIC KEY" one, although the private key
  // is written as PKCS#1.
  return encode_pem(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

// Works in memory only; saving the pair is left to write_rsa_keypair.
std::expected<RsaKeyPair, CryptoError> new_rsa_keypair() {
  ERR_clear_error();
  // The text passed in shows up only if OpenSSL queued no error of its own.
  const auto fail = [](const char* what) {
    return std::unexpected(crypto_error::GenerateKey{OpensslErrorStack::drain(what)});
  };
  openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx) return fail("creating the RSA key context failed");
  openssl::Bignum exponent(BN_new());
  if (!exponent || BN_set_word(exponent.get(), kRsaExponent) != 1)
    return fail("setting the RSA exponent failed");
  // The init call must come first, because the setters need a context prepared for key generation.
  // These calls report failure as zero or a negative number, hence the <= 0 tests. The exponent is
  // copied by set1, so the Bignum above is still freed here.
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0)
    return fail("setting up RSA key generation failed");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) return fail("RSA key generation failed");
  openssl::Pkey key(raw);

  RsaKeyPair pair;
  auto priv = rsa_private_key_pem(key.get());
  if (!priv) return std::unexpected(crypto_error::GenerateKey{std::move(priv.error())});
  // PEM is plain ASCII, so this is expected to pass; it ensures that read_text_file will accept
  // the saved text later.
  if (auto bad = Utf8Error::check(*priv)) return std::unexpected(crypto_error::Utf8{*bad});
  auto pub = rsa_public_key_pem(key.get());
  if (!pub) return std::unexpected(crypto_error::GenerateKey{std::move(pub.error())});
  if (auto bad = Utf8Error::check(*pub)) return std::unexpected(crypto_error::Utf8{*bad});
  pair.private_pem = std::move(*priv);
  pair.public_pem = std::move(*pub);
  return pair;
}

// GCC 12 destroys temporaries of a co_await full-expression twice when they
// own memory, so each awaited operation is a named local first.
asio::awaitable<std::expected<RsaKeyPair, CryptoError>> generate_rsa_keypair(
    std::filesystem::path dir) {
  auto read_job = runtime::spawn_blocking([dir] { return read_keypair(dir); });
  auto existing = co_await std::move(read_job);
  // Only KeysNotFound goes on to generation. A pair that was found, a wrong path or an I/O error
  // is returned as it is, so a key file whose content fails to read is not replaced.
  if (existing || !existing.error().is<crypto_error::KeysNotFound>()) co_return existing;

  auto generate_job = runtime::spawn_blocking([] { return new_rsa_keypair(); });
  auto pair = co_await std::move(generate_job);
  if (!pair) co_return pair;
  // The pair is copied into the write because it is also the result below.
  auto write_job = write_rsa_keypair(dir, *pair);
  auto written = co_await std::move(write_job);
  // A failed save fails the whole call: the caller does not receive a new pair that was not
  // stored.
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return pair;
}

// Both arguments are taken by value and moved into the job, which therefore owns all it reads and
// does not depend on this coroutine's frame.
asio::awaitable<std::expected<RsaKeyPairPaths, CryptoError>> write_rsa_keypair(
    std::filesystem::path dir, RsaKeyPair pair) {
  // One job for both files: once the private key is replaced, a cancellation
  // must not leave it beside the public key of another pair.
  auto job = runtime::run_blocking_to_end(
      [dir = std::move(dir), pair = std::move(pair)] { return write_keypair(dir, pair); });
  co_return co_await std::move(job);
}

}  // namespace corvanta::daemon
