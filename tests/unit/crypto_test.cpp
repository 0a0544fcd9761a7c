/*
 * Checks how a key pair is created, read back and stored, with the openssl command line as an
 * independent judge of the files. The fixture gives a test its own temporary directory, and the
 * tests compare what generate_rsa_keypair or write_rsa_keypair returns with the contents and
 * permissions found there. The key functions are awaited through run, so a test sees a plain
 * result holding a value or a CryptoError. The CryptoErrorTest cases need no directory: they pin
 * the error texts and the way OpenSSL's thread-local error queue is emptied.
 */
#include "src/utils/crypto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include "tests/unit/test_support.h"

#include "runtime/asio.h"

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;
using test::run;
using test::write_file;

// The status is the raw wait status from pclose, so 0 means a normal exit with code 0; -1 stands
// when the command could not be started.
struct CommandResult {
  int status;
  std::string output;
};

// Standard error is folded into the output because the openssl tools spread their messages over
// both streams. Paths go into the command unquoted, which works as long as the directory template
// has no spaces or shell characters.
CommandResult shell(const std::string& cmd) {
  CommandResult r{-1, {}};
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) r.output.append(buf, n);
  // The pipe is read to its end first: closing it early could kill a command that is still writing
  // with SIGPIPE and spoil the status.
  r.status = ::pclose(f);
  return r;
}

// Restores the process umask after a test changed it.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, so one call both installs the new mask and saves the old
  // one.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

class KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/crypto_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path private_path() const { return dir_ / "rsa_private.pem"; }
  fs::path public_path() const { return dir_ / "rsa_public.pem"; }

  // What OpenSSL's own tools say about the two files; fails the test when
  // they are not a matching 2048-bit pair with exponent 65537.
  void expect_valid_pair_on_disk() const {
    // The -check option tests the arithmetic of the key itself, which a comparison of file texts
    // could not show.
    const auto check = shell("openssl rsa -check -noout -in " + private_path().string());
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("RSA key ok"), std::string::npos) << check.output;

    const auto text = shell("openssl pkey -pubin -in " + public_path().string() + " -noout -text");
    EXPECT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Public-Key: (2048 bit)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Exponent: 65537 (0x10001)"), std::string::npos) << text.output;

    // The public key belongs to the private one.
    const auto derived = shell("openssl rsa -in " + private_path().string() + " -pubout");
    EXPECT_EQ(derived.status, 0);
    // A search rather than an equality, because the captured output also holds what openssl prints
    // on standard error around the key.
    EXPECT_NE(derived.output.find(read_file(public_path())), std::string::npos);
  }

  fs::path dir_;
};

