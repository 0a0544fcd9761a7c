/*
 * Stands between an HTTP/2 client and gRPC and rewrites the frames that pass, in both directions.
 * feed cuts the bytes into frames, handing DATA on in chunks and other frames whole; the results
 * gather in to_grpc_ and to_client_. On streams whose method is in the table, request messages
 * that break a rule are replaced by a refusal frame, and a request encoding other than identity is
 * answered here. Both directions share the stream records and the window refunds, which give_back
 * settles after each feed. While broken_ is set, feed takes no more bytes.
 */
#include "src/services/grpc/wire_guard.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "src/services/grpc/call_bridge.h"
#include "src/services/grpc/refusal.h"

namespace corvanta::daemon {

using grpc_bridge::Refusal;

namespace {

constexpr std::string_view kUnsupportedEncoding =
    "Content is compressed with `{}` which isn't supported";

constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kRstStream = 0x3;
constexpr std::uint8_t kSettings = 0x4;
constexpr std::uint8_t kGoAway = 0x7;
constexpr std::uint8_t kWindowUpdate = 0x8;
constexpr std::uint8_t kContinuation = 0x9;

constexpr std::uint8_t kEndStream = 0x1;
// Same bit as END_STREAM; the frame type tells which is meant.
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;

constexpr std::uint32_t kNoError = 0x0;
constexpr std::uint32_t kRefusedStream = 0x7;
constexpr std::uint32_t kCancel = 0x8;
constexpr std::uint16_t kHeaderTableSize = 0x1;

constexpr std::size_t kFrameHeaderBytes = 9;
// Every peer takes frames of this size (SETTINGS_MAX_FRAME_SIZE at least).
constexpr std::size_t kMaxFrame = 16384;
// The most the guard holds of a frame other than DATA, or of a header block.
constexpr std::size_t kMaxBuffered = 65536;
constexpr std::uint32_t kMaxWindowIncrement = 0x7fffffff;
constexpr std::size_t kMaxAnswered = 1024;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Each byte goes through uint8_t first, as a char of 0x80 or more could otherwise be sign-extended
// over the higher bytes.
std::uint32_t be32(std::string_view b) {
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i]));
  };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void put_frame_header(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                      std::uint32_t stream) {
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  // The top bit of the stream id is reserved and goes out as zero.
  put_be32(out, stream & 0x7fffffff);
}

void put_rst_stream(std::string& out, std::uint32_t stream, std::uint32_t code) {
  put_frame_header(out, 4, kRstStream, 0, stream);
  put_be32(out, code);
}

// Written for stream 0, the window of the whole connection. HTTP/2 forbids an increment of 0, so
// nothing is sent for it, and a sum above 2^31-1 is split over several frames.
void put_window_update(std::string& out, std::uint64_t increment) {
  while (increment > 0) {
    const auto step =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(increment, kMaxWindowIncrement));
    put_frame_header(out, 4, kWindowUpdate, 0, 0);
    put_be32(out, step);
    increment -= step;
  }
}

// DATA frames of at most kMaxFrame bytes; `overhead` bytes that the original
// frame spent on padding go out as padding again, so that both peers count
// the same window.
void put_data(std::string& out, std::uint32_t stream, std::string_view data, std::size_t overhead,
              bool end_stream) {
  // An empty frame is worth sending only for its END_STREAM or its padding.
  if (data.empty() && overhead == 0 && !end_stream) return;
  // 20000 bytes without padding go out as 16384 and 3616. END_STREAM and the padding are left to
  // the last frame, so the stream cannot end before its data.
  while (data.size() + overhead > kMaxFrame) {
    const std::size_t n = std::min(data.size(), kMaxFrame);
    put_frame_header(out, n, kData, 0, stream);
    out.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  const std::uint8_t flags = (end_stream ? kEndStream : 0) | (overhead > 0 ? kPadded : 0);
  put_frame_header(out, data.size() + overhead, kData, flags, stream);
  // The pad length byte counts as overhead itself: an overhead of 4 is a length byte of 3 and
  // three zeros.
  if (overhead > 0) out.push_back(static_cast<char>(overhead - 1));
  out.append(data);
  if (overhead > 1) out.append(overhead - 1, '\0');
}

// The first piece is a HEADERS frame with the caller's flags, the others are CONTINUATION, and
// END_HEADERS stands on the last one. A block of 20000 bytes becomes HEADERS with 16384 and
// CONTINUATION with 3616. The loop runs at least once, so an empty block still gives a frame.
void put_header_block(std::string& out, std::uint32_t stream, std::uint8_t flags,
                      std::string_view block) {
  std::uint8_t type = kHeaders;
  do {
    const std::string_view piece = block.substr(0, kMaxFrame);
    block.remove_prefix(piece.size());
    const std::uint8_t end = block.empty() ? kEndHeaders : 0;
    put_frame_header(out, piece.size(), type, (type == kHeaders ? flags : 0) | end, stream);
    out.append(piece);
    type = kContinuation;
  } while (!block.empty());
}

// grpc-message is percent-encoded outside printable ASCII, and at '%'.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x20 && b <= 0x7e && b != '%') {
      out.push_back(c);
    } else {
      // A newline becomes %0A and '%' itself %25; UTF-8 text is encoded byte by byte.
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

}  // namespace

