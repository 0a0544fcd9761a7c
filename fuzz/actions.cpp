// The actions message of the cloud (protobuf, strictly decoded and checked).
#include "sdk_mqtt/models/action.h"

#include "fuzz/fuzz_support.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = sdk_mqtt::decode_action_request(std::string(fuzz::as_text(data, size)));
  if (request)
    (void)sdk_mqtt::debug(*request);
  else
    fuzz::require(!fmt::format("{}", request.error()).empty(), "a refusal has a text");
  return 0;
}
