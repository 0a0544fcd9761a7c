// SipHash with the round counts as parameters: SipHash-2-4 is the keyed
// hash of the reference, SipHash-1-3 the faster variant used for hash ids.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvanta::base {

struct SipHashRounds {
  int compression = 2;   // c: rounds per 8-byte block
  int finalization = 4;  // d: rounds after the last block
};

// The 64-bit SipHash-c-d of `data` under the key (k0, k1), each half read
// little-endian from the 16 key bytes.
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1,
                      SipHashRounds rounds);

}  // namespace corvanta::base
