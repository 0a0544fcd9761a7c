/*
 * Converts bytes to Base64 text and back for two alphabets that differ in their last two symbols.
 * encode indexes a 64-character string with six-bit values, and decode goes the other way through
 * 256-entry tables built from the same strings at compile time, so both directions agree. decode
 * gives either all the bytes or one error, and drops its partial output when it fails.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace corvanta::base::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot clash with a symbol's value, since those run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr unsigned char kPad = '=';

// Inverts an alphabet: the symbol's byte is the index and its position the entry, so 'B' (66)
// holds 1. "=" is in neither alphabet and stays kInvalid, which is how the strict loop in decode
// refuses it.
constexpr std::array<std::uint8_t, 256> make_table(std::string_view symbols) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < symbols.size(); ++i)
    t[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

DecodeError invalid_symbol(std::size_t offset, unsigned char byte) {
  return {fmt::format("Invalid symbol {}, offset {}.", byte, offset)};
}

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, bool pad) {
  const std::string_view symbols = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    // Goes through unsigned char first, because a signed char from 0x80 up would sign-extend and
    // overwrite the neighbouring bytes of n.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(symbols[(n >> 18) & 63]);
    out.push_back(symbols[(n >> 12) & 63]);
    out.push_back(symbols[(n >> 6) & 63]);
    out.push_back(symbols[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. For "f" (0x66) n is 0x660000, whose top symbols are 25 and
    // 32, "Zg".
    const std::uint32_t n = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(symbols[(n >> 18) & 63]);
    out.push_back(symbols[(n >> 12) & 63]);
    if (rest == 2) out.push_back(symbols[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Every quad but the last is decoded strictly ("=" is an invalid symbol
// there); the last one may be partial and carry padding.
std::expected<std::string, DecodeError> decode(std::string_view text, Alphabet alphabet) {
  const auto& table = alphabet == Alphabet::Standard ? kStandardTable : kUrlSafeTable;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t n = text.size();
  if (n == 0) return std::string();

  const std::size_t rem = n % 4;
  // A stray last character (a line break, say) is reported before anything else.
  if (rem == 1 && byte(n - 1) != kPad && table[byte(n - 1)] == kInvalid)
    return std::unexpected(invalid_symbol(n - 1, byte(n - 1)));
  const std::size_t body = rem == 0 ? n - 4 : n - rem;

  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t q = 0; q < body; q += 4) {
    std::uint32_t acc = 0;
    for (std::size_t k = q; k < q + 4; ++k) {
      const std::uint8_t m = table[byte(k)];
      if (m == kInvalid) return std::unexpected(invalid_symbol(k, byte(k)));
      acc = (acc << 6) | m;
    }
    out.push_back(static_cast<char>(acc >> 16));
    out.push_back(static_cast<char>(acc >> 8));
    out.push_back(static_cast<char>(acc));
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = body; k < n; ++k) {
    const unsigned char b = byte(k);
    if (b == kPad) {
      // Padding can only follow two or three symbols of the quad.
      if (k - body < 2) return std::unexpected(invalid_symbol(k, b));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // The first "=" is reported, not the symbol after it: "Zg=A" fails at offset 2.
    if (padding > 0) return std::unexpected(invalid_symbol(first_padding, kPad));
    const std::uint8_t m = table[b];
    if (m == kInvalid) return std::unexpected(invalid_symbol(k, b));
    last_symbol = b;
    morsels[count++] = m;
  }
  if (count < 2)
    return std::unexpected(DecodeError{fmt::format("Invalid input length: {}", body + count)});

  const std::size_t out_bytes = count * 6 / 8;
  const std::uint32_t acc = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                            (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Bits of the last symbol that carry no data must be zero.
  const std::uint32_t unused = ~std::uint32_t{0} >> (out_bytes * 8);
  if ((acc & unused) != 0)
    return std::unexpected(DecodeError{
        fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1)});
  for (std::size_t k = 0; k < out_bytes; ++k) out.push_back(static_cast<char>(acc >> (24 - 8 * k)));
  return out;
}

}  // namespace corvanta::base::base64
