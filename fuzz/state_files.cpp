// The readers of the state files ("provisioning.json", the device
// configuration, ".reboot.json") on the same input; what one accepts must come
// back unchanged through its writer.
#include "fuzz/fuzz_support.h"
#include "src/app_core/state/device_configuration.h"
#include "src/app_core/state/provisioning_state.h"
#include "src/app_core/state/reboot_state.h"

using namespace corvanta;

namespace {

template <class T>
void round_trip(std::string_view text) {
  using Format = daemon::StoreFormat<T>;
  auto value = Format::parse(text);
  if (!value) {
    fuzz::require(!value.error().display().empty(), "a refusal has a text");
    return;
  }
  (void)daemon::debug(*value);
  auto written = Format::serialize(*value);
  if (!written) return;
  auto again = Format::parse(*written);
  fuzz::require(again.has_value(), "a written state file reads");
  fuzz::require(*again == *value, "read(write(state)) == state");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  round_trip<daemon::ProvisioningState>(text);
  round_trip<daemon::DeviceConfiguration>(text);
  round_trip<daemon::RebootState>(text);
  return 0;
}
