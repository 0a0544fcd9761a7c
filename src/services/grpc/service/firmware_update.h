// FirmwareUpdate: the cloud's firmware-update commands handed to the local
// update agent in batches (Subscribe), and the agent's progress reported back
// to each command (UpdateStatus).
#pragma once

#include <memory>
#include <string>

#include "base/one_of.h"
#include "sdk_mqtt/client_fwd.h"
#include "src/app_core/config/app_config.h"
#include "src/services/commands_dispatcher.h"
#include "src/services/grpc/request_checks.h"
#include "src/services/grpc/service/firmware/pending_commands.h"
#include "src/services/grpc/service/local_api.h"
#include "src/services/grpc/stream_shutdown.h"
#include "update.pb.h"

namespace corvanta::daemon {

struct FirmwareUpdateService {
  FirmwareUpdateConfig config;
  sdk_mqtt::ClientWatch clients;
  DispatcherHandle dispatcher;
  StreamShutdownListener stream_shutdown;
  std::shared_ptr<PendingFirmwareCommands> pending;
};

std::shared_ptr<FirmwareUpdateService> new_firmware_update_service(
    FirmwareUpdateConfig config, sdk_mqtt::ClientWatch clients, DispatcherHandle dispatcher,
    StreamShutdownListener stream_shutdown);

asio::awaitable<grpc::Status> firmware_update_subscribe(
    std::shared_ptr<FirmwareUpdateService> service, Empty request,
    ResponseWriter<edge::FirmwareUpdateRequest>& responses);
asio::awaitable<CallResult<Empty>> firmware_update_status(
    std::shared_ptr<FirmwareUpdateService> service, edge::FirmwareUpdateResponse request);

// Why a cloud command or an agent's report does not convert.
namespace update_conversion_error {
struct InvalidMetadata {
  std::string error;  // the JSON reader's text
  std::string display() const;
};
std::string debug(const InvalidMetadata& e);

using InvalidQos = base::Wraps<UnknownEnumValue, "InvalidQos", "Could not decode QoS: ">;
}  // namespace update_conversion_error

using UpdateConversionError =
    base::OneOf<update_conversion_error::InvalidMetadata, update_conversion_error::InvalidQos>;

}  // namespace corvanta::daemon
