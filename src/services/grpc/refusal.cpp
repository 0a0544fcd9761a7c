/*
 * Turns a refused request message into a gRPC frame, and such a message back into the status that
 * answers the call. refusal_frame and refusal_status must agree on one layout after the 5-byte
 * prefix: 16 key bytes, one reason byte, and a four-byte value with the high byte first. Both take
 * the key from process_key, so only the process that wrote a frame recognises it.
 */
#include "src/services/grpc/refusal.h"

#include <sys/random.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "src/services/grpc/call_bridge.h"

namespace corvanta::daemon::grpc_bridge {

namespace {

constexpr std::string_view kCompressedWithoutEncoding =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";
constexpr std::string_view kInvalidCompressionFlag =
    "protocol error: received message with invalid compression flag: {} (valid flags are 0 and 1), "
    "while sending request";

using Key = std::array<char, 16>;
// 26 - 5 = 21 bytes, the length without the flag and length prefix.
constexpr std::size_t kMessageBytes = kRefusalFrameBytes - 5;

// Made on first use and then fixed; initialisation of a local static runs once even when threads
// race. If it throws, the next call tries again.
const Key& process_key() {
  static const Key key = [] {
    Key k{};
    if (::getrandom(k.data(), k.size(), 0) != static_cast<ssize_t>(k.size()))
      throw std::runtime_error("no random bytes for the refusal key");
    return k;
  }();
  return key;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

}  // namespace

// For InvalidFlag with value 2 the bytes are 00, 00 00 00 15, the key, 03, 00 00 00 02: 26 in all.
std::string refusal_frame(Refusal why, std::uint32_t value) {
  std::string out;
  out.reserve(kRefusalFrameBytes);
  // Flag 0 marks the message as uncompressed, so its bytes arrive just as written here.
  out.push_back('\0');
  put_u32(out, kMessageBytes);
  out.append(process_key().data(), process_key().size());
  out.push_back(static_cast<char>(why));
  put_u32(out, value);
  return out;
}

std::optional<grpc::Status> refusal_status(const grpc::ByteBuffer& message) {
  // The length rules out most other messages before their bytes are gathered into a string.
  if (!message.Valid() || message.Length() != kMessageBytes) return std::nullopt;
  const std::string bytes = buffer_bytes(message);
  const Key& key = process_key();
  if (bytes.size() != kMessageBytes || std::memcmp(bytes.data(), key.data(), key.size()) != 0)
    return std::nullopt;
  // Read as unsigned, since a plain char above 0x7f could widen to a negative number and spoil the
  // value.
  const auto* tail = reinterpret_cast<const unsigned char*>(bytes.data() + key.size());
  const std::uint32_t value = (std::uint32_t{tail[1]} << 24) | (std::uint32_t{tail[2]} << 16) |
                              (std::uint32_t{tail[3]} << 8) | std::uint32_t{tail[4]};
  switch (static_cast<Refusal>(tail[0])) {
    case Refusal::TooLarge:
      return request_too_large(value);
    case Refusal::CompressedWithoutEncoding:
      return status(grpc::StatusCode::INTERNAL, std::string(kCompressedWithoutEncoding));
    case Refusal::InvalidFlag:
      return status(grpc::StatusCode::INTERNAL, fmt::format(kInvalidCompressionFlag, value));
  }
  // A reason byte outside the enumeration matches no case and ends here.
  return std::nullopt;
}

}  // namespace corvanta::daemon::grpc_bridge