// The framing state of one direction.
struct WireGuard::Reader {
  // Stays 0 on gRPC's side, as only the client begins with a preface.
  std::size_t preface_left = 0;
  // The frame header as far as it has come; it may be split between two calls of feed.
  std::string head;
  Frame frame;
  bool in_frame = false;
  std::uint32_t left = 0;  // payload bytes still to come
  std::string payload;     // of a frame other than DATA
  // DATA: where the payload stands, its padding once known.
  std::uint32_t offset = 0;
  std::uint32_t pad = 0;
  // A header block until its END_HEADERS: its frames as they came and,
  // from the client, the block itself.
  bool in_block = false;
  std::uint32_t block_stream = 0;
  // END_STREAM stands on the HEADERS frame but takes effect only when the block is complete, so it
  // is kept until then.
  bool block_end_stream = false;
  std::string block_frames;
  std::string fragment;
};

MethodTable method_table(std::initializer_list<std::string_view> services) {
  MethodTable table;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const std::string_view name : services) {
    const auto* service = pool->FindServiceByName(std::string(name));
    // A service that the generated pool does not know adds no methods, and its calls are then
    // passed on without a look at their messages.
    if (!service) continue;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      // The key has the form of the :path header, "/package.Service/Method". Without client
      // streaming only the first message is looked at.
      table.emplace("/" + service->full_name() + "/" + method->name(),
                    method->client_streaming() ? Inspect::EveryMessage : Inspect::FirstMessage);
    }
  }
  return table;
}

WireGuard::WireGuard(std::shared_ptr<const MethodTable> methods)
    : methods_(std::move(methods)),
      client_reader_(std::make_unique<Reader>()),
      grpc_reader_(std::make_unique<Reader>()) {
  client_reader_->preface_left = kPreface.size();
}

WireGuard::~WireGuard() = default;

void WireGuard::from_client(std::string_view bytes) {
  feed(*client_reader_, bytes, true);
  give_back();
  // What feed wrote for gRPC is dropped once go_away was called. The frames are still parsed, so
  // that new streams get their RST_STREAM.
  if (gone_away_) to_grpc_.clear();
}

void WireGuard::from_grpc(std::string_view bytes) {
  feed(*grpc_reader_, bytes, false);
  give_back();
}

// Bytes held back from a peer never make it grant window for them, so the guard grants it instead.
// refund_debt_ counts the refusal bytes the guard put into gRPC's input: gRPC will grant window
// for those though the client did not send them, so they are taken off first. A refund of 100 with
// a debt of 30 sends the client 70; a refund of 10 sends nothing and leaves a debt of 20.
void WireGuard::give_back() {
  const std::uint64_t paid = std::min(refund_client_, refund_debt_);
  refund_debt_ -= paid;
  put_window_update(to_client_, refund_client_ - paid);
  refund_client_ = 0;
  put_window_update(to_grpc_, refund_grpc_);
  refund_grpc_ = 0;
}

