// The daemon's log as a test reads it: while a capture lives, every event is
// kept, whatever the level filter (every level is enabled meanwhile).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace corvanta::test {

struct LogRecord {
  base::log::Level level;
  std::string target;
  std::string message;  // with the fields, ` name=value` each
};

class LogCapture final : public base::log::Observer {
 public:
  LogCapture() : previous_(base::log::observe(this)) {}
  ~LogCapture() { base::log::observe(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

  // Messages of the records with this target (all targets when empty).
  std::vector<std::string> messages(std::string_view target = {}) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (target.empty() || r.target == target) out.push_back(r.message);
    return out;
  }

  void on_event(base::log::Level level, std::string_view target, std::string_view text) override {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(target), std::string(text)});
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
  base::log::Observer* previous_;
};

}  // namespace corvanta::test
