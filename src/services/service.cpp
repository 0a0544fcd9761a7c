#include "src/services/service.h"

#include "base/log.h"

namespace corvanta::daemon {

LogServiceStopped::~LogServiceStopped() {
  base::log::info(kServicesTarget, "{} service stopped.", name_);
}

asio::awaitable<ServiceOutcome> service_task(std::string name, asio::awaitable<ServiceOutcome> run,
                                             runtime::CancellationToken token, StopMode mode) {
  LogServiceStopped guard(name);
  base::log::info(kServicesTarget, "starting {} service...", name);
  if (mode == StopMode::OwnToken) co_return co_await std::move(run);
  auto cancelled = token.cancelled();
  auto first = co_await runtime::race(std::move(run), std::move(cancelled));
  if (first.index() == 1) co_return ServiceOutcome{};
  co_return std::move(std::get<0>(first));
}

runtime::TaskHandle spawn_service(ServiceTaskSet& set, std::string name,
                                  asio::awaitable<ServiceOutcome> run,
                                  runtime::CancellationToken token, StopMode mode) {
  return set.spawn(service_task(std::move(name), std::move(run), std::move(token), mode));
}

}  // namespace corvanta::daemon