void WireGuard::feed(Reader& r, std::string_view bytes, bool from_client) {
  while (!bytes.empty() && !broken_) {
    // The preface is counted, not compared, and gRPC gets it as it came.
    if (r.preface_left > 0) {
      const std::size_t n = std::min(r.preface_left, bytes.size());
      to_grpc_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      r.preface_left -= n;
      continue;
    }
    if (!r.in_frame) {
      const std::size_t n = std::min(kFrameHeaderBytes - r.head.size(), bytes.size());
      r.head.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      // The bytes so far stay in head until the next call brings the rest.
      if (r.head.size() < kFrameHeaderBytes) break;
      const std::string_view h = r.head;
      // The first four bytes hold the 24-bit length and the type; the shift drops the type. 00 40
      // 00 and any type give a length of 16384.
      r.frame = Frame{be32(h.substr(0, 4)) >> 8, static_cast<std::uint8_t>(h[3]),
                      static_cast<std::uint8_t>(h[4]), be32(h.substr(5, 4)) & 0x7fffffff};
      r.head.clear();
      r.left = r.frame.length;
      r.offset = 0;
      r.pad = 0;
      r.payload.clear();
      // DATA is exempt because it is passed on chunk by chunk and not gathered.
      if (r.frame.type != kData && r.frame.length > kMaxBuffered) {
        broken_ = true;
        return;
      }
      r.in_frame = true;
      // A frame without payload goes on at once with an empty chunk; waiting for more bytes would
      // hold up an empty DATA frame that ends its stream.
      if (r.left > 0) continue;
    }
    const std::size_t n = std::min<std::size_t>(r.left, bytes.size());
    const std::string_view chunk = bytes.substr(0, n);
    bytes.remove_prefix(n);
    r.left -= static_cast<std::uint32_t>(n);
    if (r.frame.type == kData) {
      // The chunk less the pad length and the padding.
      const bool padded = (r.frame.flags & kPadded) != 0;
      std::size_t overhead = 0;
      std::string_view data = chunk;
      if (padded && r.offset == 0 && !data.empty()) {
        r.pad = static_cast<std::uint8_t>(data[0]);
        // The padding and its length byte must fit the frame: at a length of 10 a pad of 9 leaves
        // no data, and 10 is an error.
        if (r.pad + 1 > r.frame.length) {
          broken_ = true;
          return;
        }
        data.remove_prefix(1);
        overhead = 1;
      }
      // Where the padding begins, counted from the start of the payload. With a length of 10 and a
      // pad of 3 it is 7: a first chunk of 8 bytes has 6 of data and an overhead of 2, the next
      // chunk of 2 is all overhead, and the 4 together are the length byte and the padding.
      const std::uint32_t data_end = r.frame.length - (padded ? r.pad : 0);
      const std::uint32_t at = r.offset + static_cast<std::uint32_t>(overhead);
      const std::size_t keep =
          at >= data_end ? 0 : std::min<std::size_t>(data.size(), data_end - at);
      overhead += data.size() - keep;
      data = data.substr(0, keep);
      r.offset += static_cast<std::uint32_t>(n);
      // Only the frame's last chunk may carry END_STREAM on.
      const bool last = r.left == 0;
      if (from_client) {
        client_data(r.frame, data, overhead, last);
      } else {
        grpc_data(r.frame, data, overhead, last);
      }
      if (last) r.in_frame = false;
      continue;
    }
    // Other frames are handled only when whole, since their fields cannot be judged in part.
    r.payload.append(chunk);
    if (r.left > 0) continue;
    r.in_frame = false;
    if (from_client) {
      client_frame(r.frame, r.payload);
    } else {
      grpc_frame(r.frame, r.payload);
    }
  }
}

namespace {

// The raw bytes of a frame, as they came.
std::string raw_frame(std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                      std::uint32_t stream, std::string_view payload) {
  std::string out;
  put_frame_header(out, length, type, flags, stream);
  out.append(payload);
  return out;
}

}  // namespace

