// Texts of the local gRPC server that clients and the log see.
#pragma once

#include <string_view>

namespace corvanta::daemon::texts {

inline constexpr const char* kServerTarget = "corvanta_edge_daemon::services::grpc::server";
inline constexpr const char* kTelemetryTarget =
    "corvanta_edge_daemon::services::grpc::service::telemetry";
inline constexpr const char* kFirmwareUpdateTarget =
    "corvanta_edge_daemon::services::grpc::service::firmware_update";
inline constexpr const char* kActionsTarget =
    "corvanta_edge_daemon::services::grpc::service::actions::client_action";
inline constexpr const char* kConfigurationTarget =
    "corvanta_edge_daemon::services::grpc::service::configuration";

// Answers of the routing layer.
inline constexpr std::string_view kMissingRequestMessage = "Missing request message.";
inline constexpr std::string_view kMessageTooLarge =
    "Error, decoded message length too large: found {} bytes, the limit is: {} bytes";

// Provisioning.
inline constexpr std::string_view kKeypairFailed = "Error while generating RSA keypair: {}";
inline constexpr std::string_view kUnknownHttpStatus = "Unknown error: {} {} - {}";
inline constexpr std::string_view kNoReasonPhrase = "<unknown status code>";
inline constexpr std::string_view kAnsweredSerialInvalid =
    "The registration answer holds an invalid serial number: {}";

// Server streams, with the method's full name.
inline constexpr std::string_view kClientConnected = "New client connected to `{}`";
inline constexpr std::string_view kClientDisconnected = "Client disconnected from `{}`";

// FirmwareUpdate.
inline constexpr std::string_view kFirmwareConversionFailed =
    "Failed to convert update command to proto message: {}";
inline constexpr std::string_view kNoCommandId = "No command ID matching serial number '{}' found.";
inline constexpr std::string_view kEmptyResponseStatus = "The response status can't be empty";
inline constexpr std::string_view kParseUpdateStatus = "Failed to parse update status: {}";
inline constexpr std::string_view kSendUpdateFailed = "Failed to send update to MQTT broker: {}";
inline constexpr std::string_view kFirmwareProgress = "{}%";
inline constexpr std::string_view kFirmwareProgressMessage = "{}% - {}";

// Actions.
inline constexpr std::string_view kActionsSubscribeMethod =
    "com.corvanta.edge.v1.Actions.Subscribe";
inline constexpr std::string_view kActionRequestsLagged =
    "Error while processing action requests: {}";
inline constexpr std::string_view kActionResponseInvalid = "Failed to parse action response: {}";
inline constexpr std::string_view kActionStatusMissing = "The response status can't be empty.";

// Configuration.
inline constexpr std::string_view kNoConfiguration = "No configuration available";
inline constexpr const char* kConfigurationUpdateStream =
    "com.corvanta.edge.v1.Configuration.UpdateStream";

// Request checks.
inline constexpr std::string_view kQosInvalid = "QoS is invalid: {}";
inline constexpr std::string_view kStatesQosInvalid = "`qos` is invalid: {}";
inline constexpr std::string_view kStatesInvalid = "'states' is invalid: {}";
inline constexpr std::string_view kTimestampInvalid = "'timestamp' is invalid: {}";
inline constexpr std::string_view kOutOfRangeConversion =
    "out of range integral type conversion attempted";
inline constexpr std::string_view kSubDevicesInvalid = "`sub_devices` is invalid: {}";
inline constexpr std::string_view kUnknownEnumValue = "unknown enumeration value {}";
inline constexpr std::string_view kInvalidMetadata = "Could not decode metadata: {}.";
inline constexpr std::string_view kInvalidQosConversion = "Could not decode QoS: {}";

}  // namespace corvanta::daemon::texts
