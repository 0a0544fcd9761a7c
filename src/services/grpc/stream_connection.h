// The two INFO lines of a server stream's life: one when the call starts and
// one when the server discards the stream, however the call ended (the
// handler returned, the client went away, the stop's time-out cut it).
#pragma once

#include <string>

namespace corvanta::daemon {

class StreamConnectionLog {
 public:
  // `method` is the service's full name, a dot and the method name.
  StreamConnectionLog(const char* target, std::string method);
  ~StreamConnectionLog();
  StreamConnectionLog(const StreamConnectionLog&) = delete;
  StreamConnectionLog& operator=(const StreamConnectionLog&) = delete;

 private:
  const char* target_;
  std::string method_;
};

}  // namespace corvanta::daemon