void WireGuard::client_frame(const Frame& f, std::string_view payload) {
  Reader& r = *client_reader_;
  if (r.in_block != (f.type == kContinuation) ||
      (f.type == kContinuation && f.stream != r.block_stream)) {
    broken_ = true;  // frames inside a header block, or a stray CONTINUATION
    return;
  }
  if (f.type == kHeaders || f.type == kContinuation) {
    std::string_view fragment = payload;
    if (f.type == kHeaders) {
      // gRPC reads no padding in HEADERS (its pad length and padding would
      // be header block to it), and reads a priority cut short on into the
      // CONTINUATION: either way it would read another block than ours.
      if ((f.flags & kPadded) || ((f.flags & kPriority) && fragment.size() < 5)) {
        broken_ = true;
        return;
      }
      // Only the decoder's copy loses the five priority bytes; the raw frame kept for gRPC still
      // has them.
      if (f.flags & kPriority) fragment.remove_prefix(5);
      r.in_block = true;
      r.block_stream = f.stream;
      r.block_end_stream = (f.flags & kEndStream) != 0;
      r.block_frames.clear();
      r.fragment.clear();
    }
    // Nothing of the block goes out before END_HEADERS, so client_block_done can still decide
    // about it as a whole.
    r.block_frames += raw_frame(f.length, f.type, f.flags, f.stream, payload);
    r.fragment.append(fragment);
    if (r.block_frames.size() > kMaxBuffered) {
      broken_ = true;
      return;
    }
    if (f.flags & kEndHeaders) client_block_done();
    return;
  }
  if (f.type == kSettings && !(f.flags & kAck) && payload.size() % 6 == 0) {
    // gRPC's encoder keeps off its dynamic table: any block of it can then
    // be dropped without the client's decoder missing an entry.
    std::string settings;
    // An entry is a two-byte id and a four-byte value. The client's own table size is left out,
    // and one of 0 is added at the end.
    for (std::size_t i = 0; i < payload.size(); i += 6) {
      const std::string_view entry = payload.substr(i, 6);
      const auto id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(entry[0]) << 8) |
                                                 static_cast<std::uint8_t>(entry[1]));
      if (id != kHeaderTableSize) settings.append(entry);
    }
    settings += std::string_view("\x00\x01\x00\x00\x00\x00", 6);
    // Without a table size to replace, the payload grows by six bytes: 16380 would become 16386,
    // above the 16384 a frame may have.
    if (settings.size() > kMaxFrame) {
      broken_ = true;  // a full frame with no room left for the entry
      return;
    }
    put_frame_header(to_grpc_, settings.size(), kSettings, f.flags, f.stream);
    to_grpc_ += settings;
    return;
  }
  if (f.type == kRstStream) stream_ended(f.stream);
  to_grpc_ += raw_frame(f.length, f.type, f.flags, f.stream, payload);
}

void WireGuard::client_block_done() {
  Reader& r = *client_reader_;
  r.in_block = false;
  const std::uint32_t id = r.block_stream;
  // Client streams have odd ids that only rise, so a higher odd id opens a stream.
  const bool opens = id > last_client_stream_ && (id & 1) == 1;
  std::string path;
  std::optional<std::string> encoding;
  auto sink = [&](std::string_view name, std::string_view value) {
    if (!opens) return;
    if (name == ":path") {
      path = value;
    } else if (name == "grpc-encoding" && (!encoding || *encoding == "identity")) {
      encoding = std::string(value);
    }
  };
  // Every block is decoded, so that the table stays gRPC's.
  if (!decoder_.decode(r.fragment, sink)) {
    broken_ = true;
    return;
  }
  if (!opens) {
    // Trailers: what a looked-at stream still holds goes first.
    if (auto it = streams_.find(id); it != streams_.end()) {
      Stream& s = it->second;
      std::string held = std::move(s.prefix);
      if (!s.refusal.empty()) {
        held += s.refusal;
        refund_debt_ += s.refusal.size();
      }
      // Has to go before the trailers, as no DATA may follow them on a stream.
      if (!held.empty()) put_data(to_grpc_, id, held, 0, false);
      streams_.erase(it);
    }
    to_grpc_ += r.block_frames;
    return;
  }
  last_client_stream_ = id;
  if (gone_away_) {
    // REFUSED_STREAM tells the client that nothing of the request was processed, so it may send it
    // again elsewhere.
    put_rst_stream(to_client_, id, kRefusedStream);
    return;
  }
  open_.insert(id);
  ++opened_;
  to_grpc_ += r.block_frames;
  const auto method = methods_->find(path);
  // The stream is passed on without a record, and client_data then copies its DATA unread.
  if (method == methods_->end()) return;
  if (encoding && *encoding != "identity") {
    // gRPC was already given the header block above, which keeps its header table in step with
    // ours. The reset then ends the call on its side while the client is answered from here.
    put_rst_stream(to_grpc_, id, kCancel);
    answer_unsupported_encoding(id, *encoding, r.block_end_stream);
    return;
  }
  if (r.block_end_stream) return;
  Stream stream;
  stream.inspect = method->second;
  streams_.emplace(id, std::move(stream));
}

