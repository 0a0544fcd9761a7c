// The configuration file reader; what it accepts must come back unchanged
// through the fixed-layout writer.
#include "src/app_core/config/app_config.h"

#include "fuzz/fuzz_support.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = daemon::load_app_config(fuzz::as_text(data, size));
  if (!config) {
    fuzz::require(!config.error().display().empty(), "a refusal has a text");
    return 0;
  }
  auto text = daemon::serialize_app_config(*config);
  if (!text) return 0;
  auto again = daemon::load_app_config(*text);
  fuzz::require(again.has_value(), "a written configuration reads");
  fuzz::require(*again == *config, "read(write(config)) == config");
  return 0;
}
