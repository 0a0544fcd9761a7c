/*
 * Mixes the input into four 64-bit words, eight bytes at a time: siphash() seeds them from the
 * key, absorbs each whole block and then a last one with the remaining bytes, and folds the words
 * into one result.
 */
#include "base/siphash.h"

#include <bit>

namespace corvanta::base {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Built byte by byte, so the result depends neither on the machine's byte order nor on alignment;
// with n below 8 the upper bytes stay zero.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

}  // namespace

std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1,
                      SipHashRounds rounds) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // For 11 bytes this is 8, and the last block holds 3 bytes below the length 0x0b.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(p + i, 8), rounds.compression);
  // The last block carries the length's low byte in its top byte.
  const std::uint64_t last =
      load_le(p + whole, data.size() - whole) | (static_cast<std::uint64_t>(data.size()) << 56);
  s.absorb(last, rounds.compression);
  s.v2 ^= 0xff;
  for (int i = 0; i < rounds.finalization; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace corvanta::base
