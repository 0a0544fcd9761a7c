/*
 * Runs a service body as a task of a set, with one log line before the body starts and one when
 * its coroutine ends.
 */
#include "src/services/service.h"

#include <optional>

#include "base/log.h"

namespace corvanta::daemon {

LogServiceStopped::~LogServiceStopped() {
  base::log::info(kServicesTarget, "{} service stopped.", name_);
}

asio::awaitable<ServiceOutcome> service_task(std::string name,
                                             asio::awaitable<ServiceOutcome> run) {
  // Lives outside the if so that it lasts until the coroutine ends.
  std::optional<LogServiceStopped> guard;
  if (!name.empty()) {
    guard.emplace(name);
    base::log::info(kServicesTarget, "starting {} service...", name);
  }
  co_return co_await std::move(run);
}

runtime::TaskHandle spawn_service(ServiceTaskSet& set, std::string name,
                                  asio::awaitable<ServiceOutcome> run) {
  return set.spawn(service_task(std::move(name), std::move(run)));
}

}  // namespace corvanta::daemon
