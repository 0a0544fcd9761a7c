// Base64 decoding, both alphabets; whatever decodes must come back from its
// encoding, padded or not.
#include "base/base64.h"

#include "fuzz/fuzz_support.h"

using namespace corvanta;
namespace b64 = base::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  for (auto alphabet : {b64::Alphabet::Standard, b64::Alphabet::UrlSafe}) {
    auto bytes = b64::decode(text, alphabet);
    if (!bytes) {
      fuzz::require(!bytes.error().display().empty(), "a refusal has a text");
      continue;
    }
    for (bool pad : {true, false}) {
      auto again = b64::decode(b64::encode(*bytes, alphabet, pad), alphabet);
      fuzz::require(again && *again == *bytes, "decode(encode(bytes)) == bytes");
    }
  }
  return 0;
}
