// libprotobuf reports some conditions (for example invalid UTF-8 met by a
// generated parser, or misuse of its API) through its own logger, which writes
// to stderr by default. `install_log_handler` routes those records into
// base::log under the target "protobuf" instead: INFO as INFO, WARNING as
// WARN, ERROR and FATAL as ERROR. Call it once at start-up, before any
// protobuf work; further calls do nothing.
#pragma once

namespace corvanta::proto {

void install_log_handler();

}  // namespace corvanta::proto
