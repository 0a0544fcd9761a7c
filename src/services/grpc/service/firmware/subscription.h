// The stream of one FirmwareUpdate subscriber: the dispatcher's commands
// collected into batches (by count or by time), each batch recorded in the
// pending commands and sent as one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "src/services/commands_dispatcher.h"
#include "src/services/grpc/service/firmware/batch.h"
#include "src/services/grpc/service/firmware/pending_commands.h"
#include "src/services/grpc/stream_shutdown.h"
#include "update.pb.h"

namespace corvanta::daemon {

struct FirmwareBatchSettings {
  std::uint64_t max_batch_size = 1000;  // at least 1
  std::chrono::nanoseconds timeout{std::chrono::seconds(1)};
};

class FirmwareSubscription {
 public:
  // `clients` only serves the failure reports of groups that do not convert.
  FirmwareSubscription(CommandStream<FirmwareUpdateCommand> commands,
                       StreamShutdownListener stream_shutdown, FirmwareBatchSettings settings,
                       std::shared_ptr<PendingFirmwareCommands> pending,
                       sdk_mqtt::ClientWatch clients);

  // The next request; nothing once the source has ended (the dispatcher is
  // gone or the server is stopping) and the open batch went out.
  asio::awaitable<std::optional<com::corvanta::edge::v1::FirmwareUpdateRequest>>
  firmware_batch_next();

  // The next batch in arrival order; empty only once the source has ended.
  asio::awaitable<std::vector<FirmwareUpdateCommand>> next_batch();

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  asio::awaitable<std::optional<FirmwareUpdateCommand>> wait_command(Deadline deadline);
  asio::awaitable<void> report_failures(std::uint64_t request_id,
                                        const std::vector<FailedFirmwareGroup>& failed);

  CommandStream<FirmwareUpdateCommand> commands_;
  StreamShutdownListener stream_shutdown_;
  FirmwareBatchSettings settings_;
  std::shared_ptr<PendingFirmwareCommands> pending_;
  sdk_mqtt::ClientWatch clients_;
  bool ended_ = false;
};

}  // namespace corvanta::daemon
