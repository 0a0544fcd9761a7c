// The names every local service's handlers are written in: the local API's
// messages and the call bridge's answer and stream types.
#pragma once

#include <google/protobuf/empty.pb.h>

#include "src/services/grpc/call_bridge.h"

// Opened here so that the name stands before any message header is included.
namespace com::corvanta::edge::v1 {}

namespace corvanta::daemon {

namespace edge = com::corvanta::edge::v1;
using Empty = google::protobuf::Empty;
using grpc_bridge::CallResult;
using grpc_bridge::RequestStream;
using grpc_bridge::ResponseWriter;

}  // namespace corvanta::daemon
