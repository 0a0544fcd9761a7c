// The strict protobuf decoder on the messages a local client sends, the
// local API's and those of the health and reflection services; what it
// accepts must encode and decode again to the same message.
#include <algorithm>
#include <array>
#include <memory>

#include "health.pb.h"
#include "reflection_v1alpha.pb.h"

#include "fuzz/fuzz_support.h"
#include "fuzz/local_messages.h"
#include "proto/strict_decoder.h"

using namespace corvanta;

namespace {

// The local API's requests first, so that an input names the same one as in
// the json_form target.
const auto kRequests = [] {
  std::array<const google::protobuf::Message*, fuzz::kLocalMessages.size() + 2> out{};
  std::copy(fuzz::kLocalMessages.begin(), fuzz::kLocalMessages.end(), out.begin());
  out[fuzz::kLocalMessages.size()] = &grpc::health::v1::HealthCheckRequest::default_instance();
  out[fuzz::kLocalMessages.size() + 1] =
      &grpc::reflection::v1alpha::ServerReflectionRequest::default_instance();
  return out;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [type, bytes] = fuzz::pick_message(fuzz::as_text(data, size), kRequests);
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
