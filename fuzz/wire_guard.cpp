// The HTTP/2 guard of the local API, fed a connection as the relay feeds it:
// the input is a run of reads, each a byte whose top bit says the side (0 the
// client, 1 gRPC), a two-byte big-endian length and that many bytes; the
// client's connection preface comes first by itself. After each read, until
// the guard gives the connection up:
//   - what it writes to either side is whole frames; a padded DATA frame
//     holds its pad length; header blocks are not interleaved with other
//     frames; no frame is longer than 16384 bytes while the side it came
//     from sent none longer;
//   - each client SETTINGS reaches gRPC with HEADER_TABLE_SIZE 0 last;
//   - on a stream of a looked-at method, as gRPC reads the headers (decoded
//     here on their own, as gRPC 1.51 frames them: no padding in HEADERS, a
//     priority whole in its frame), every message gRPC gets (the first only, for
//     FirstMessage) is flag 0 and at most kMaxRequestBytes, and a request in
//     an encoding is reset towards gRPC and answered to the client at once;
//   - the client's DATA bytes are forwarded or given back as connection
//     window: none lost but the prefix bytes of messages still incomplete,
//     none given twice but the refusals longer than what they replaced.
#include "src/services/grpc/wire_guard.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "actions.pb.h"
#include "configuration.pb.h"
#include "fuzz/fuzz_support.h"
#include "health.pb.h"
#include "provisioning.pb.h"
#include "reflection_v1alpha.pb.h"
#include "src/services/grpc/call_bridge.h"
#include "src/services/grpc/hpack.h"
#include "src/services/grpc/refusal.h"
#include "states.pb.h"
#include "telemetry.pb.h"
#include "update.pb.h"

using namespace corvanta;
using namespace corvanta::daemon;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kWindowUpdate = 8,
                       kContinuation = 9;
constexpr std::uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8, kPriority = 0x20;
constexpr std::uint32_t kMaxFrame = 16384;
constexpr std::uint32_t kCancel = 8;

