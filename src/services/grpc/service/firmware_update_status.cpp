/*
 * Passes the update agent's progress on to the cloud, one command status per serial number. The
 * handler first checks the MQTT client, the QoS and that a status is set, then walks the serials:
 * it looks up the pending command's ID, converts the status, publishes it and drops the entry once
 * the status is final. The first failure ends the call, and statuses already published for earlier
 * serials stand.
 */
#include <fmt/format.h>

#include "sdk_mqtt/client.h"
#include "src/services/grpc/request_checks.h"
#include "src/services/grpc/service/local_services.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

namespace {

using sdk_mqtt::CommandStatus;
using Response = edge::FirmwareUpdateResponse;

struct ReportedStatus {
  CommandStatus status;
  std::uint32_t progress;
  // Failure and Retry count as final too: any status but Ongoing ends the command.
  bool final() const { return status != CommandStatus::Ongoing; }
};

// An error code the schema does not name is refused like an unknown QoS.
std::expected<ReportedStatus, UpdateConversionError> reported_status(const Response& r) {
  // Expects a set status, since the default branch goes on to read the error. Progress is 100 on
  // success, the agent's own number while ongoing and 0 on an error.
  switch (r.status_case()) {
    case Response::kSuccess:
      return ReportedStatus{CommandStatus::Success, 100};
    case Response::kOngoing:
      return ReportedStatus{CommandStatus::Ongoing, r.ongoing().progress()};
    default:
      break;
  }
  const int code = r.error().code();
  if (code == Response::ErrorStatus::CODE_UNSPECIFIED)
    return ReportedStatus{CommandStatus::Failure, 0};
  if (code == Response::ErrorStatus::CODE_EXPIRED_RESOURCE)
    return ReportedStatus{CommandStatus::Retry, 0};
  return std::unexpected(UpdateConversionError{
      UpdateConversionError::InvalidQos{UnknownEnumValue{static_cast<std::int32_t>(code)}}});
}

std::string progress_message(std::uint32_t progress, const std::string& message) {
  if (message.empty()) return fmt::format(texts::kFirmwareProgress, progress);
  return fmt::format(texts::kFirmwareProgressMessage, progress, message);
}

grpc::Status invalid_argument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

}  // namespace

asio::awaitable<CallResult<Empty>> firmware_update_status(
    std::shared_ptr<FirmwareUpdateService> service, edge::FirmwareUpdateResponse request) {
  auto client = guard_mqtt_client(service->clients);
  if (!client) co_return std::unexpected(client.error());
  std::optional<std::int32_t> raw_qos;
  // An absent QoS stays empty here, so that resolve_qos can tell it from one sent as 0.
  if (request.has_qos()) raw_qos = static_cast<std::int32_t>(request.qos());
  const auto qos = resolve_qos(raw_qos);
  if (!qos) {
    const UpdateConversionError e{UpdateConversionError::InvalidQos{qos.error()}};
    co_return std::unexpected(invalid_argument(e.display()));
  }
  // Must come before reported_status, which would take an unset status for an error report.
  if (request.status_case() == Response::STATUS_NOT_SET)
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, std::string(texts::kEmptyResponseStatus)));
  PendingFirmwareCommands& pending = *service->pending;
  // With no serials the loop is skipped: nothing is published and the call succeeds.
  for (const std::string& serial : request.serial_numbers()) {
    const std::optional<std::uint64_t> command_id = pending.lookup(request.id(), serial);
    if (!command_id)
      co_return std::unexpected(invalid_argument(fmt::format(texts::kNoCommandId, serial)));
    const auto reported = reported_status(request);
    if (!reported)
      co_return std::unexpected(
          invalid_argument(fmt::format(texts::kParseUpdateStatus, reported.error().display())));
    sdk_mqtt::CommandStatusReport report;
    report.message = progress_message(reported->progress, request.message());
    report.command_id = *command_id;
    report.status = reported->status;
    report.options.qos = *qos;
    auto published = co_await sdk_mqtt::publish_command_status(**client, std::move(report));
    if (!published)
      co_return std::unexpected(
          grpc::Status(grpc::StatusCode::INTERNAL,
                       fmt::format(texts::kSendUpdateFailed, published.error().display())));
    // Reached only after the publish succeeded: a failed send does not remove the entry, so the
    // agent can report again.
    if (reported->final()) pending.remove(request.id(), serial);
  }
  co_return Empty{};
}

}  // namespace corvanta::daemon
