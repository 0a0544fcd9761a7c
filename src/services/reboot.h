// The "reboot" service. (Its work comes with the device services; for now it
// runs until its token is cancelled.)
#pragma once

#include <expected>
#include <string>

#include "base/io_error.h"
#include "base/one_of.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "src/utils/store.h"

namespace corvanta::daemon {

namespace reboot_error {
// The forced reboot failed too.
struct FailedToReboot {
  base::IoError error;
  std::string display() const { return "Could not reboot the system: " + error.display(); }
};
inline std::string debug(const FailedToReboot& e) {
  return "FailedToReboot(" + debug(e.error) + ")";
}

struct RebootStateFile {
  StoreError error;
  std::string display() const { return "Fail to handle reboot state file: " + error.display(); }
};
inline std::string debug(const RebootStateFile& e) {
  return "RebootStateFile(" + debug(e.error) + ")";
}
}  // namespace reboot_error

using RebootError = base::OneOf<reboot_error::FailedToReboot, reboot_error::RebootStateFile>;

struct RebootInputs {
  sdk_mqtt::ClientPtr client;
};

asio::awaitable<std::expected<void, RebootError>> reboot_run(RebootInputs inputs,
                                                             runtime::CancellationToken token);

}  // namespace corvanta::daemon