std::uint32_t be(std::string_view b) {
  std::uint32_t v = 0;
  for (const char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

struct Frame {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// One side's frames as they come in reads; DATA payload bytes counted as
// they pass, like the guard takes them.
struct Splitter {
  std::string head;
  Frame frame;
  bool in_frame = false;
  std::uint32_t left = 0;
  std::uint64_t data_bytes = 0;
  std::uint32_t longest = 0;

  template <class F>
  void feed(std::string_view bytes, F&& on_frame) {
    while (!bytes.empty()) {
      if (!in_frame) {
        const std::size_t n = std::min<std::size_t>(9 - head.size(), bytes.size());
        head.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (head.size() < 9) return;
        frame = Frame{be(head.substr(0, 3)),
                      static_cast<std::uint8_t>(head[3]),
                      static_cast<std::uint8_t>(head[4]),
                      be(head.substr(5, 4)) & 0x7fffffff,
                      {}};
        head.clear();
        longest = std::max(longest, frame.length);
        left = frame.length;
        in_frame = true;
      }
      const std::size_t n = std::min<std::size_t>(left, bytes.size());
      if (frame.type == kData) {
        data_bytes += n;
      } else {
        frame.payload.append(bytes.substr(0, n));
      }
      bytes.remove_prefix(n);
      left -= static_cast<std::uint32_t>(n);
      if (left == 0) {
        in_frame = false;
        on_frame(frame);
      }
    }
  }
};

// The frames of an output buffer, which must hold whole frames only.
std::vector<Frame> whole_frames(std::string& out) {
  std::vector<Frame> frames;
  std::string_view rest = out;
  while (!rest.empty()) {
    fuzz::require(rest.size() >= 9, "the guard writes whole frame heads");
    Frame f{be(rest.substr(0, 3)),
            static_cast<std::uint8_t>(rest[3]),
            static_cast<std::uint8_t>(rest[4]),
            be(rest.substr(5, 4)) & 0x7fffffff,
            {}};
    fuzz::require(rest.size() - 9 >= f.length, "the guard writes whole frames");
    f.payload = std::string(rest.substr(9, f.length));
    rest.remove_prefix(9 + f.length);
    frames.push_back(std::move(f));
  }
  out.clear();
  return frames;
}

// The checks every frame written to one side passes.
struct Output {
  bool in_block = false;
  std::uint32_t block_stream = 0;

  void check(const Frame& f, std::uint32_t longest_in) {
    if (longest_in <= kMaxFrame) fuzz::require(f.length <= kMaxFrame, "frames stay within 16384");
    if (f.type == kData && (f.flags & kPadded))
      fuzz::require(f.length >= 1 && static_cast<std::uint8_t>(f.payload[0]) < f.length,
                    "a padded DATA frame holds its padding");
    if (in_block) {
      fuzz::require(f.type == kContinuation && f.stream == block_stream,
                    "a header block goes on uninterrupted");
    } else {
      fuzz::require(f.type != kContinuation, "a CONTINUATION follows its HEADERS");
    }
    if (f.type == kHeaders || f.type == kContinuation) {
      in_block = !(f.flags & kEndHeaders);
      block_stream = f.stream;
    }
  }
};

// A stream whose messages gRPC gets are checked.
struct Watched {
  Inspect inspect = Inspect::FirstMessage;
  std::string prefix;
  std::uint64_t body_left = 0;
  bool in_body = false;
  std::string body_start;  // the first bytes of the body, to tell a refusal
  int messages = 0;
};

// gRPC's side of the connection, as it reads what the guard writes.
struct GrpcView {
  explicit GrpcView(const MethodTable& methods) : methods(methods) {}
  const MethodTable& methods;
  hpack::Decoder decoder;
  std::string fragment;
  std::uint32_t block_stream = 0;
  bool block_end_stream = false;
  std::uint32_t last_opened = 0;
  std::map<std::uint32_t, Watched> watched;
  std::optional<std::uint32_t> to_reset;  // answered by the guard: its reset comes next
  std::set<std::uint32_t> answered;
  std::uint64_t data_bytes = 0;    // DATA payload gRPC got
  std::uint64_t window_given = 0;  // WINDOW_UPDATE increments on stream 0
  std::uint64_t refusals = 0;
  std::string key;  // the refusals' key

  void frame(const Frame& f) {
    if (to_reset) {
      fuzz::require(f.type == kRst && f.stream == *to_reset && be(f.payload) == kCancel,
                    "a request in an encoding is reset towards gRPC at once");
      answered.insert(*to_reset);
      watched.erase(*to_reset);
      to_reset.reset();
      return;
    }
    switch (f.type) {
      case kHeaders:
      case kContinuation: {
        std::string_view p = f.payload;
        if (f.type == kHeaders) {
          // As gRPC reads it: no padding, the priority whole in this frame.
          fuzz::require(!(f.flags & kPadded), "no padded HEADERS reaches gRPC");
          if (f.flags & kPriority) {
            fuzz::require(p.size() >= 5, "a HEADERS frame reaches gRPC with its priority");
            p.remove_prefix(5);
          }
          fragment.clear();
          block_stream = f.stream;
          block_end_stream = f.flags & kEndStream;
        }
        fragment.append(p);
        if (f.flags & kEndHeaders) block();
        return;
      }
      case kData:
        data_bytes += f.length;
        data(f);
        return;
      case kRst:
        watched.erase(f.stream);
        return;
      case kSettings:
        // One that is no list of settings goes as it is, for gRPC to refuse.
        if (!(f.flags & kAck) && f.payload.size() % 6 == 0) {
          const std::string_view p = f.payload;
          fuzz::require(
              p.size() >= 6 && p.substr(p.size() - 6) == std::string_view("\0\1\0\0\0\0", 6),
              "client SETTINGS reach gRPC with HEADER_TABLE_SIZE 0 last");
          for (std::size_t i = 0; i + 6 < p.size(); i += 6)
            fuzz::require(be(p.substr(i, 2)) != 1, "no other HEADER_TABLE_SIZE reaches gRPC");
        }
        return;
      case kWindowUpdate:
        if (f.stream == 0 && f.length == 4) window_given += be(f.payload) & 0x7fffffff;
        return;
      default:
        return;
    }
  }

  void block() {
    std::optional<std::string> path;
    bool encoded = false;
    const bool ok = decoder.decode(fragment, [&](std::string_view n, std::string_view v) {
      if (n == ":path") path = std::string(v);
      if (n == "grpc-encoding" && v != "identity") encoded = true;
    });
    fuzz::require(ok, "gRPC gets only header blocks the guard could read");
    const std::uint32_t id = block_stream;
    if ((id & 1) == 0 || id <= last_opened) {
      watched.erase(id);  // trailers: the request ends
      return;
    }
    last_opened = id;
    const auto method = path ? methods.find(*path) : methods.end();
    if (method == methods.end()) return;
    if (encoded) {
      to_reset = id;
      return;
    }
    if (!block_end_stream) watched[id] = Watched{.inspect = method->second};
  }

  void data(const Frame& f) {
    const auto it = watched.find(f.stream);
    if (it == watched.end()) return;
    std::string_view p = f.payload;
    if (f.flags & kPadded) p = p.substr(1, p.size() - 1 - static_cast<std::uint8_t>(p[0]));
    Watched& w = it->second;
    while (!p.empty() && !(w.inspect == Inspect::FirstMessage && w.messages > 0)) {
      if (!w.in_body) {
        const std::size_t n = std::min<std::size_t>(5 - w.prefix.size(), p.size());
        w.prefix.append(p.substr(0, n));
        p.remove_prefix(n);
        if (w.prefix.size() < 5) break;
        const auto flag = static_cast<std::uint8_t>(w.prefix[0]);
        const std::uint32_t length = be(std::string_view(w.prefix).substr(1));
        fuzz::require(flag == 0, "a looked-at message reaches gRPC with flag 0");
        fuzz::require(length <= grpc_bridge::kMaxRequestBytes,
                      "a looked-at message reaching gRPC is within the limit");
        w.prefix.clear();
        w.in_body = true;
        w.body_left = length;
        w.body_start.clear();
        if (length == 0) finish_message(w);
        continue;
      }
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(w.body_left, p.size()));
      if (w.body_start.size() < key.size())
        w.body_start.append(p.substr(0, std::min(n, key.size() - w.body_start.size())));
      p.remove_prefix(n);
      w.body_left -= n;
      if (w.body_left == 0) finish_message(w);
    }
    if ((f.flags & kEndStream) || (w.inspect == Inspect::FirstMessage && w.messages > 0))
      watched.erase(it);
  }

  void finish_message(Watched& w) {
    if (w.body_start == key) ++refusals;
    w.in_body = false;
    ++w.messages;
  }
};

// The client's side: its own answers from the guard.
struct ClientView {
  explicit ClientView(GrpcView& grpc) : grpc(grpc) {}
  GrpcView& grpc;
  std::uint64_t data_bytes = 0;    // DATA payload the client got
  std::uint64_t window_given = 0;  // WINDOW_UPDATE increments on stream 0
  std::set<std::uint32_t> answered_here;

  void frame(const Frame& f) {
    // A call gRPC ended or reset reads no more messages.
    if ((f.type == kHeaders && (f.flags & kEndStream)) || f.type == kRst ||
        (f.type == kData && (f.flags & kEndStream)))
      grpc.watched.erase(f.stream);
    if (f.type == kData) data_bytes += f.length;
    if (f.type == kWindowUpdate && f.stream == 0 && f.length == 4)
      window_given += be(f.payload) & 0x7fffffff;
    if (f.type == kHeaders && (f.flags & kEndStream) && (f.flags & kEndHeaders))
      answered_here.insert(f.stream);
  }
};

std::shared_ptr<const MethodTable> local_methods() {
  // The generated files register their descriptors once linked in.
  (void)com::corvanta::edge::v1::TelemetryRequest::descriptor();
  (void)com::corvanta::edge::v1::ActionRequest::descriptor();
  (void)com::corvanta::edge::v1::ConfigData::descriptor();
  (void)com::corvanta::edge::v1::ProvisionRequest::descriptor();
  (void)com::corvanta::edge::v1::StateJsonData::descriptor();
  (void)com::corvanta::edge::v1::FirmwareUpdateRequest::descriptor();
  (void)grpc::health::v1::HealthCheckRequest::descriptor();
  (void)grpc::reflection::v1alpha::ServerReflectionRequest::descriptor();
  auto table = std::make_shared<const MethodTable>(
      method_table({"grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                    "com.corvanta.edge.v1.Provisioning", "com.corvanta.edge.v1.Actions",
                    "com.corvanta.edge.v1.Telemetry", "com.corvanta.edge.v1.Configuration",
                    "com.corvanta.edge.v1.StatesEvent", "com.corvanta.edge.v1.FirmwareUpdate"}));
  fuzz::require(table->contains("/com.corvanta.edge.v1.Telemetry/Publish") &&
                    table->contains("/grpc.health.v1.Health/Check"),
                "the method table holds the local services");
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto methods = local_methods();
  static const std::string key =
      grpc_bridge::refusal_frame(grpc_bridge::Refusal::TooLarge, 0).substr(5, 16);
  WireGuard guard(methods);
  Splitter from_client, from_grpc;
  Output to_grpc_out, to_client_out;
  GrpcView grpc_view(*methods);
  grpc_view.key = key;
  ClientView client_view(grpc_view);
  std::uint64_t client_window = 0, grpc_window = 0;  // WINDOW_UPDATEs each side sent itself

  guard.from_client(kPreface);
  fuzz::require(guard.to_grpc() == kPreface, "the preface goes on as it is");
  guard.to_grpc().clear();

  auto input = fuzz::as_text(data, size);
  while (input.size() >= 3 && !guard.broken()) {
    const bool grpc_side = static_cast<std::uint8_t>(input[0]) & 0x80;
    const auto read = input.substr(3, be(input.substr(1, 2)));
    input.remove_prefix(3 + read.size());
    std::set<std::uint32_t> answered_before = grpc_view.answered;
    if (grpc_side) {
      from_grpc.feed(read, [&](const Frame& f) {
        if (f.type == kWindowUpdate && f.stream == 0 && f.length == 4)
          grpc_window += be(f.payload) & 0x7fffffff;
      });
      guard.from_grpc(read);
    } else {
      from_client.feed(read, [&](const Frame& f) {
        if (f.type == kWindowUpdate && f.stream == 0 && f.length == 4)
          client_window += be(f.payload) & 0x7fffffff;
      });
      guard.from_client(read);
    }
    if (guard.broken()) break;
    for (const Frame& f : whole_frames(guard.to_grpc())) {
      to_grpc_out.check(f, from_client.longest);
      grpc_view.frame(f);
    }
    for (const Frame& f : whole_frames(guard.to_client())) {
      to_client_out.check(f, from_grpc.longest);
      client_view.frame(f);
    }
    fuzz::require(!grpc_view.to_reset, "a request in an encoding is reset in the same read");
    for (const std::uint32_t id : grpc_view.answered)
      if (!answered_before.contains(id))
        fuzz::require(client_view.answered_here.contains(id),
                      "a request in an encoding is answered to the client at once");

    // Window: what the client sent as DATA, against what gRPC got and the
    // client was given back.
    const std::uint64_t sent = from_client.data_bytes;
    const std::uint64_t passed = grpc_view.data_bytes;
    const std::uint64_t refunded = client_view.window_given - grpc_window;
    const std::uint64_t held = 4 * grpc_view.watched.size();
    fuzz::require(client_view.window_given >= grpc_window,
                  "gRPC's WINDOW_UPDATEs reach the client");
    fuzz::require(passed + refunded + held >= sent, "no client DATA byte is lost");
    fuzz::require(passed + refunded <= sent + grpc_bridge::kRefusalFrameBytes * grpc_view.refusals,
                  "no client DATA byte is given back twice");
    fuzz::require(grpc_view.window_given >= client_window,
                  "the client's WINDOW_UPDATEs reach gRPC");
    fuzz::require(
        from_grpc.data_bytes == client_view.data_bytes + grpc_view.window_given - client_window,
        "gRPC's DATA bytes reach the client or are given back");
  }
  return 0;
}
