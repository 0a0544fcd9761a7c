// Texts of the local gRPC server written from more than one file (a test
// counts); every other text is at the place that writes it.
#pragma once

#include <string_view>

namespace corvanta::daemon::texts {

inline constexpr const char* kServerTarget = "corvanta_edge_daemon::services::grpc::server";
inline constexpr const char* kFirmwareUpdateTarget =
    "corvanta_edge_daemon::services::grpc::service::firmware_update";
inline constexpr const char* kActionsTarget =
    "corvanta_edge_daemon::services::grpc::service::actions::client_action";
inline constexpr const char* kConfigurationTarget =
    "corvanta_edge_daemon::services::grpc::service::configuration";

// Answers of the call bridge.
inline constexpr std::string_view kMissingRequestMessage = "Missing request message.";
inline constexpr std::string_view kMessageTooLarge =
    "Error, decoded message length too large: found {} bytes, the limit is: {} bytes";

// The QoS check of the publishing methods.
inline constexpr std::string_view kQosInvalid = "QoS is invalid: {}";

}  // namespace corvanta::daemon::texts
