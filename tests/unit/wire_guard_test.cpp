// The wire guard between a client connection and gRPC, fed bytes directly:
// what reaches gRPC, what the client is answered and given back, and the
// header blocks it decodes on the way.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/services/grpc/call_bridge.h"
#include "src/services/grpc/hpack.h"
#include "src/services/grpc/refusal.h"
#include "src/services/grpc/wire_guard.h"

namespace corvanta::daemon {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Hpack, DecodesBlocksWithTheirTable) {
  const Fields request{{":method", "POST"},
                       {":scheme", "http"},
                       {":path", "/com.corvanta.edge.v1.Telemetry/PublishOne"},
                       {":authority", "localhost"},
                       {"content-type", "application/grpc"},
                       {"grpc-encoding", "gzip"},
                       {"user-agent", "test/1.0"}};
  const Fields custom{{"custom-key", "custom-value-long-enough"}, {"grpc-encoding", "br"}};
  struct Case {
    std::string block;  // hex, as another encoder wrote it (Huffman, indexing)
    Fields want;
  };
  // Each row goes through one decoder in turn: later rows use the entries of
  // earlier ones, a size update of 64 bytes drops them, and an entry larger
  // than the table empties it.
  const std::vector<Case> cases{
      {"8386449f6087a5721ecee3a9235cb24c55fb857de5a0b495367a635db1d0644faaa2ff4186a0e41d139d095f"
       "8b1d75d0620d263d4c4d6564408a9acac8b16a21e435537f839bd9ab7a8649509602b83f",
       request},
      {"8386c2c1c0bfbe", request},
      {"3f21408825a849e95ba97d7f9125a849e95bb8e8b4ab507aa658b51ed9a7408a9acac8b16a21e435537f828ec"
       "f",
       custom},
      {"408825a849e95ba97d7f9125a849e95bb8e8b4ab507aa658b51ed9a7408a9acac8b16a21e435537f828ecf",
       custom},
  };
  hpack::Decoder decoder;
  for (const Case& c : cases) {
    Fields got;
    auto sink = [&](std::string_view n, std::string_view v) { got.emplace_back(n, v); };
    ASSERT_TRUE(decoder.decode(unhex(c.block), sink)) << c.block;
    EXPECT_EQ(got, c.want) << c.block;
  }
  // Only the one entry left: index 63 names nothing any more.
  EXPECT_FALSE(decoder.decode(unhex("bf"), [](auto, auto) {}));
}

TEST(Hpack, RefusesMalformedBlocks) {
  const std::vector<std::string> cases{
      "be",            // dynamic index beyond an empty table
      "80",            // index 0
      "ff",            // integer cut short
      "0003616263",    // value missing
      "00816180",      // Huffman name whose padding is not all ones... and no value
      "3fe1ff07",      // table size update above the largest allowed
      "0082ffff8161",  // Huffman string holding EOS
  };
  for (const std::string& hex : cases) {
    hpack::Decoder decoder;
    EXPECT_FALSE(decoder.decode(unhex(hex), [](auto, auto) {})) << hex;
  }
}

// Frames of one direction, parsed back.
struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  const std::size_t n = payload.size();
  for (int shift : {16, 8, 0}) out.push_back(static_cast<char>(n >> shift));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(stream >> shift));
  out.append(payload);
  return out;
}

std::vector<Frame> frames(std::string_view bytes, bool after_preface = false) {
  if (after_preface) bytes.remove_prefix(24);
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    auto u = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i]));
    };
    const std::uint32_t n = (u(0) << 16) | (u(1) << 8) | u(2);
    out.push_back(Frame{static_cast<std::uint8_t>(u(3)), static_cast<std::uint8_t>(u(4)),
                        ((u(5) << 24) | (u(6) << 16) | (u(7) << 8) | u(8)) & 0x7fffffff,
                        std::string(bytes.substr(9, n))});
    bytes.remove_prefix(9 + n);
  }
  EXPECT_TRUE(bytes.empty());
  return out;
}

constexpr std::uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kWindowUpdate = 8;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4, kPadded = 8;

std::uint32_t be32(std::string_view b) {
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i]));
  };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

