// The connect and disconnect lines of a server stream of the local API: the
// second is written once, when the server discards the stream, however that
// happens (the client left, the stream ended, the server stopped).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace corvanta::daemon {

class StreamConnectionLog {
 public:
  StreamConnectionLog(const char* target, std::string method)
      : target_(target), method_(std::move(method)) {
    base::log::info(target_, kConnected, method_);
  }
  ~StreamConnectionLog() { base::log::info(target_, kDisconnected, method_); }
  StreamConnectionLog(const StreamConnectionLog&) = delete;
  StreamConnectionLog& operator=(const StreamConnectionLog&) = delete;

 private:
  // With the method's full name.
  static constexpr std::string_view kConnected = "New client connected to `{}`";
  static constexpr std::string_view kDisconnected = "Client disconnected from `{}`";

  const char* target_;
  std::string method_;
};

}  // namespace corvanta::daemon
