/*
 * Decodes HPACK header blocks into name and value pairs, and encodes the few forms needed for
 * writing headers. Decoder::decode walks a block field by field, using read_integer and
 * read_string for the raw parts and entry() to resolve indexes. Decoded literals marked for
 * indexing go into a dynamic table that lives on in the Decoder, so the blocks of one connection
 * must be decoded in order by the same object. The encoding functions append to the caller's
 * string and keep no state.
 */
#include "src/services/grpc/hpack.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvanta::daemon::hpack {

namespace {

// The code sits in the low `bits` bits of `code`, so leading zeros count: {0x3, 5} stands for the
// bits 00011.
struct HuffmanCode {
  std::uint32_t code;
  std::uint8_t bits;
};

// RFC 7541 Appendix B: code and bit length of each symbol, 256 = EOS.
constexpr HuffmanCode kHuffmanCodes[257] = {
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},
    {0xfffffe5, 28},  {0xfffffe6, 28},  {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},
    {0x3ffffffc, 30}, {0xfffffe9, 28},  {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},
    {0xfffffec, 28},  {0xfffffed, 28},  {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},
    {0xffffff1, 28},  {0xffffff2, 28},  {0x3ffffffe, 30}, {0xffffff3, 28},  {0xffffff4, 28},
    {0xffffff5, 28},  {0xffffff6, 28},  {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28},  {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},
    {0xffa, 12},      {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},        {0x7fa, 11},
    {0x3fa, 10},      {0x3fb, 10},      {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},
    {0x16, 6},        {0x17, 6},        {0x18, 6},        {0x0, 5},         {0x1, 5},
    {0x2, 5},         {0x19, 6},        {0x1a, 6},        {0x1b, 6},        {0x1c, 6},
    {0x1d, 6},        {0x1e, 6},        {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},
    {0x21, 6},        {0x5d, 7},        {0x5e, 7},        {0x5f, 7},        {0x60, 7},
    {0x61, 7},        {0x62, 7},        {0x63, 7},        {0x64, 7},        {0x65, 7},
    {0x66, 7},        {0x67, 7},        {0x68, 7},        {0x69, 7},        {0x6a, 7},
    {0x6b, 7},        {0x6c, 7},        {0x6d, 7},        {0x6e, 7},        {0x6f, 7},
    {0x70, 7},        {0x71, 7},        {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},     {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},
    {0x22, 6},        {0x7ffd, 15},     {0x3, 5},         {0x23, 6},        {0x4, 5},
    {0x24, 6},        {0x5, 5},         {0x25, 6},        {0x26, 6},        {0x27, 6},
    {0x6, 5},         {0x74, 7},        {0x75, 7},        {0x28, 6},        {0x29, 6},
    {0x2a, 6},        {0x7, 5},         {0x2b, 6},        {0x76, 7},        {0x2c, 6},
    {0x8, 5},         {0x9, 5},         {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},
    {0x3ffd, 14},     {0x1ffd, 13},     {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},
    {0xfffe7, 20},    {0xfffe8, 20},    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},
    {0x7fffd9, 23},   {0x3fffd6, 22},   {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},
    {0x7fffdd, 23},   {0x7fffde, 23},   {0xffffeb, 24},   {0x7fffdf, 23},   {0xffffec, 24},
    {0xffffed, 24},   {0x3fffd7, 22},   {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},   {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},
    {0x7fffe5, 23},   {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},
    {0x3fffda, 22},   {0x1fffdd, 21},   {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},
    {0x7fffe8, 23},   {0x7fffe9, 23},   {0x1fffde, 21},   {0x7fffea, 23},   {0x3fffdd, 22},
    {0x3fffde, 22},   {0xfffff0, 24},   {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},
    {0x7fffec, 23},   {0x1fffe0, 21},   {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},
    {0x3fffe2, 22},   {0x3fffe3, 22},   {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},
    {0x3fffe6, 22},   {0x7ffff1, 23},   {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},
    {0x7fff1, 19},    {0x3fffe7, 22},   {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},
    {0x3ffffe2, 26},  {0x3ffffe3, 26},  {0x3ffffe4, 26},  {0x7ffffde, 27},  {0x7ffffdf, 27},
    {0x3ffffe5, 26},  {0xfffff1, 24},   {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27},  {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},
    {0xfffff2, 24},   {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},
    {0xffffffd, 28},  {0x7ffffe3, 27},  {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},
    {0xfffff3, 24},   {0xfffed, 20},    {0x1fffe6, 21},   {0x3fffe9, 22},   {0x1fffe7, 21},
    {0x1fffe8, 21},   {0x7ffff3, 23},   {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},
    {0x1ffffef, 25},  {0xfffff4, 24},   {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},
    {0x7ffffe8, 27},  {0x7ffffe9, 27},  {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},
    {0x7ffffec, 27},  {0x7ffffed, 27},  {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},
    {0x3ffffee, 26},  {0x3fffffff, 30},
};

