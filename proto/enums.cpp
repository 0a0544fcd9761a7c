/*
 * Turns raw enumeration numbers into checked values or short diagnostic names. The conversions ask
 * the generated IsValid functions before casting, so a number the schema does not declare comes
 * back as an error and not as an out-of-range enumerator.
 */
#include "proto/enums.h"

#include <fmt/format.h>

namespace corvanta::proto {
namespace {

std::string unknown(std::int32_t raw) {
  return fmt::format("unknown enumeration value {}", raw);
}

}  // namespace

std::expected<Qos, std::string> qos_from_raw(std::int32_t raw) {
  if (!com::corvanta::edge::v1::Qos_IsValid(raw)) return std::unexpected(unknown(raw));
  return static_cast<Qos>(raw);
}

std::expected<Code, std::string> code_from_raw(std::int32_t raw) {
  if (!com::corvanta::edge::v1::FirmwareUpdateResponse::ErrorStatus::Code_IsValid(raw)) {
    return std::unexpected(unknown(raw));
  }
  return static_cast<Code>(raw);
}

std::optional<std::string_view> qos_short_name(std::int32_t raw) {
  switch (raw) {
    case com::corvanta::edge::v1::QOS_AT_MOST_ONCE:
      return "AtMostOnce";
    case com::corvanta::edge::v1::QOS_AT_LEAST_ONCE:
      return "AtLeastOnce";
    case com::corvanta::edge::v1::QOS_EXACTLY_ONCE:
      return "ExactlyOnce";
  }
  // The switch runs on a plain integer, so the compiler does not report an enumerator without a
  // case; such a value ends here as nullopt.
  return std::nullopt;
}

std::optional<std::string_view> code_short_name(std::int32_t raw) {
  switch (raw) {
    case com::corvanta::edge::v1::FirmwareUpdateResponse::ErrorStatus::CODE_UNSPECIFIED:
      return "Unspecified";
    case com::corvanta::edge::v1::FirmwareUpdateResponse::ErrorStatus::CODE_EXPIRED_RESOURCE:
      return "ExpiredResource";
  }
  return std::nullopt;
}

}  // namespace corvanta::proto