// Writes an answer of one header block that also ends the stream, with gRPC status 12,
// UNIMPLEMENTED. From then on the stream is in answered_: what the client still sends is dropped
// and refunded, and so is what gRPC sends for it.
void WireGuard::answer_unsupported_encoding(std::uint32_t stream, std::string_view encoding,
                                            bool client_ended) {
  std::string block;
  hpack::encode_status_200(block);
  hpack::encode_literal(block, "content-type", "application/grpc");
  hpack::encode_literal(block, "grpc-status", "12");
  hpack::encode_literal(block, "grpc-message",
                        percent_encode(fmt::format(kUnsupportedEncoding, encoding)));
  hpack::encode_literal(block, "grpc-accept-encoding", "identity");
  put_header_block(to_client_, stream, kEndStream, block);
  // The client may stop sending what is left of its request.
  if (!client_ended) put_rst_stream(to_client_, stream, kNoError);
  answered_.insert(stream);
  open_.erase(stream);
  // gRPC says nothing more of a stream it was reset on; only a frame of a
  // later stream clears the earlier ones. A client that opens nothing else
  // keeps only the latest.
  if (answered_.size() > kMaxAnswered) answered_.erase(answered_.begin());
}

// Follows the gRPC messages inside the DATA of one stream, wherever the frames cut them. Each
// message begins with five bytes, a flag and a big-endian length; they are held until complete, as
// they decide whether the message passes or is dropped for a refusal. Streams without a record are
// copied unread.
void WireGuard::client_data(const Frame& f, std::string_view data, std::size_t overhead,
                            bool last) {
  const bool end_stream = last && (f.flags & kEndStream);
  if (answered_.contains(f.stream)) {
    refund_client_ += data.size() + overhead;
    return;
  }
  const auto it = streams_.find(f.stream);
  if (it == streams_.end()) {
    put_data(to_grpc_, f.stream, data, overhead, end_stream);
    return;
  }
  Stream& s = it->second;
  std::string out;
  // The message will be dropped from its prefix on, so the prefix already counts as dropped and
  // refunded.
  auto refuse = [&](Refusal why, std::uint32_t value) {
    s.dropping = true;
    s.dropped = s.prefix.size();
    refund_client_ += s.prefix.size();
    s.refusal = grpc_bridge::refusal_frame(why, value);
  };
  auto send_refusal = [&] {
    out += s.refusal;
    refund_debt_ += s.refusal.size();
    s.refusal.clear();
  };
  while (!data.empty()) {
    if (s.done) {
      out.append(data);
      break;
    }
    if (!s.in_body) {
      const std::size_t n = std::min<std::size_t>(5 - s.prefix.size(), data.size());
      s.prefix.append(data.substr(0, n));
      data.remove_prefix(n);
      if (s.prefix.size() < 5) break;
      const auto flag = static_cast<std::uint8_t>(s.prefix[0]);
      const std::uint32_t length = be32(std::string_view(s.prefix).substr(1));
      // The order decides which refusal is sent: the length is judged only when the flag is 0.
      if (flag > 1) {
        refuse(Refusal::InvalidFlag, flag);
      } else if (flag == 1) {
        refuse(Refusal::CompressedWithoutEncoding, 0);
      } else if (length > grpc_bridge::kMaxRequestBytes) {
        refuse(Refusal::TooLarge, length);
      } else {
        out += s.prefix;
      }
      s.prefix.clear();
      // From here the body is counted down: 00 00 00 00 03 sets body_left to 3. With a length of 0
      // the message ends in this same pass, even if no data is left.
      s.in_body = true;
      s.body_left = length;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(s.body_left, data.size()));
    if (s.dropping) {
      s.dropped += n;
      refund_client_ += n;
    } else {
      out.append(data.substr(0, n));
    }
    data.remove_prefix(n);
    s.body_left -= n;
    // The refusal waits until at least as many bytes were dropped as it has itself, so that gRPC
    // does not receive more than the client sent. If the message ends sooner, the refusal goes out
    // at its end.
    if (s.dropping && !s.refusal.empty() && s.dropped >= s.refusal.size()) send_refusal();
    if (s.body_left > 0) continue;
    if (!s.refusal.empty()) send_refusal();
    s.in_body = false;
    s.dropping = false;
    // For a method that takes one message the rest of the stream is passed on unread, and the
    // record is erased below.
    s.done = s.inspect == Inspect::FirstMessage;
  }
  if (end_stream) {
    // A message cut short: its held prefix goes as it is, or its refusal.
    out += s.prefix;
    if (!s.refusal.empty()) send_refusal();
  }
  put_data(to_grpc_, f.stream, out, overhead, end_stream);
  if (end_stream || s.done) streams_.erase(it);
}

