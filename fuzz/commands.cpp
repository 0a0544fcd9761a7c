// The commands message of the cloud.
#include "sdk_mqtt/models/command.h"

#include "fuzz/fuzz_support.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto commands = sdk_mqtt::parse_commands(fuzz::as_text(data, size));
  // Accepted commands also go through the debug formatter; its text is dropped, since the call
  // only has to finish without crashing.
  if (commands)
    (void)sdk_mqtt::debug(*commands);
  else
    fuzz::require(!commands.error().display().empty(), "a refusal has a text");
  return 0;
}
