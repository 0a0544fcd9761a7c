// The header blocks a local client sends, as the wire guard decodes them. The
// input is a run of blocks, each after a two-byte big-endian length, decoded
// in turn by one decoder (its dynamic table carries over, as on a
// connection) until one is malformed. Each block is also read by a model of
// RFC 7541 written here on its own (integers of at most 32 bits in at most
// five continuation bytes, tables of at most kMaxTableSize bytes; only the
// Huffman code is shared): both must take or refuse it alike and read the
// same fields, and after each block the decoder's dynamic table must hold the
// model's entries and count the model's size. Every field read must come back
// unchanged through the literal fields the guard writes.
#include "src/services/grpc/hpack.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"

using namespace corvanta;
namespace hpack = corvanta::daemon::hpack;

namespace {

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

constexpr std::size_t kStaticEntries = 61;
constexpr std::size_t kOverhead = 32;

// RFC 7541 Appendix A, by index from 1.
const char* const kStatic[kStaticEntries][2] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

std::size_t entry_size(const Field& f) {
  return f.first.size() + f.second.size() + kOverhead;
}

// The decoding context of one connection, after RFC 7541 section 2.3.
struct Model {
  std::deque<Field> table;  // the newest first
  std::size_t size = 0;
  std::size_t max_size = 4096;

  void evict_to(std::size_t limit) {
    while (size > limit) {
      size -= entry_size(table.back());
      table.pop_back();
    }
  }

  std::optional<Field> at(std::uint64_t index) const {
    if (index == 0) return std::nullopt;
    if (index <= kStaticEntries) return Field{kStatic[index - 1][0], kStatic[index - 1][1]};
    if (index - kStaticEntries - 1 < table.size()) return table[index - kStaticEntries - 1];
    return std::nullopt;
  }

  // Section 5.1.
  static std::optional<std::uint64_t> integer(std::string_view in, std::size_t& pos, int n) {
    if (pos >= in.size()) return std::nullopt;
    const std::uint64_t mask = (1u << n) - 1;
    std::uint64_t v = static_cast<std::uint8_t>(in[pos++]) & mask;
    if (v != mask) return v;
    for (int m = 0, bytes = 0;; m += 7, ++bytes) {
      if (pos >= in.size() || bytes == 5) return std::nullopt;
      const auto b = static_cast<std::uint8_t>(in[pos++]);
      v += std::uint64_t{b & 0x7fu} << m;
      if (!(b & 0x80)) break;
    }
    if (v > UINT32_MAX) return std::nullopt;
    return v;
  }

  // Section 5.2.
  static std::optional<std::string> string(std::string_view in, std::size_t& pos) {
    if (pos >= in.size()) return std::nullopt;
    const bool huffman = static_cast<std::uint8_t>(in[pos]) & 0x80;
    const auto n = integer(in, pos, 7);
    if (!n || *n > in.size() - pos) return std::nullopt;
    const auto raw = in.substr(pos, *n);
    pos += *n;
    if (!huffman) return std::string(raw);
    std::string out;
    if (!hpack::huffman_decode(raw, out)) return std::nullopt;
    return out;
  }

  // Section 6: the block's fields, or none when it is malformed.
  std::optional<Fields> decode(std::string_view in) {
    Fields out;
    std::size_t pos = 0;
    while (pos < in.size()) {
      const auto b = static_cast<std::uint8_t>(in[pos]);
      if (b & 0x80) {  // 6.1
        const auto i = integer(in, pos, 7);
        const auto f = i ? at(*i) : std::nullopt;
        if (!f) return std::nullopt;
        out.push_back(*f);
      } else if ((b & 0xe0) == 0x20) {  // 6.3
        const auto n = integer(in, pos, 5);
        if (!n || *n > hpack::kMaxTableSize) return std::nullopt;
        max_size = *n;
        evict_to(max_size);
      } else {  // 6.2.1 with indexing, 6.2.2 without, 6.2.3 never
        const bool indexed = (b & 0xc0) == 0x40;
        const auto i = integer(in, pos, indexed ? 6 : 4);
        if (!i) return std::nullopt;
        Field f;
        if (*i == 0) {
          auto name = string(in, pos);
          if (!name) return std::nullopt;
          f.first = std::move(*name);
        } else {
          const auto named = at(*i);
          if (!named) return std::nullopt;
          f.first = named->first;
        }
        auto value = string(in, pos);
        if (!value) return std::nullopt;
        f.second = std::move(*value);
        out.push_back(f);
        if (indexed) {  // 4.4
          const std::size_t s = entry_size(f);
          evict_to(s > max_size ? 0 : max_size - s);
          if (s <= max_size) {
            table.push_front(std::move(f));
            size += s;
          }
        }
      }
    }
    return out;
  }
};

std::optional<Fields> decode(hpack::Decoder& d, std::string_view block) {
  Fields out;
  if (!d.decode(block, [&](std::string_view n, std::string_view v) { out.emplace_back(n, v); }))
    return std::nullopt;
  return out;
}

std::string index_field(std::size_t index) {
  std::string out(1, '\x80');
  if (index < 127) {
    out[0] = static_cast<char>(0x80 | index);
    return out;
  }
  out[0] = '\xff';
  for (index -= 127; index >= 0x80; index >>= 7)
    out.push_back(static_cast<char>(0x80 | (index & 0x7f)));
  out.push_back(static_cast<char>(index));
  return out;
}

// The decoder's dynamic table: its size and limit, and every entry in turn
// (indexed fields change no table).
void check_table(hpack::Decoder& decoder, const Model& model) {
  fuzz::require(decoder.table_size() == model.size && decoder.table_limit() == model.max_size &&
                    decoder.table_entries() == model.table.size(),
                "the dynamic table counts the model's size and entries");
  std::string every;
  for (std::size_t i = 0; i < model.table.size(); ++i) every += index_field(kStaticEntries + 1 + i);
  fuzz::require(decode(decoder, every) == Fields(model.table.begin(), model.table.end()),
                "the dynamic table holds the model's entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::as_text(data, size);
  hpack::Decoder decoder;
  Model model;
  while (input.size() >= 2) {
    const std::size_t length =
        (static_cast<std::uint8_t>(input[0]) << 8) | static_cast<std::uint8_t>(input[1]);
    input.remove_prefix(2);
    const auto block = input.substr(0, length);
    input.remove_prefix(block.size());
    const auto fields = decode(decoder, block);
    const auto expected = model.decode(block);
    fuzz::require(fields.has_value() == expected.has_value(),
                  "the decoder and the model take or refuse a block alike");
    if (!fields) break;
    fuzz::require(*fields == *expected, "the decoder reads the model's fields");
    check_table(decoder, model);

    // What was read, written as the guard writes its answers, reads back alike.
    std::string written;
    for (const auto& [name, value] : *fields) hpack::encode_literal(written, name, value);
    hpack::Decoder fresh;
    fuzz::require(decode(fresh, written) == fields, "literal fields read back unchanged");
  }
  std::string decoded;
  (void)hpack::huffman_decode(fuzz::as_text(data, size), decoded);
  return 0;
}
