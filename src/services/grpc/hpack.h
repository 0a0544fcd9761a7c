// Header blocks of HTTP/2 (HPACK, RFC 7541) as the wire guard needs them: a
// decoder for the blocks a client sends, which keeps the same dynamic table
// as gRPC's own decoder, and the literal fields of the answers the guard
// writes itself, which change no table.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace corvanta::daemon::hpack {

// The largest dynamic table a client may ask for; gRPC allows 4096 bytes.
inline constexpr std::size_t kMaxTableSize = 65536;

using FieldSink = std::function<void(std::string_view name, std::string_view value)>;

class Decoder {
 public:
  // Decodes one whole header block, handing each field to `sink` (the views
  // last only for the call). False when the block is malformed; the table is
  // then of no further use.
  bool decode(std::string_view block, const FieldSink& sink);

  // The dynamic table's entries, its size as RFC 7541 counts it (each entry
  // 32 bytes more than its name and value), and the most it may hold.
  std::size_t table_entries() const { return table_.size(); }
  std::size_t table_size() const { return size_; }
  std::size_t table_limit() const { return max_size_; }

 private:
  struct Entry {
    std::string name;
    std::string value;
  };
  bool resize(std::size_t max_size);
  void insert(std::string name, std::string value);
  const Entry* entry(std::size_t index) const;

  std::deque<Entry> table_;  // the newest first
  std::size_t size_ = 0;
  std::size_t max_size_ = 4096;
};

// The Huffman-coded string `in` decoded onto `out`; false when malformed.
bool huffman_decode(std::string_view in, std::string& out);

// A literal field without indexing, name and value as plain strings.
void encode_literal(std::string& out, std::string_view name, std::string_view value);
// The indexed field ":status: 200".
void encode_status_200(std::string& out);

}  // namespace corvanta::daemon::hpack
