// Base64 (RFC 4648) with the standard and the URL-safe alphabets.
//
// Decoding follows the state files' rules: padding optional ("=" may complete
// the last group, fully, partly or not at all), "=" followed by anything else
// refused, a last group of one character refused, non-zero unused bits refused,
// every other character (white space included) refused. Error texts:
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid input length: {length}"
//   "Invalid last symbol {byte}, offset {offset}."
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvanta::base::base64 {

enum class Alphabet { Standard, UrlSafe };

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard, bool pad = true);

struct DecodeError {
  std::string text;
  std::string display() const { return text; }
};

std::expected<std::string, DecodeError> decode(std::string_view text,
                                               Alphabet alphabet = Alphabet::Standard);

}  // namespace corvanta::base::base64
