// The daemon's top-level error: how a service task failed or ended, as the
// supervisor and start-up see it.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/display.h"
#include "runtime/task_set.h"

namespace corvanta::daemon {

class AppError {
 public:
  enum class Kind {
    SdkMqtt,
    GrpcServer,
    CloudConfig,
    Mqtt,
    Provisioning,
    Heartbeat,
    Reboot,
    CommandsDispatcher,
    TaskClosedUnexpectedly,
  };

  // Wraps a service's own error in its variant; the inner error keeps its
  // display text and debug form.
  template <class E>
  static AppError wrap(Kind kind, const E& inner) {
    using base::debug;
    return AppError(kind, fmt::format("{}", inner), debug(inner));
  }

  static AppError task_closed_unexpectedly(runtime::TaskId id, std::string reason) {
    AppError e(Kind::TaskClosedUnexpectedly, {}, {});
    e.task_id_ = id;
    e.reason_ = std::move(reason);
    return e;
  }

  Kind kind() const { return kind_; }
  runtime::TaskId task_id() const { return task_id_; }
  const std::string& reason() const { return reason_; }

  std::string display() const;
  std::string debug_form() const;

 private:
  AppError(Kind kind, std::string inner_text, std::string inner_debug)
      : kind_(kind), inner_text_(std::move(inner_text)), inner_debug_(std::move(inner_debug)) {}

  Kind kind_;
  std::string inner_text_;
  std::string inner_debug_;
  runtime::TaskId task_id_;
  std::string reason_;
};

inline std::string debug(const AppError& e) {
  return e.debug_form();
}

}  // namespace corvanta::daemon
