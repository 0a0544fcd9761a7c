// What the two Configuration methods share.
#pragma once

#include <grpcpp/support/status.h>

namespace corvanta::daemon {

// NOT_FOUND: the device holds no configuration.
grpc::Status no_configuration_available();

}  // namespace corvanta::daemon
