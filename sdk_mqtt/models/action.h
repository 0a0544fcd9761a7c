// Cloud actions (package com.corvanta.actions.v1): the decoded and validated
// request carried to the services, and the response body the device sends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk_mqtt/error.h"
#include "sdk_mqtt/url.h"

namespace com::corvanta::actions::v1 {
class ActionRequest;
class FileTransferAction;
}  // namespace com::corvanta::actions::v1

namespace corvanta::sdk_mqtt {

namespace actions_pb = ::com::corvanta::actions::v1;

// Opaque to the daemon: handed to the local applications as received.
struct ClientAction {
  std::uint32_t version = 0;
  std::uint32_t type = 0;
  std::string payload{};  // bytes

  bool operator==(const ClientAction&) const = default;
};

// Download to the device.
struct CloudToDeviceRequest {
  std::filesystem::path file_path{};  // never empty
  Url url{};                          // scheme https
  std::uint64_t size = 0;             // never 0
  std::string hash{};                 // never empty
  bool overwrite = false;
  std::optional<std::string> metadata{};  // absent when the cloud sent an empty text

  bool operator==(const CloudToDeviceRequest&) const = default;
};

// Upload from the device.
struct DeviceToCloudRequest {
  std::filesystem::path file_path{};  // never empty
  Url url{};                          // scheme https

  bool operator==(const DeviceToCloudRequest&) const = default;
};

// Download (CloudToDeviceRequest) or Upload (DeviceToCloudRequest).
using TransferType = std::variant<CloudToDeviceRequest, DeviceToCloudRequest>;

struct FileTransferAction {
  TransferType transfer{};

  bool operator==(const FileTransferAction&) const = default;
};

using Action = std::variant<ClientAction, FileTransferAction>;

struct ActionRequest {
  std::uint64_t id = 0;
  std::vector<std::string> target_devices{};
  Action action{};

  bool operator==(const ActionRequest&) const = default;
};

std::string debug(const ClientAction& a);
std::string debug(const CloudToDeviceRequest& r);
std::string debug(const DeviceToCloudRequest& r);
std::string debug(const TransferType& t);
std::string debug(const Action& a);
std::string debug(const ActionRequest& r);

// Debug form of the wire request as received.
std::string debug_wire(const actions_pb::ActionRequest& r);

// Decodes one actions payload strictly (a known field with a foreign wire type
// is an error) and validates it: ProtoDecode or InvalidRequest.
std::expected<ActionRequest, MqttSdkError> decode_action_request(std::string payload);

// InvalidRequest when the request holds no action or a file transfer fails
// validate_file_transfer.
std::expected<ActionRequest, MqttSdkError> action_from_request(
    const actions_pb::ActionRequest& request);

// Checks, in order: a transfer type, an absolute URL, the https scheme, a
// path, and for downloads a size and a hash.
std::expected<TransferType, MqttSdkError> validate_file_transfer(
    const actions_pb::FileTransferAction& action);

// The response body for one cloud action; `id` only forms the topic.
struct CloudActionResponse {
  struct Success {
    bool operator==(const Success&) const = default;
  };
  struct Failure {
    bool operator==(const Failure&) const = default;
  };
  struct Ongoing {
    std::uint32_t progress = 0;  // percent
    bool operator==(const Ongoing&) const = default;
  };
  struct Deferred {
    bool operator==(const Deferred&) const = default;
  };
  using Status = std::variant<Success, Failure, Ongoing, Deferred>;

  std::uint64_t id = 0;
  Status status{};
  std::vector<std::string> serial_numbers{};
  std::string message{};
  std::string payload{};  // bytes

  bool operator==(const CloudActionResponse&) const = default;
};

std::string debug(const CloudActionResponse& r);

// Protobuf bytes: the status first (always), then serial numbers (13, empty
// ones included), message (14) and payload (15) when not empty.
std::string encode_action_response(const CloudActionResponse& response);

}  // namespace corvanta::sdk_mqtt
