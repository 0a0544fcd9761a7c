// Checked conversions from the raw values that enumeration fields hold.
//
// Enumeration fields of the local messages (`qos`, `code`) keep whatever
// 32-bit value was sent; only these conversions refuse an undeclared value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qos.pb.h"
#include "update.pb.h"

namespace corvanta::proto {

using Qos = com::corvanta::edge::v1::Qos;
using Code = com::corvanta::edge::v1::FirmwareUpdateResponse::ErrorStatus::Code;

// Fails with "unknown enumeration value {raw}".
std::expected<Qos, std::string> qos_from_raw(std::int32_t raw);
std::expected<Code, std::string> code_from_raw(std::int32_t raw);

// Short names of the declared values ("AtMostOnce", "ExpiredResource", ...),
// used by diagnostic text forms; nullopt for an undeclared value.
std::optional<std::string_view> qos_short_name(std::int32_t raw);
std::optional<std::string_view> code_short_name(std::int32_t raw);

}  // namespace corvanta::proto