// The PEM layout OpenSSL writes: header, 64-character body lines, footer,
// every line ending with a line break.
void expect_pem_layout(const std::string& pem, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----\n";
  const std::string end = "-----END " + label + "-----\n";
  ASSERT_TRUE(pem.starts_with(begin)) << pem;
  ASSERT_TRUE(pem.ends_with(end)) << pem;
  std::istringstream body(pem.substr(begin.size(), pem.size() - begin.size() - end.size()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(body, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  // A full line of 64 base64 characters carries 48 bytes; the last one holds the remainder. A
  // 294-byte public key becomes 392 characters: six full lines and one of 8.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_LE(lines.back().size(), 64u);
  EXPECT_GT(lines.back().size(), 0u);
}

TEST_F(KeyPairTest, FirstCallGeneratesBothFilesSecondReadsThemBack) {
  auto first = run(generate_rsa_keypair(dir_));
  ASSERT_TRUE(first) << debug(first.error());
  // The labels differ because the private half uses the traditional RSA format, while the public
  // half uses the general format that names its algorithm inside.
  expect_pem_layout(first->private_pem, "RSA PRIVATE KEY");
  expect_pem_layout(first->public_pem, "PUBLIC KEY");
  EXPECT_EQ(read_file(private_path()), first->private_pem);
  EXPECT_EQ(read_file(public_path()), first->public_pem);
  expect_valid_pair_on_disk();

  auto second = run(generate_rsa_keypair(dir_));
  ASSERT_TRUE(second) << debug(second.error());
  // A newly generated key would differ from the first, so equality proves that the second call
  // read the files.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(private_path()), first->private_pem);
}

// The contents come back byte for byte: neither PEM syntax nor a final line break is required, and
// the text may hold non-ASCII UTF-8.
TEST_F(KeyPairTest, ExistingFilesAreGivenBackUnchecked) {
  write_file(private_path(), "not a key\n");
  write_file(public_path(), "ünïcödé, no trailing newline");
  auto pair = run(generate_rsa_keypair(dir_));
  ASSERT_TRUE(pair) << debug(pair.error());
  EXPECT_EQ(pair->private_pem, "not a key\n");
  EXPECT_EQ(pair->public_pem, "ünïcödé, no trailing newline");
}

TEST_F(KeyPairTest, AMissingHalfReplacesBothFiles) {
  for (const char* present : {"rsa_private.pem", "rsa_public.pem"}) {
    SCOPED_TRACE(present);
    // The first round leaves a complete pair behind. Without this removal the second round would
    // read it back instead of meeting a missing half.
    fs::remove(private_path());
    fs::remove(public_path());
    write_file(dir_ / present, "old\n");

    auto pair = run(generate_rsa_keypair(dir_));
    ASSERT_TRUE(pair) << debug(pair.error());
    EXPECT_EQ(read_file(private_path()), pair->private_pem);
    EXPECT_EQ(read_file(public_path()), pair->public_pem);
    expect_valid_pair_on_disk();
  }
}

TEST_F(KeyPairTest, UnreadableKeyFilesAreAnErrorAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make_private;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); },
       "IO error: Is a directory (os error 21)"},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "key\xff\n"); },
       "IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a directory at this path and the second needs a file there, hence
    // remove_all, which handles both kinds.
    fs::remove_all(private_path());
    c.make_private(private_path());
    write_file(public_path(), "public\n");

    auto pair = run(generate_rsa_keypair(dir_));
    ASSERT_FALSE(pair);
    EXPECT_TRUE(pair.error().is<crypto_error::Io>()) << debug(pair.error());
    EXPECT_EQ(pair.error().display(), c.display);
    // The public file is intact, so an unreadable private key is not treated like a missing one,
    // which would replace both files.
    EXPECT_EQ(read_file(public_path()), "public\n");
  }
}

TEST_F(KeyPairTest, PrivateKeyIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    UmaskGuard guard(mask);
    // Permissions come from creation, so the files of the previous mask have to go before the next
    // round.
    fs::remove(private_path());
    fs::remove(public_path());

    ASSERT_TRUE(run(generate_rsa_keypair(dir_)));
    EXPECT_EQ(mode_of(private_path()), 0600u);
    // The public file follows the mask: 0666 becomes 0644 under 022 and 0600 under 077. The
    // private one is 0600 even under mask 0.
    EXPECT_EQ(mode_of(public_path()), 0666u & ~mask);
  }
}

TEST_F(KeyPairTest, WriteTightensAnExistingPrivateKeyFile) {
  // With no mask bits set, the 0600 expected below can come from the writing code alone. The mode
  // passed to open has no effect on a file that already exists.
  UmaskGuard guard(0);
  write_file(private_path(), "old");
  ::chmod(private_path().c_str(), 0644);

  auto paths = run(write_rsa_keypair(dir_, RsaKeyPair{"private\n", "public\n"}));
  ASSERT_TRUE(paths) << debug(paths.error());
  EXPECT_EQ(paths->private_key, private_path());
  EXPECT_EQ(paths->public_key, public_path());
  EXPECT_EQ(read_file(private_path()), "private\n");
  EXPECT_EQ(read_file(public_path()), "public\n");
  EXPECT_EQ(mode_of(private_path()), 0600u);
}

