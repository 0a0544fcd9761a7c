#include "src/services/grpc/service/firmware/subscription.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/parallel_group.hpp>

#include "base/log.h"
#include "src/services/command_status.h"
#include "src/services/grpc/texts.h"
#include "src/services/mqtt.h"

namespace corvanta::daemon {

namespace {

constexpr std::string_view kFirmwareConversionFailed =
    "Failed to convert update command to proto message: {}";

// A batch grows as commands come; a huge maximum must not reserve up front.
constexpr std::uint64_t kInitialReserve = 64;

using Clock = std::chrono::steady_clock;

asio::awaitable<void> wait_until(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    co_await runtime::until_cancelled();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds timeout) {
  const Clock::time_point now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

FirmwareSubscription::FirmwareSubscription(CommandStream<FirmwareUpdateCommand> commands,
                                           StreamShutdownListener stream_shutdown,
                                           FirmwareBatchSettings settings,
                                           std::shared_ptr<PendingFirmwareCommands> pending,
                                           sdk_mqtt::ClientWatch clients)
    : commands_(std::move(commands)),
      stream_shutdown_(std::move(stream_shutdown)),
      settings_(settings),
      pending_(std::move(pending)),
      clients_(std::move(clients)) {}

// Waits for the next command, the stop of the server or the deadline, whichever
// comes first. A command taken while another branch won is kept, not lost.
asio::awaitable<std::optional<FirmwareUpdateCommand>> FirmwareSubscription::wait_command(
    Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, commands_.next(), asio::deferred),
      asio::co_spawn(ex, stream_shutdown_fired(stream_shutdown_), asio::deferred),
      asio::co_spawn(ex, wait_until(deadline), asio::deferred));
  auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, command_error, command, shutdown_error, timer_error] = co_await std::move(wait);
  (void)order;
  (void)timer_error;
  if (!shutdown_error) ended_ = true;
  if (command_error) co_return std::nullopt;
  if (!command) ended_ = true;  // the dispatcher is gone
  co_return std::move(command);
}

asio::awaitable<std::vector<FirmwareUpdateCommand>> FirmwareSubscription::next_batch() {
  std::vector<FirmwareUpdateCommand> batch;
  if (ended_ || stream_shutdown_.is_closed()) {
    ended_ = true;
    co_return batch;
  }
  std::optional<FirmwareUpdateCommand> first = co_await wait_command(std::nullopt);
  if (!first) co_return batch;
  // The timer runs from the first command and is not restarted by later ones.
  const Deadline deadline = deadline_after(settings_.timeout);
  batch.reserve(std::min(settings_.max_batch_size, kInitialReserve));
  batch.push_back(std::move(*first));
  while (batch.size() < settings_.max_batch_size && !ended_) {
    if (stream_shutdown_.is_closed()) {
      ended_ = true;
      break;
    }
    if (auto ready = commands_.try_next()) {
      batch.push_back(std::move(*ready));
      continue;
    }
    if (deadline && Clock::now() >= *deadline) break;
    std::optional<FirmwareUpdateCommand> more = co_await wait_command(deadline);
    if (!more) break;  // the timer expired, or the source ended
    batch.push_back(std::move(*more));
  }
  co_return batch;
}

asio::awaitable<std::optional<com::corvanta::edge::v1::FirmwareUpdateRequest>>
FirmwareSubscription::firmware_batch_next() {
  for (;;) {
    const std::vector<FirmwareUpdateCommand> batch = co_await next_batch();
    if (batch.empty()) co_return std::nullopt;
    const std::uint64_t request_id = firmware_request_id(batch);
    std::vector<std::pair<std::string_view, std::uint64_t>> entries;
    entries.reserve(batch.size());
    for (const auto& c : batch)
      entries.emplace_back(c.parameters.target_device.serial_number, c.command_id);
    pending_->record(request_id, entries);
    GroupedFirmwareUpdates grouped = group_firmware_updates(request_id, batch);
    if (!grouped.failed.empty()) co_await report_failures(request_id, grouped.failed);
    if (grouped.request.updates_size() > 0) co_return std::move(grouped.request);
  }
}

// A group that does not convert is answered "failure" on each of its commands
// and forgotten; the rest of its batch goes on to the subscriber. Each command
// is answered once, whichever subscriber meets it first: the others, and the
// replays to later subscribers, leave it out without a word.
asio::awaitable<void> FirmwareSubscription::report_failures(
    std::uint64_t request_id, const std::vector<FailedFirmwareGroup>& failed) {
  for (const FailedFirmwareGroup& group : failed) {
    std::vector<const FirmwareUpdateCommand*> to_answer;
    for (const FirmwareUpdateCommand* c : group.commands) {
      pending_->remove_if(request_id, c->parameters.target_device.serial_number, c->command_id);
      if (pending_->claim_failure(c->command_id)) to_answer.push_back(c);
    }
    if (to_answer.empty()) continue;
    const std::string text = group.error.display();
    base::log::error(texts::kFirmwareUpdateTarget, kFirmwareConversionFailed, text);
    auto client = require_mqtt_client(clients_);
    for (const FirmwareUpdateCommand* c : to_answer) {
      bool sent = false;
      if (client)
        sent = co_await publish_status_or_log(*client, texts::kFirmwareUpdateTarget, c->command_id,
                                              sdk_mqtt::CommandStatus::Failure, text);
      else
        base::log::error(texts::kFirmwareUpdateTarget, kStatusPublishFailed,
                         client.error().display());
      if (!sent) pending_->release_failure(c->command_id);
    }
  }
}

}  // namespace corvanta::daemon