void WireGuard::grpc_frame(const Frame& f, std::string_view payload) {
  Reader& r = *grpc_reader_;
  if (r.in_block != (f.type == kContinuation) ||
      (f.type == kContinuation && f.stream != r.block_stream)) {
    broken_ = true;
    return;
  }
  // Frames on a later stream come after gRPC read the resets of the
  // streams answered before it: nothing more of those will come.
  if (f.stream != 0) answered_.erase(answered_.begin(), answered_.lower_bound(f.stream));
  if (f.type == kHeaders || f.type == kContinuation) {
    if (f.type == kHeaders) {
      r.in_block = true;
      r.block_stream = f.stream;
      r.block_end_stream = (f.flags & kEndStream) != 0;
      r.block_frames.clear();
    }
    r.block_frames += raw_frame(f.length, f.type, f.flags, f.stream, payload);
    if (r.block_frames.size() > kMaxBuffered) {
      broken_ = true;
      return;
    }
    if (!(f.flags & kEndHeaders)) return;
    r.in_block = false;
    // The client never sees this block. That leaves its decoder intact only because client_frame
    // set gRPC's header table size to 0.
    if (answered_.contains(f.stream)) {
      if (r.block_end_stream) answered_.erase(f.stream);
      return;
    }
    to_client_ += r.block_frames;
    if (r.block_end_stream) stream_ended(f.stream);
    return;
  }
  // What gRPC still sends for a stream answered here is dropped until its own reset, the last
  // frame to expect.
  if (f.stream != 0 && answered_.contains(f.stream)) {
    if (f.type == kRstStream) answered_.erase(f.stream);
    return;
  }
  if (f.type == kRstStream) stream_ended(f.stream);
  to_client_ += raw_frame(f.length, f.type, f.flags, f.stream, payload);
}

void WireGuard::grpc_data(const Frame& f, std::string_view data, std::size_t overhead, bool last) {
  const bool end_stream = last && (f.flags & kEndStream);
  answered_.erase(answered_.begin(), answered_.lower_bound(f.stream));
  if (answered_.contains(f.stream)) {
    // The client will grant no window for bytes it does not get, so gRPC's connection window is
    // refilled from here.
    refund_grpc_ += data.size() + overhead;
    if (end_stream) answered_.erase(f.stream);
    return;
  }
  put_data(to_client_, f.stream, data, overhead, end_stream);
  if (end_stream) stream_ended(f.stream);
}

void WireGuard::stream_ended(std::uint32_t stream) {
  open_.erase(stream);
  const auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  // The prefix held of a message that will never go on is the client's
  // window all the same.
  refund_client_ += it->second.prefix.size();
  streams_.erase(it);
}

// The eight bytes are the last stream id the guard let in and the error code, here none. Streams
// up to that id may still be answered; client_block_done refuses later ones once gone_away_ is
// set.
void WireGuard::go_away() {
  put_frame_header(to_client_, 8, kGoAway, 0, 0);
  put_be32(to_client_, last_client_stream_);
  put_be32(to_client_, kNoError);
  gone_away_ = true;
}

}  // namespace corvanta::daemon
