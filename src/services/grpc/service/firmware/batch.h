// One batch of firmware-update commands: its request id, and its conversion
// into the request a local update agent receives, one `Update` per version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

#include "src/services/commands_dispatcher.h"
#include "src/services/grpc/service/firmware_update.h"
#include "update.pb.h"

namespace corvanta::daemon {

// SipHash-1-3 with zero keys over the batch's bytes: equal batches get equal
// ids, also across restarts, so an agent's reports survive a re-delivery.
std::uint64_t firmware_request_id(std::span<const FirmwareUpdateCommand> batch);

// Null or [] is an empty struct, an object its members; anything else fails.
std::expected<google::protobuf::Struct, UpdateConversionError> metadata_to_struct(
    const nlohmann::json& metadata);

// The commands of one version id, in batch order.
using FirmwareGroup = std::vector<const FirmwareUpdateCommand*>;

// Name, identifier, URLs and metadata from the first member; every distinct
// target device once, in first-seen order.
std::expected<com::corvanta::edge::v1::FirmwareUpdateRequest::Update, UpdateConversionError>
firmware_group_to_update(const FirmwareGroup& group);

struct FailedFirmwareGroup {
  FirmwareGroup commands;
  UpdateConversionError error;
};

struct GroupedFirmwareUpdates {
  com::corvanta::edge::v1::FirmwareUpdateRequest request;  // updates by ascending version id
  std::vector<FailedFirmwareGroup> failed;                 // left out of the request
};

// Groups by version id (unsigned, ascending; equal ids in arrival order) and
// converts group by group: a group that fails is set aside with its error and
// the others still make the request. The pointers refer into `batch`.
GroupedFirmwareUpdates group_firmware_updates(std::uint64_t request_id,
                                              std::span<const FirmwareUpdateCommand> batch);

}  // namespace corvanta::daemon
