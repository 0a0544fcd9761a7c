/*
 * Renders the error for a task that ended, as a message and in debug form, and reads its reason
 * out of an AppError.
 */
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

const std::string& closed_reason(const AppError& e) {
  // Static, so the returned reference stays valid for cases without a reason.
  static const std::string none;
  const auto* closed = e.get_if<app_error::TaskClosedUnexpectedly>();
  return closed ? closed->reason : none;
}

}  // namespace corvanta::daemon
