/*
 * Writes the connect line when the object is made and the disconnect line when it is destroyed, so
 * it must live as long as the stream.
 */
#include "src/services/grpc/stream_connection.h"

#include "base/log.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

StreamConnectionLog::StreamConnectionLog(const char* target, std::string method)
    : target_(target), method_(std::move(method)) {
  base::log::info(target_, texts::kStreamConnected, method_);
}

StreamConnectionLog::~StreamConnectionLog() {
  base::log::info(target_, texts::kStreamDisconnected, method_);
}

}  // namespace corvanta::daemon
