#include "src/app_core/app_error.h"

#include <fmt/format.h>

#include "base/debug.h"

namespace corvanta::daemon {

namespace app_error {

std::string TaskClosedUnexpectedly::display() const {
  return fmt::format("Task with ID {} closed unexpectedly: {}", id.value, reason);
}

std::string debug(const TaskClosedUnexpectedly& e) {
  return fmt::format("TaskClosedUnexpectedly({}, {})", runtime::debug(e.id),
                     base::debug_quote(e.reason));
}

}  // namespace app_error

const std::string& AppError::reason() const {
  static const std::string none;
  const auto* closed = get_if<app_error::TaskClosedUnexpectedly>();
  return closed ? closed->reason : none;
}

std::string AppError::display() const {
  return std::visit([](const auto& v) -> std::string { return v.display(); }, value_);
}

std::string debug(const AppError& e) {
  return std::visit([](const auto& v) -> std::string { return debug(v); }, e.value());
}

}  // namespace corvanta::daemon