TEST_F(KeyPairTest, NotADirectoryIsAPathError) {
  const fs::path file = dir_ / "state";
  write_file(file, "x");
  // A regular file and a path that does not exist are refused with the same message.
  for (const fs::path& p : {file, dir_ / "missing"}) {
    SCOPED_TRACE(p);
    const std::string display = "Path is invalid: expected a directory, got '" + p.string() + "'";

    auto generated = run(generate_rsa_keypair(p));
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().display(), display);

    auto written = run(write_rsa_keypair(p, RsaKeyPair{"a", "b"}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), display);
    EXPECT_EQ(debug(written.error()), "Path(\"expected a directory, got '" + p.string() + "'\")");
  }
  EXPECT_EQ(read_file(file), "x");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_FALSE(fs::exists(private_path()));
}

TEST(CryptoErrorTest, DisplayAndDebug) {
  struct Case {
    CryptoError error;
    std::string display;
    std::string debug;
  };
  // The UTF-8 rows separate broken from cut-off input. In "ab\xff" two bytes are valid and one is
  // bad. In "a\xe2\x82" a three-byte sequence stops at the end of the text, so there is no error
  // length. In "\xe2\x82x" the x breaks the sequence after two bytes, giving length 2 at index 0.
  const std::vector<Case> cases = {
      {crypto_error::KeysNotFound{}, "Keys not found", "KeysNotFound"},
      {crypto_error::Io{base::IoError::from_errno(ENOENT)},
       "IO error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {crypto_error::Utf8{*Utf8Error::check("ab\xff")},
       "UTF8 error: invalid utf-8 sequence of 1 bytes from index 2",
       "Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
      {crypto_error::Utf8{*Utf8Error::check("a\xe2\x82")},
       "UTF8 error: incomplete utf-8 byte sequence from index 1",
       "Utf8(Utf8Error { valid_up_to: 1, error_len: None })"},
      {crypto_error::Utf8{*Utf8Error::check("\xe2\x82x")},
       "UTF8 error: invalid utf-8 sequence of 2 bytes from index 0",
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(2) })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
  EXPECT_FALSE(Utf8Error::check("plain ✓"));
}

TEST(CryptoErrorTest, EncodersTakeOnlyRsaKeys) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  auto private_pem = rsa_private_key_pem(ec);
  auto public_pem = rsa_public_key_pem(ec);
  // Freed before the assertions, since a failing ASSERT returns from the test at once and would
  // leak the key.
  EVP_PKEY_free(ec);
  ASSERT_FALSE(private_pem);
  ASSERT_FALSE(public_pem);

  // The error is made by the encoder and not taken from OpenSSL, which is why its code is 0 and
  // its library, function and file are empty below.
  const CryptoError e = crypto_error::GenerateKey{private_pem.error()};
  EXPECT_EQ(e.display(), "Failed to generate key: not an RSA key");
  EXPECT_EQ(debug(e),
            "GenerateKey(ErrorStack([Error { code: 0, library: \"\", function: \"\", reason: "
            "\"not an RSA key\", file: \"\", line: 0, data: \"\" }]))");
}

TEST(CryptoErrorTest, DrainTakesOpensslsQueue) {
  // Errors left by earlier calls on this thread would come first in the queue and be mistaken for
  // the one provoked next.
  ERR_clear_error();
  ASSERT_EQ(EVP_PKEY_CTX_new_from_name(nullptr, "NO-SUCH-ALGORITHM", nullptr), nullptr);
  const auto stack = OpensslErrorStack::drain("unused");
  ASSERT_FALSE(stack.errors.empty());
  EXPECT_NE(stack.errors.front().code, 0u);
  // The "error:" prefix shows that the text was built from the queued entry and not from the
  // argument given to drain.
  EXPECT_TRUE(stack.display().starts_with("error:")) << stack.display();
  EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is left empty";
}

}  // namespace
}  // namespace corvanta::daemon
