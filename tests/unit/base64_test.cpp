/*
 * Pins down the base64 decoder and encoder by exact text: what is accepted, which symbol and
 * offset an error names, and how the standard and URL-safe alphabets differ. Decoding goes through
 * one helper that turns a result or an error into a string, so a table row needs a single
 * comparison. The encoder is then checked by decoding its own output.
 */
#include "base/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base64 = corvanta::base::base64;

namespace {

struct Case {
  std::string text;
  std::string expected;  // the decoded bytes, or the error text
};

std::string decoded(std::string_view text, base64::Alphabet a = base64::Alphabet::Standard) {
  auto r = base64::decode(text, a);
  return r ? *r : "error: " + r.error().display();
}

// The unused low bits of a last symbol must be zero: Q is 16 (010000) and may end a single byte, R
// is 17 (010001) and is refused.
TEST(Base64Decode, PaddingIsOptionalButStrict) {
  const std::vector<Case> cases = {
      {"", ""},
      {"AQID", "\x01\x02\x03"},
      {"AQ==", "\x01"},
      {"AQ=", "\x01"},
      {"AQ", "\x01"},
      {"AQI=", "\x01\x02"},
      {"AQI", "\x01\x02"},
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"aGVsbG8gd29ybGQ", "hello world"},
      {"A", "error: Invalid input length: 1"},
      {"AQIDB", "error: Invalid input length: 5"},
      {"A=", "error: Invalid symbol 61, offset 1."},
      {"====", "error: Invalid symbol 61, offset 0."},
      {"AQ=A", "error: Invalid symbol 61, offset 2."},
      {"AQ==AQID", "error: Invalid symbol 61, offset 2."},
      {"AQI==", "error: Invalid symbol 61, offset 3."},
      {"AQ===", "error: Invalid symbol 61, offset 2."},
      {"AQ I", "error: Invalid symbol 32, offset 2."},
      {"AQID\n", "error: Invalid symbol 10, offset 4."},
      {"-_8=", "error: Invalid symbol 45, offset 0."},
      {"AQ_=", "error: Invalid symbol 95, offset 2."},
      // A stray last character is named before an earlier bad one.
      {"!QID!", "error: Invalid symbol 33, offset 4."},
      {"AR", "error: Invalid last symbol 82, offset 1."},
      {"AQJ=", "error: Invalid last symbol 74, offset 2."},
      {"AQIDAR==", "error: Invalid last symbol 82, offset 5."},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

TEST(Base64Decode, UrlSafeAlphabet) {
  // 0xFB 0xFF splits into the values 62, 63 and 60; the first two are where the alphabets differ.
  EXPECT_EQ(decoded("-_8", base64::Alphabet::UrlSafe), "\xfb\xff");
  EXPECT_EQ(decoded("+/8=", base64::Alphabet::UrlSafe), "error: Invalid symbol 43, offset 0.");
}

TEST(Base64Encode, RoundTripsEveryRemainder) {
  std::string bytes;
  // The checks run before a byte is added, so lengths 0 to 63 are covered: empty input first, then
  // each remainder of a division by three.
  for (int i = 0; i < 64; ++i) {
    const std::string padded = base64::encode(bytes);
    EXPECT_EQ(padded.size() % 4, 0u);
    EXPECT_EQ(decoded(padded), bytes);
    const std::string bare = base64::encode(bytes, base64::Alphabet::UrlSafe, false);
    EXPECT_EQ(bare.find('='), std::string::npos);
    EXPECT_EQ(decoded(bare, base64::Alphabet::UrlSafe), bytes);
    bytes.push_back(static_cast<char>(i * 37 + 250));
  }
  EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64::encode("\xfb\xff", base64::Alphabet::UrlSafe, false), "-_8");
}

}  // namespace
