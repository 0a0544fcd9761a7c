#include "base/utf8.h"

namespace corvanta::base {
namespace {

// Length of the longest prefix of `s` that could start a valid sequence (the
// "maximal subpart"); at least 1 for a non-empty input. Also tells whether the
// whole sequence is complete and valid.
struct Scan {
  std::size_t consumed;
  bool valid;
  bool truncated = false;  // the input ended inside the sequence
};

Scan scan(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t i = 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) return {i, false, true};
    const unsigned char x = b(i);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (x < l || x > h) return {i, false};
  }
  return {i, true};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const Scan r = scan(s);
  return r.valid ? r.consumed : 0;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Scan r = scan(s.substr(i));
    if (!r.valid) return false;
    i += r.consumed;
  }
  return true;
}

std::optional<Utf8ErrorAt> first_utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Scan r = scan(s.substr(i));
    if (!r.valid) {
      if (r.truncated) return Utf8ErrorAt{i, std::nullopt};
      return Utf8ErrorAt{i, r.consumed};
    }
    i += r.consumed;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Scan r = scan(bytes.substr(i));
    if (r.valid)
      out.append(bytes.substr(i, r.consumed));
    else
      out += "\xEF\xBF\xBD";
    i += r.consumed;
  }
  return out;
}

}  // namespace corvanta::base
