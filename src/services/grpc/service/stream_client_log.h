// The INFO lines of one local server stream: one when it starts, and one when
// the server discards it, however that comes about (its source ended, the
// client went away, the server is stopping).
#pragma once

#include <string_view>

#include "base/log.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

class StreamClientLog {
 public:
  // `method`: the service's full name, a dot and the method name.
  StreamClientLog(std::string_view target, std::string_view method)
      : target_(target), method_(method) {
    base::log::info(target_, texts::kClientConnected, method_);
  }
  ~StreamClientLog() { base::log::info(target_, texts::kClientDisconnected, method_); }
  StreamClientLog(const StreamClientLog&) = delete;
  StreamClientLog& operator=(const StreamClientLog&) = delete;

 private:
  std::string_view target_;
  std::string_view method_;
};

}  // namespace corvanta::daemon
