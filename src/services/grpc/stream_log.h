// The connect and disconnect lines of a server stream of the local API: the
// second is written once, when the server discards the stream, however that
// happens (the client left, the stream ended, the server stopped).
#pragma once

#include <string>
#include <utility>

#include "base/log.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

class StreamConnectionLog {
 public:
  StreamConnectionLog(const char* target, std::string method)
      : target_(target), method_(std::move(method)) {
    base::log::info(target_, texts::kClientConnected, method_);
  }
  ~StreamConnectionLog() { base::log::info(target_, texts::kClientDisconnected, method_); }
  StreamConnectionLog(const StreamConnectionLog&) = delete;
  StreamConnectionLog& operator=(const StreamConnectionLog&) = delete;

 private:
  const char* target_;
  std::string method_;
};

}  // namespace corvanta::daemon
