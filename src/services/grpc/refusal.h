// A request message the wire guard refused, handed on to the call in its
// place: the call then answers it where it would have read the message, in
// order with the messages before it. It holds a key that only this process
// knows, so a client cannot forge one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace corvanta::daemon::grpc_bridge {

enum class Refusal : std::uint8_t {
  TooLarge = 1,                   // holds the declared length
  CompressedWithoutEncoding = 2,  // holds nothing
  InvalidFlag = 3,                // holds the flag
};

// The refusal as one whole gRPC message frame (flag, length, message).
std::string refusal_frame(Refusal why, std::uint32_t value);
inline constexpr std::size_t kRefusalFrameBytes = 5 + 16 + 1 + 4;

// The status of a refused message, or nothing for any other message.
std::optional<grpc::Status> refusal_status(const grpc::ByteBuffer& message);

}  // namespace corvanta::daemon::grpc_bridge
