/*
 * Serves both directions of a local firmware update: a subscriber receives batched requests, and
 * status calls report how the devices fared. The two meet in the pending table created with the
 * service. The subscription records there which command each serial number came from; a status
 * call looks the command up by request id and serial number, publishes its status over MQTT and
 * forgets the entry once the status is final. A report therefore finds its command only after the
 * request was recorded.
 */
#include "src/services/grpc/service/firmware_update.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "sdk_mqtt/client.h"
#include "src/services/grpc/service/firmware/subscription.h"
#include "src/services/grpc/stream_log.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

namespace {

constexpr std::string_view kInvalidMetadata = "Could not decode metadata: {}.";
constexpr std::string_view kNoCommandId = "No command ID matching serial number '{}' found.";
constexpr std::string_view kEmptyResponseStatus = "The response status can't be empty";
constexpr std::string_view kParseUpdateStatus = "Failed to parse update status: {}";
constexpr std::string_view kSendUpdateFailed = "Failed to send update to MQTT broker: {}";
constexpr std::string_view kFirmwareProgress = "{}%";
constexpr std::string_view kFirmwareProgressMessage = "{}% - {}";

using sdk_mqtt::CommandStatus;
using Response = edge::FirmwareUpdateResponse;

// The progress serves the message text alone. Ongoing takes it from the agent's report, while
// success is fixed at 100 and both error outcomes at 0.
struct ReportedStatus {
  CommandStatus status;
  std::uint32_t progress;
  // Retry is final as well: its entry is forgotten just as for Success and Failure.
  bool final() const { return status != CommandStatus::Ongoing; }
};

// An error code the schema does not name is refused like an unknown QoS.
std::expected<ReportedStatus, UpdateConversionError> reported_status(const Response& r) {
  switch (r.status_case()) {
    case Response::kSuccess:
      return ReportedStatus{CommandStatus::Success, 100};
    case Response::kOngoing:
      return ReportedStatus{CommandStatus::Ongoing, r.ongoing().progress()};
    default:
      break;
  }
  // Meant for an error status. An unset status would also get here and read a default error
  // message, which is why firmware_update_status turns it away before calling.
  const int code = r.error().code();
  if (code == Response::ErrorStatus::CODE_UNSPECIFIED)
    return ReportedStatus{CommandStatus::Failure, 0};
  if (code == Response::ErrorStatus::CODE_EXPIRED_RESOURCE)
    return ReportedStatus{CommandStatus::Retry, 0};
  return std::unexpected(
      update_conversion_error::InvalidQos{UnknownEnumValue{static_cast<std::int32_t>(code)}});
}

// Progress 40 gives "40%" when the message is empty, and "40% - flashing" when it is "flashing".
std::string progress_message(std::uint32_t progress, const std::string& message) {
  if (message.empty()) return fmt::format(kFirmwareProgress, progress);
  return fmt::format(kFirmwareProgressMessage, progress, message);
}

grpc::Status invalid_argument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

}  // namespace

std::string update_conversion_error::InvalidMetadata::display() const {
  return fmt::format(kInvalidMetadata, error);
}
std::string update_conversion_error::debug(const InvalidMetadata& e) {
  return base::debug_tuple("InvalidMetadata", {base::debug_quote(e.error)});
}

std::shared_ptr<FirmwareUpdateService> new_firmware_update_service(
    FirmwareUpdateConfig config, sdk_mqtt::ClientWatch clients, DispatcherHandle dispatcher,
    StreamShutdownListener stream_shutdown) {
  // One pending table for the whole service: streams write to it and status calls read it, so a
  // table for each stream would leave the status calls without their commands.
  return std::make_shared<FirmwareUpdateService>(FirmwareUpdateService{
      std::move(config), std::move(clients), std::move(dispatcher), std::move(stream_shutdown),
      std::make_shared<PendingFirmwareCommands>()});
}

asio::awaitable<grpc::Status> firmware_update_subscribe(
    std::shared_ptr<FirmwareUpdateService> service, Empty,
    ResponseWriter<edge::FirmwareUpdateRequest>& responses) {
  const StreamConnectionLog connection(texts::kFirmwareUpdateTarget,
                                       "com.corvanta.edge.v1.FirmwareUpdate.Subscribe");
  const FirmwareBatchSettings settings{service->config.max_batch_size,
                                       service->config.batch_timeout_ms.to_chrono()};
  // Subscribed before the headers go out, so a client that has received them is already
  // subscribed.
  FirmwareSubscription subscription(subscribe_firmware_updates(*service->dispatcher),
                                    service->stream_shutdown, settings, service->pending,
                                    service->clients);
  responses.send_headers();
  for (;;) {
    auto request = co_await subscription.firmware_batch_next();
    // The source has ended. This closes the stream with OK, just as a failed write does below.
    if (!request) co_return grpc::Status::OK;
    const bool sent = co_await responses.write(*request);
    if (!sent) co_return grpc::Status::OK;
  }
}

asio::awaitable<CallResult<Empty>> firmware_update_status(
    std::shared_ptr<FirmwareUpdateService> service, edge::FirmwareUpdateResponse request) {
  auto client = guard_mqtt_client(service->clients);
  if (!client) co_return std::unexpected(client.error());
  // A QoS that was not sent stays nullopt, which keeps it apart from an explicit zero. One that
  // was sent is handed on as a plain number for resolve_qos to judge.
  std::optional<std::int32_t> raw_qos;
  if (request.has_qos()) raw_qos = static_cast<std::int32_t>(request.qos());
  const auto qos = resolve_qos(raw_qos);
  if (!qos) {
    const UpdateConversionError e = update_conversion_error::InvalidQos{qos.error()};
    co_return std::unexpected(invalid_argument(e.display()));
  }
  if (request.status_case() == Response::STATUS_NOT_SET)
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, std::string(kEmptyResponseStatus)));
  PendingFirmwareCommands& pending = *service->pending;
  // Serial numbers are handled one after another and the first error ends the call. With A, B, C
  // and B unknown, the report for A is already published and C is not tried. An empty list
  // publishes nothing and succeeds.
  for (const std::string& serial : request.serial_numbers()) {
    const std::optional<std::uint64_t> command_id = pending.lookup(request.id(), serial);
    if (!command_id) co_return std::unexpected(invalid_argument(fmt::format(kNoCommandId, serial)));
    const auto reported = reported_status(request);
    if (!reported)
      co_return std::unexpected(
          invalid_argument(fmt::format(kParseUpdateStatus, reported.error().display())));
    sdk_mqtt::CommandStatusReport report;
    report.message = progress_message(reported->progress, request.message());
    report.command_id = *command_id;
    report.status = reported->status;
    report.options.qos = *qos;
    auto published = co_await sdk_mqtt::publish_command_status(**client, std::move(report));
    if (!published)
      co_return std::unexpected(grpc::Status(
          grpc::StatusCode::INTERNAL, fmt::format(kSendUpdateFailed, published.error().display())));
    // Forgotten only after the publish succeeded, so a report that failed to go out can be sent
    // again. After Ongoing the entry stays for the reports that follow.
    if (reported->final()) pending.remove(request.id(), serial);
  }
  co_return Empty{};
}

}  // namespace corvanta::daemon
