#include "sdk_api/error.h"

#include "base/debug.h"
#include "base/overload.h"

namespace corvanta::sdk_api {
namespace {

constexpr std::string_view kInvalidBaseUrl = "Provided 'api_base_url' is invalid: ";
constexpr std::string_view kRequest = "Error while provisioning device: ";
constexpr std::string_view kInvalidJson = "Error interpreting the HTTP response body to Json: ";
constexpr std::string_view kInvalidData = "Error interpreting the `data` field in response: ";
constexpr std::string_view kFieldMissing = "Field missing in JSON response: ";

}  // namespace

std::string DeviceApiError::display() const {
  return std::visit(
      base::Overload{
          [](const InvalidBaseUrl& e) { return std::string(kInvalidBaseUrl) + e.reason; },
          [](const UrlJoin& e) { return "Could not join '" + e.path + "' to api_base_url"; },
          [](const RequestFailed& e) { return std::string(kRequest) + e.reason; },
          [](const InvalidJson& e) { return std::string(kInvalidJson) + e.reason; },
          [](const InvalidData& e) { return std::string(kInvalidData) + e.error.display(); },
          [](const MissingMessage&) { return std::string(kFieldMissing); },
          [](const MissingStatus& e) {
            return std::string(kFieldMissing) + e.response.message.value_or("");
          },
          [](const ApiFailure& e) { return e.message; },
      },
      value);
}

std::optional<std::uint16_t> DeviceApiError::http_status() const {
  return std::visit(
      base::Overload{
          [](const InvalidJson& e) -> std::optional<std::uint16_t> { return e.http_status; },
          [](const MissingMessage& e) -> std::optional<std::uint16_t> { return e.http_status; },
          [](const MissingStatus& e) -> std::optional<std::uint16_t> { return e.http_status; },
          [](const ApiFailure& e) -> std::optional<std::uint16_t> { return e.http_status; },
          [](const auto&) -> std::optional<std::uint16_t> { return std::nullopt; },
      },
      value);
}

std::string debug(const DeviceApiError& e) {
  using base::debug;
  return std::visit(
      base::Overload{
          [](const InvalidBaseUrl& v) {
            return base::debug_tuple("InvalidBaseUrl", {debug(v.reason)});
          },
          [](const UrlJoin& v) { return base::debug_tuple("UrlJoin", {debug(v.path)}); },
          [](const RequestFailed& v) { return base::debug_tuple("Request", {debug(v.reason)}); },
          [](const InvalidJson& v) {
            return base::debug_tuple("InvalidJson", {debug(v.reason), debug(v.http_status)});
          },
          [](const InvalidData& v) {
            return base::debug_tuple("InvalidData", {base::json::debug(v.error)});
          },
          [](const MissingMessage& v) {
            return base::debug_tuple("MissingMessage",
                                     {sdk_api::debug(v.response), debug(v.http_status)});
          },
          [](const MissingStatus& v) {
            return base::debug_tuple("MissingStatus",
                                     {sdk_api::debug(v.response), debug(v.http_status)});
          },
          [](const ApiFailure& v) {
            return base::debug_tuple(
                "Api", {debug(v.message), sdk_api::debug(v.response), debug(v.http_status)});
          },
      },
      e.value);
}

}  // namespace corvanta::sdk_api
