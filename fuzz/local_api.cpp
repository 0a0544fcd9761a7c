// The strict protobuf decoder on the local API messages; what it accepts must
// encode and decode again to the same message.
#include <memory>

#include "fuzz/fuzz_support.h"
#include "fuzz/local_messages.h"
#include "proto/strict_decoder.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [type, bytes] = fuzz::pick_message(fuzz::as_text(data, size));
  if (!type) return 0;
  std::unique_ptr<google::protobuf::Message> message(type->New());
  auto decoded = proto::decode_into(*message, bytes);
  if (!decoded) {
    (void)decoded.error().display();
    (void)proto::debug(decoded.error());
    return 0;
  }
  std::unique_ptr<google::protobuf::Message> again(type->New());
  fuzz::require(proto::decode_into(*again, proto::encode(*message)).has_value(),
                "an encoding decodes");
  fuzz::require(fuzz::same_message(*message, *again), "decode(encode(message)) == message");
  return 0;
}