// RFC 7541 Appendix A.
constexpr std::pair<std::string_view, std::string_view> kStaticTable[61] = {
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

// Added to the lengths of name and value when an entry is measured, so even an empty pair takes
// space: a limit of 4096 allows at most 128 entries. insert and both eviction loops must use the
// same sum, or size_ drifts from what the table holds.
constexpr std::size_t kEntryOverhead = 32;
constexpr int kEos = 256;

// The code as a binary tree, walked one bit at a time.
struct HuffmanTree {
  // A child of -1 means no branch, and a symbol of -1 marks an inner node. Node 0 is the root. The
  // codes total fewer than 257 * 30 = 7710 bits, so node indexes fit in 16 bits.
  struct Node {
    std::array<std::int16_t, 2> child{-1, -1};
    std::int16_t symbol = -1;
  };
  std::vector<Node> nodes{Node{}};

  HuffmanTree() {
    for (int symbol = 0; symbol <= kEos; ++symbol) {
      const HuffmanCode& c = kHuffmanCodes[symbol];
      std::size_t at = 0;
      // Goes from the highest used bit down, the order in which the bits arrive on the wire.
      for (int bit = c.bits - 1; bit >= 0; --bit) {
        const int side = (c.code >> bit) & 1;
        if (nodes[at].child[side] < 0) {
          // The size before the append is the index the new node will get. Nodes are addressed by
          // index, not by reference, because emplace_back may move them all.
          nodes[at].child[side] = static_cast<std::int16_t>(nodes.size());
          nodes.emplace_back();
        }
        at = static_cast<std::size_t>(nodes[at].child[side]);
      }
      nodes[at].symbol = static_cast<std::int16_t>(symbol);
    }
  }
};

const HuffmanTree& huffman_tree() {
  // Built on first use and only read afterwards, so decoders on several threads can share it.
  static const HuffmanTree tree;
  return tree;
}

// Reads the integer of an N-bit prefix at `pos`; nothing when it is cut
// short or does not fit in 32 bits.
std::optional<std::uint32_t> read_integer(std::string_view in, std::size_t& pos, int prefix_bits) {
  if (pos >= in.size()) return std::nullopt;
  // The bits above the prefix belong to the caller's flags and are masked off. A prefix of all
  // ones means that more bytes follow: with 7 bits, 0x7f 0x49 reads as 127 + 73 = 200.
  const std::uint32_t max_prefix = (1u << prefix_bits) - 1;
  std::uint64_t value = static_cast<std::uint8_t>(in[pos++]) & max_prefix;
  if (value < max_prefix) return static_cast<std::uint32_t>(value);
  // Takes at most five continuation bytes, lowest seven bits first; if the fifth still has its top
  // bit set, the integer is refused. This also bounds the work spent on a run of padded zeros.
  for (int shift = 0; shift <= 28; shift += 7) {
    if (pos >= in.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(in[pos++]);
    value += static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      // Five bytes carry up to 35 bits, hence the 64-bit sum. With a 7-bit prefix, 7f ff ff ff ff
      // 0f gives 127 + 4294967295, which is refused rather than wrapped.
      if (value > UINT32_MAX) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    }
  }
  return std::nullopt;
}

bool read_string(std::string_view in, std::size_t& pos, std::string& out) {
  if (pos >= in.size()) return false;
  // The flag shares its byte with the length, so it is taken before read_integer moves `pos` on.
  const bool huffman = (static_cast<std::uint8_t>(in[pos]) & 0x80) != 0;
  const auto length = read_integer(in, pos, 7);
  // `pos` never exceeds the size here, so the subtraction cannot wrap. The length counts encoded
  // bytes, not decoded characters.
  if (!length || *length > in.size() - pos) return false;
  const std::string_view raw = in.substr(pos, *length);
  pos += *length;
  // huffman_decode appends, and decode reuses the same strings for each field, so the old text has
  // to go first.
  out.clear();
  if (!huffman) {
    out.assign(raw);
    return true;
  }
  return huffman_decode(raw, out);
}

// The inverse of read_integer. `first` holds the flag bits and must have its low `prefix_bits`
// bits clear, since the value is ORed into them. For 300 with a 7-bit prefix, 127 goes in the
// first byte and 173 remains, giving 7f ad 01.
void encode_integer(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
  const std::size_t max_prefix = (std::size_t{1} << prefix_bits) - 1;
  // Strictly less: a value equal to max_prefix needs a following zero byte, so 127 becomes 7f 00.
  // Without it the reader would take the next byte as a continuation.
  if (value < max_prefix) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max_prefix));
  value -= max_prefix;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void encode_string(std::string& out, std::string_view text) {
  // The zero flag byte leaves the Huffman bit clear, so the text is sent as it is.
  encode_integer(out, 0x00, 7, text.size());
  out.append(text);
}

}  // namespace