std::string message(std::uint8_t flag, std::uint32_t declared, std::string_view body) {
  std::string out(1, static_cast<char>(flag));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(declared >> shift));
  out.append(body);
  return out;
}

std::string request_headers(std::string_view path, std::string_view encoding = "") {
  std::string block;
  hpack::encode_literal(block, ":method", "POST");
  hpack::encode_literal(block, ":path", path);
  if (!encoding.empty()) hpack::encode_literal(block, "grpc-encoding", encoding);
  return block;
}

constexpr std::string_view kPublishOne = "/com.corvanta.edge.v1.Telemetry/PublishOne";
constexpr std::string_view kPublish = "/com.corvanta.edge.v1.Telemetry/Publish";

// A guard with the preface and an empty SETTINGS already through.
struct GuardFixture {
  GuardFixture()
      : guard(std::make_shared<const MethodTable>(
            MethodTable{{std::string(kPublishOne), Inspect::FirstMessage},
                        {std::string(kPublish), Inspect::EveryMessage}})) {
    guard.from_client("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, ""));
    guard.to_grpc().clear();
  }
  // The data gRPC got, all DATA payloads of the stream joined.
  std::string grpc_data(std::uint32_t stream) {
    std::string out;
    for (const Frame& f : frames(guard.to_grpc())) {
      if (f.type != kData || f.stream != stream) continue;
      std::string_view p = f.payload;
      if (f.flags & kPadded) p = p.substr(1, p.size() - 1 - static_cast<std::uint8_t>(p[0]));
      out.append(p);
    }
    return out;
  }
  // The connection window given back to the client.
  std::uint64_t refunded() {
    std::uint64_t n = 0;
    for (const Frame& f : frames(guard.to_client()))
      if (f.type == kWindowUpdate && f.stream == 0) n += be32(f.payload);
    return n;
  }
  WireGuard guard;
};

grpc::Status refusal_of(const std::string& forwarded) {
  EXPECT_EQ(forwarded.size(), grpc_bridge::kRefusalFrameBytes);
  const std::string body = forwarded.substr(5);
  grpc::Slice slice(body);
  auto status = grpc_bridge::refusal_status(grpc::ByteBuffer(&slice, 1));
  EXPECT_TRUE(status.has_value());
  return status.value_or(grpc::Status::OK);
}

TEST(WireGuard, SettingsKeepGrpcsEncoderOffItsTable) {
  const std::string push_off = unhex("000200000000");
  struct Case {
    std::string name;
    std::string settings;
    std::string want;  // what gRPC gets; empty: the connection is given up
  };
  const std::vector<Case> cases{
      {"table size dropped", unhex("000100001000") + unhex("00040000ffff"),
       unhex("00040000ffff") + unhex("000100000000")},
      // The entry fills the frame to its 16384 bytes.
      {"2729 entries", repeat(push_off, 2729), repeat(push_off, 2729) + unhex("000100000000")},
      // No room for it: a longer frame would be one gRPC refuses.
      {"2730 entries", repeat(push_off, 2730), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireGuard guard(std::make_shared<const MethodTable>());
    guard.from_client("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, c.settings));
    EXPECT_EQ(guard.broken(), c.want.empty());
    if (c.want.empty()) continue;
    const auto got = frames(guard.to_grpc(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, c.want);
  }
}

TEST(WireGuard, RefusedMessagesAreReplacedAndTheirWindowGivenBack) {
  const std::string body(100, 'x');
  const std::string too_large = fmt::format(
      "Error, decoded message length too large: found {} bytes, the limit is: 4194304 bytes",
      4194305);
  struct Case {
    std::string name;
    std::string sent;  // the DATA of the stream
    grpc::StatusCode code;
    std::string text;
  };
  const std::vector<Case> cases{
      {"one byte over the limit", message(0, 4194305, body), grpc::StatusCode::OUT_OF_RANGE,
       too_large},
      {"compressed flag", message(1, 100, body), grpc::StatusCode::INTERNAL,
       "protocol error: received message with compressed-flag but no grpc-encoding was "
       "specified"},
      {"flag 2", message(2, 100, body), grpc::StatusCode::INTERNAL,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 "
       "and 1), while sending request"},
      {"flag 255, empty", message(255, 0, ""), grpc::StatusCode::INTERNAL,
       "protocol error: received message with invalid compression flag: 255 (valid flags are 0 "
       "and 1), while sending request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardFixture g;
    g.guard.from_client(frame(kHeaders, kEndHeaders, 1, request_headers(kPublishOne)));
    // In pieces: the prefix cut in two, the body in two frames, one padded.
    g.guard.from_client(frame(kData, 0, 1, c.sent.substr(0, 2)));
    g.guard.from_client(frame(kData, 0, 1, c.sent.substr(2, 40)));
    const std::string padded = std::string(1, '\x03') +
                               c.sent.substr(std::min<std::size_t>(42, c.sent.size())) +
                               std::string(3, '\0');
    g.guard.from_client(frame(kData, kEndStream | kPadded, 1, padded));
    const grpc::Status status = refusal_of(g.grpc_data(1));
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    // The message's bytes, less the refusal gRPC got in its place (an empty
    // message is shorter than its refusal: nothing then); the padding went on.
    const std::uint64_t dropped = c.sent.size();
    EXPECT_EQ(g.refunded(), dropped > 26 ? dropped - 26 : 0);
  }
}

TEST(WireGuard, LooksAtTheMessagesOfItsMethodsOnly) {
  const std::string good = message(0, 3, "abc");
  const std::string bad = message(2, 3, "abc");
  const std::string refusal = grpc_bridge::refusal_frame(grpc_bridge::Refusal::InvalidFlag, 2);
  struct Case {
    std::string_view path;
    std::string want;  // what gRPC gets of good, bad, good
  };
  const std::vector<Case> cases{
      {kPublish, good + refusal + good},    // every message of a request stream
      {kPublishOne, good + bad + good},     // the first message only
      {"/foo.Bar/Baz", good + bad + good},  // no method of ours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    GuardFixture g;
    g.guard.from_client(frame(kHeaders, kEndHeaders, 1, request_headers(c.path)));
    g.guard.from_client(frame(kData, kEndStream, 1, good + bad + good));
    EXPECT_EQ(g.grpc_data(1), c.want);
    EXPECT_FALSE(g.guard.broken());
  }
}

TEST(WireGuard, TheHeldPrefixOfAnEndedRequestIsGivenBack) {
  // Three bytes of a message prefix wait in the guard when the request ends
  // another way: they are the client's connection window all the same.
  struct Case {
    std::string name;
    std::string from_client, from_grpc;
  };
  const std::vector<Case> cases{
      {"reset by the client", frame(kRst, 0, 1, std::string(4, '\0')), ""},
      {"answered by gRPC", "", frame(kHeaders, kEndStream | kEndHeaders, 1, "\x88")},
      {"reset by gRPC", "", frame(kRst, 0, 1, std::string(3, '\0') + "\x08")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardFixture g;
    g.guard.from_client(frame(kHeaders, kEndHeaders, 1, request_headers(kPublishOne)));
    g.guard.from_client(frame(kData, 0, 1, std::string(3, '\0')));
    if (!c.from_client.empty()) g.guard.from_client(c.from_client);
    if (!c.from_grpc.empty()) g.guard.from_grpc(c.from_grpc);
    EXPECT_EQ(g.grpc_data(1), "");
    EXPECT_EQ(g.refunded(), 3u);
  }
}

TEST(WireGuard, AnOversizedMessageIsNeverHeld) {
  GuardFixture g;
  g.guard.from_client(frame(kHeaders, kEndHeaders, 1, request_headers(kPublishOne)));
  g.guard.to_grpc().clear();
  const std::uint32_t declared = 128u << 20;
  g.guard.from_client(frame(kData, 0, 1, message(0, declared, std::string(16379, '\0'))));
  std::uint64_t sent = 16384;
  for (int i = 0; i < 64; ++i, sent += 16384) {
    g.guard.from_client(frame(kData, 0, 1, std::string(16384, '\0')));
    // Nothing waits in the guard: each piece is dropped as it comes.
    EXPECT_LE(g.guard.to_grpc().size(), 9u + grpc_bridge::kRefusalFrameBytes);
  }
  EXPECT_EQ(refusal_of(g.grpc_data(1)).error_message(),
            "Error, decoded message length too large: found 134217728 bytes, the limit is: "
            "4194304 bytes");
  EXPECT_EQ(g.refunded(), sent - grpc_bridge::kRefusalFrameBytes);
}

TEST(WireGuard, AnEncodingIsAnsweredHereAndGrpcsAnswerDropped) {
  for (std::string_view encoding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(std::string(encoding));
    GuardFixture g;
    g.guard.from_client(frame(kHeaders, kEndHeaders, 1, request_headers(kPublish, encoding)));
    const auto to_grpc = frames(g.guard.to_grpc());
    ASSERT_EQ(to_grpc.size(), 2u);
    EXPECT_EQ(to_grpc[0].type, kHeaders);
    EXPECT_EQ(to_grpc[1].type, kRst);
    EXPECT_EQ(be32(to_grpc[1].payload), 0x8u);  // CANCEL
    const auto answer = frames(g.guard.to_client());
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].type, kHeaders);
    EXPECT_EQ(answer[0].flags, kEndStream | kEndHeaders);
    Fields fields;
    hpack::Decoder decoder;
    ASSERT_TRUE(
        decoder.decode(answer[0].payload, [&](auto n, auto v) { fields.emplace_back(n, v); }));
    EXPECT_EQ(fields, (Fields{{":status", "200"},
                              {"content-type", "application/grpc"},
                              {"grpc-status", "12"},
                              {"grpc-message", fmt::format("Content is compressed with `{}` "
                                                           "which isn't supported",
                                                           encoding)},
                              {"grpc-accept-encoding", "identity"}}));
    EXPECT_EQ(answer[1].type, kRst);
    EXPECT_EQ(be32(answer[1].payload), 0u);  // NO_ERROR: stop sending
    g.guard.to_client().clear();
    g.guard.to_grpc().clear();

    // The client's data still coming is dropped and given back, and so is
    // what gRPC sends of the stream it was told to forget.
    g.guard.from_client(frame(kData, 0, 1, message(0, 10, "0123456789")));
    EXPECT_EQ(g.grpc_data(1), "");
    EXPECT_EQ(g.refunded(), 15u);
    g.guard.to_client().clear();
    g.guard.from_grpc(frame(kHeaders, kEndHeaders, 1, "\x88") + frame(kData, 0, 1, "12345") +
                      frame(kRst, 0, 1, std::string(4, '\0')));
    EXPECT_EQ(g.guard.to_client(), "");
    const auto back = frames(g.guard.to_grpc());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].type, kWindowUpdate);
    EXPECT_EQ(be32(back[0].payload), 5u);
  }
  // "identity" is no encoding.
  GuardFixture g;
  g.guard.from_client(frame(kHeaders, kEndHeaders, 1, request_headers(kPublishOne, "identity")));
  EXPECT_EQ(g.guard.to_client(), "");
  g.guard.from_client(frame(kData, kEndStream, 1, message(0, 3, "abc")));
  EXPECT_EQ(g.grpc_data(1), message(0, 3, "abc"));
}

TEST(WireGuard, KnowsWhetherAStreamIsOpen) {
  const std::string rst = std::string(4, '\0');
  struct Case {
    std::string name;
    std::string from_client;  // after the stream's request headers
    std::string from_grpc;
    bool open;
  };
  const std::vector<Case> cases{
      {"the request sent", frame(kData, kEndStream, 1, message(0, 3, "abc")),
       frame(kHeaders, kEndHeaders, 1, "\x88"), true},
      {"gRPC's trailers", frame(kData, kEndStream, 1, message(0, 3, "abc")),
       frame(kHeaders, kEndHeaders, 1, "\x88") + frame(kHeaders, kEndHeaders | kEndStream, 1, ""),
       false},
      {"gRPC's reset", "", frame(kRst, 0, 1, rst), false},
      {"the client's reset", frame(kRst, 0, 1, rst), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardFixture g;
    EXPECT_FALSE(g.guard.streams_open());
    g.guard.from_client(frame(kHeaders, kEndHeaders, 1, request_headers(kPublishOne)));
    EXPECT_TRUE(g.guard.streams_open());
    g.guard.from_client(c.from_client);
    g.guard.from_grpc(c.from_grpc);
    EXPECT_EQ(g.guard.streams_open(), c.open);
    EXPECT_EQ(g.guard.streams_opened(), 1u);
  }
  // A stream the guard answers itself ends at once; a later one keeps the
  // connection busy until it ends, and the GOAWAY names it.
  GuardFixture g;
  g.guard.from_client(frame(kHeaders, kEndHeaders, 1, request_headers(kPublish, "gzip")));
  EXPECT_FALSE(g.guard.streams_open());
  g.guard.from_client(frame(kHeaders, kEndHeaders, 3, request_headers(kPublish)));
  g.guard.from_client(frame(kHeaders, kEndHeaders, 5, request_headers(kPublish)));
  g.guard.from_grpc(frame(kRst, 0, 3, rst));
  EXPECT_TRUE(g.guard.streams_open());
  g.guard.from_grpc(frame(kRst, 0, 5, rst));
  EXPECT_FALSE(g.guard.streams_open());
  EXPECT_EQ(g.guard.streams_opened(), 3u);
  g.guard.to_client().clear();
  g.guard.go_away();
  const auto away = frames(g.guard.to_client());
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].type, 7);  // GOAWAY
  EXPECT_EQ(away[0].stream, 0u);
  EXPECT_EQ(away[0].payload, unhex("00000005") + unhex("00000000"));
  // A stream the client opens all the same is refused, and nothing it sends
  // now reaches gRPC.
  g.guard.to_client().clear();
  g.guard.to_grpc().clear();
  g.guard.from_client(frame(kHeaders, kEndHeaders, 7, request_headers(kPublishOne)) +
                      frame(kData, kEndStream, 7, message(0, 3, "abc")) + frame(kRst, 0, 5, rst));
  const auto refused = frames(g.guard.to_client());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].type, kRst);
  EXPECT_EQ(refused[0].stream, 7u);
  EXPECT_EQ(refused[0].payload, unhex("00000007"));  // REFUSED_STREAM
  EXPECT_EQ(g.guard.to_grpc(), "");
  EXPECT_FALSE(g.guard.streams_open());
}

