// The header blocks a local client sends, as the wire guard decodes them. The
// input is a run of blocks, each after a two-byte big-endian length, decoded
// in turn by one decoder (its dynamic table carries over, as on a
// connection) until one is malformed. A field the guard writes itself must
// come back unchanged through a fresh decoder.
#include "src/services/grpc/hpack.h"

#include <string>

#include "fuzz/fuzz_support.h"

using namespace corvanta;
namespace hpack = corvanta::daemon::hpack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::as_text(data, size);
  hpack::Decoder decoder;
  std::string first_name, first_value;
  bool have_first = false;
  auto keep_first = [&](std::string_view name, std::string_view value) {
    if (have_first) return;
    first_name = name;
    first_value = value;
    have_first = true;
  };
  while (input.size() >= 2) {
    const std::size_t length =
        (static_cast<std::uint8_t>(input[0]) << 8) | static_cast<std::uint8_t>(input[1]);
    input.remove_prefix(2);
    const auto block = input.substr(0, length);
    input.remove_prefix(block.size());
    if (!decoder.decode(block, keep_first)) break;
  }
  std::string decoded;
  (void)hpack::huffman_decode(fuzz::as_text(data, size), decoded);

  // What was read, written as the guard writes its answers, reads back alike.
  if (!have_first) return 0;
  std::string block;
  hpack::encode_literal(block, first_name, first_value);
  hpack::Decoder fresh;
  int fields = 0;
  const bool ok = fresh.decode(block, [&](std::string_view name, std::string_view value) {
    ++fields;
    fuzz::require(name == first_name && value == first_value, "literal field changed");
  });
  fuzz::require(ok && fields == 1, "literal field not read back");
  return 0;
}
