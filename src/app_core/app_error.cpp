#include "src/app_core/app_error.h"

#include "base/debug.h"

namespace corvanta::daemon {
namespace {

struct KindText {
  const char* name;
  const char* prefix;
};

KindText text_of(AppError::Kind k) {
  switch (k) {
    case AppError::Kind::SdkMqtt:
      return {"SdkMqtt", "Mqtt SDK error: "};
    case AppError::Kind::GrpcServer:
      return {"GrpcServer", "gRPC server error: "};
    case AppError::Kind::CloudConfig:
      return {"CloudConfig", "Cloud config error: "};
    case AppError::Kind::Mqtt:
      return {"Mqtt", "Mqtt error: "};
    case AppError::Kind::Provisioning:
      return {"Provisioning", "Provisioning error: "};
    case AppError::Kind::Heartbeat:
      return {"Heartbeat", "Heartbeat error: "};
    case AppError::Kind::Reboot:
      return {"Reboot", "Reboot error: "};
    case AppError::Kind::CommandsDispatcher:
      return {"CommandsDispatcher", "Commands dispatcher error: "};
    case AppError::Kind::TaskClosedUnexpectedly:
      return {"TaskClosedUnexpectedly", ""};
  }
  return {"?", ""};
}

}  // namespace

std::string AppError::display() const {
  if (kind_ == Kind::TaskClosedUnexpectedly)
    return fmt::format("Task with ID {} closed unexpectedly: {}", task_id_.value, reason_);
  return text_of(kind_).prefix + inner_text_;
}

std::string AppError::debug_form() const {
  if (kind_ == Kind::TaskClosedUnexpectedly)
    return fmt::format("TaskClosedUnexpectedly({}, {})", runtime::debug(task_id_),
                       base::debug_quote(reason_));
  return fmt::format("{}({})", text_of(kind_).name, inner_debug_);
}

}  // namespace corvanta::daemon