TEST(WireGuard, HeadersGrpcWouldReadAsAnotherBlockBreakTheConnection) {
  // gRPC takes no padding off HEADERS: a path in the padding is its block,
  // not ours. A priority shorter than its 5 bytes it reads on into the
  // CONTINUATION, whose first bytes it then takes for priority.
  const std::string hidden = request_headers("/foo.Bar/Baz");
  const std::string ours = request_headers(kPublish);
  struct Case {
    std::string name;
    std::string frames;
    bool broken;
  };
  const std::vector<Case> cases{
      {"padded", frame(kHeaders, kEndHeaders | 0x8, 1, std::string(1, '\0') + hidden), true},
      {"path in the padding",
       frame(kHeaders, kEndHeaders | 0x8, 1, std::string(1, char(ours.size())) + hidden + ours),
       true},
      // ":method: POST" three times to us, the last three priority bytes to gRPC.
      {"priority cut short",
       frame(kHeaders, 0x20, 1, std::string(2, '\0')) +
           frame(9, kEndHeaders, 1, "\x83\x83\x83" + ours),
       true},
      {"priority whole", frame(kHeaders, kEndHeaders | 0x20, 1, std::string(5, '\0') + ours),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardFixture g;
    g.guard.from_client(c.frames);
    g.guard.from_client(frame(kData, kEndStream, 1, message(2, 3, "abc")));
    EXPECT_EQ(g.guard.broken(), c.broken);
    if (!c.broken) {
      EXPECT_EQ(g.grpc_data(1), grpc_bridge::refusal_frame(grpc_bridge::Refusal::InvalidFlag, 2));
    }
  }
}

TEST(WireGuard, AMalformedHeaderBlockBreaksTheConnection) {
  GuardFixture g;
  g.guard.from_client(frame(kHeaders, kEndHeaders, 1, unhex("be")));
  EXPECT_TRUE(g.guard.broken());
}

}  // namespace
}  // namespace corvanta::daemon
