/*
 * Hands libprotobuf's own log records to base::log as level, target and text, leaving out the
 * source file and line it reports.
 */
#include "proto/log_handler.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "base/log.h"

namespace corvanta::proto {
namespace {

void route(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
           const std::string& message) {
  namespace log = base::log;
  log::Level ours = log::Level::Error;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      ours = log::Level::Info;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      ours = log::Level::Warn;
      break;
    // ERROR, FATAL and any level not named above end here, so an unfamiliar one shows as an error.
    default:
      ours = log::Level::Error;
      break;
  }
  log::emit(ours, nullptr, "protobuf", message);
}

}  // namespace

void install_log_handler() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&route); });
}

}  // namespace corvanta::proto