// Appends the decoded bytes to `out`, walking the tree from the root for each symbol; codes may
// straddle bytes. When it returns false, `out` may already hold the symbols decoded so far. The
// byte 0x1f decodes to "a": 00011 is its code, and the remaining 111 is padding.
bool huffman_decode(std::string_view in, std::string& out) {
  const HuffmanTree& tree = huffman_tree();
  std::size_t at = 0;
  int pending_bits = 0;  // bits read since the last whole symbol
  bool pending_ones = true;
  for (const char c : in) {
    const auto byte = static_cast<std::uint8_t>(c);
    for (int bit = 7; bit >= 0; --bit) {
      const int side = (byte >> bit) & 1;
      const std::int16_t next = tree.nodes[at].child[side];
      if (next < 0) return false;
      at = static_cast<std::size_t>(next);
      ++pending_bits;
      pending_ones = pending_ones && side == 1;
      const std::int16_t symbol = tree.nodes[at].symbol;
      if (symbol < 0) continue;
      // EOS may appear only as a partial prefix in the padding; a whole one makes the string
      // invalid.
      if (symbol == kEos) return false;
      out.push_back(static_cast<char>(symbol));
      // Back to the root for the next symbol. The padding counters restart too, as they describe
      // only the bits after the last whole symbol.
      at = 0;
      pending_bits = 0;
      pending_ones = true;
    }
  }
  // What is left must be padding: a prefix of EOS, at most seven bits.
  return pending_bits <= 7 && pending_ones;
}

// A limit above kMaxTableSize is refused and leaves the table as it was. Lowering the limit evicts
// the oldest entries, which are at the back because insert adds at the front; a limit of 0 empties
// the table. size_ is the sum of all entry sizes, so it reaches 0 with the last entry and the loop
// never pops an empty table.
bool Decoder::resize(std::size_t max_size) {
  if (max_size > kMaxTableSize) return false;
  max_size_ = max_size;
  while (size_ > max_size_) {
    size_ -= table_.back().name.size() + table_.back().value.size() + kEntryOverhead;
    table_.pop_back();
  }
  return true;
}

void Decoder::insert(std::string name, std::string value) {
  const std::size_t size = name.size() + value.size() + kEntryOverhead;
  if (size > max_size_) {
    // Too large for the table: it empties it.
    table_.clear();
    size_ = 0;
    return;
  }
  // The new entry fits within the limit by itself, so this ends at the latest when the table is
  // empty. With a limit of 100 and two entries of 39, a third of 39 would make 117, so the oldest
  // goes and 78 remain.
  while (size_ + size > max_size_) {
    size_ -= table_.back().name.size() + table_.back().value.size() + kEntryOverhead;
    table_.pop_back();
  }
  table_.push_front(Entry{std::move(name), std::move(value)});
  size_ += size;
}

// Static and dynamic entries share one index space: 1 to 61 are static, 62 is the newest dynamic
// entry, and older ones follow. An insertion therefore shifts every dynamic index by one. A
// dynamic entry's pointer must not be kept across insert or resize.
const Decoder::Entry* Decoder::entry(std::size_t index) const {
  static const std::vector<Entry> statics = [] {
    std::vector<Entry> out;
    for (const auto& [name, value] : kStaticTable)
      out.push_back(Entry{std::string(name), std::string(value)});
    return out;
  }();
  // Index 0 names no entry; without this check `index - 1` would wrap.
  if (index == 0) return nullptr;
  if (index <= statics.size()) return &statics[index - 1];
  index -= statics.size() + 1;
  if (index < table_.size()) return &table_[index];
  return nullptr;
}

// The leading bits of each field's first byte choose its form, and the tests run from the shortest
// pattern to the longest. False means that the block is malformed, but fields before the bad one
// have already gone to `sink` and may have changed the table.
bool Decoder::decode(std::string_view block, const FieldSink& sink) {
  std::size_t pos = 0;
  std::string name;
  std::string value;
  while (pos < block.size()) {
    const auto first = static_cast<std::uint8_t>(block[pos]);
    // The index supplies both name and value: 0x82 is index 2, ":method" with "GET".
    if (first & 0x80) {  // indexed field
      const auto index = read_integer(block, pos, 7);
      const Entry* e = index ? entry(*index) : nullptr;
      if (!e) return false;
      sink(e->name, e->value);
      continue;
    }
    if ((first & 0xe0) == 0x20) {  // dynamic table size update
      const auto size = read_integer(block, pos, 5);
      if (!size || !resize(*size)) return false;
      continue;
    }
    const bool indexing = (first & 0xc0) == 0x40;
    // Patterns 0000 and 0001 both land here with a 4-bit prefix and are handled alike: the field
    // is reported but not stored. Pattern 01 has a 6-bit prefix and is stored.
    const auto name_index = read_integer(block, pos, indexing ? 6 : 4);
    if (!name_index) return false;
    // Index 0 means that the name follows as a string of its own; otherwise only the value does.
    if (*name_index == 0) {
      if (!read_string(block, pos, name)) return false;
    } else {
      const Entry* e = entry(*name_index);
      if (!e) return false;
      // Copied, since the insert below may evict the very entry the name came from.
      name = e->name;
    }
    if (!read_string(block, pos, value)) return false;
    sink(name, value);
    // Must come after the sink, as the strings are moved away here. The next literal assigns both
    // again before reading them.
    if (indexing) insert(std::move(name), std::move(value));
  }
  return true;
}

void encode_literal(std::string& out, std::string_view name, std::string_view value) {
  // A zero byte is a literal with a new name that is not to be indexed. The peer's dynamic table
  // stays unchanged, so the encoder has no table to keep in step.
  out.push_back('\0');
  encode_string(out, name);
  encode_string(out, value);
}

void encode_status_200(std::string& out) {
  // An indexed field, 0x80 | 8: entry 8 of the static table is ":status" with "200", so one byte
  // carries the whole header.
  out.push_back(static_cast<char>(0x88));
}

}  // namespace corvanta::daemon::hpack
