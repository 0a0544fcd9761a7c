// The failure of a device REST API call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json_reader.h"
#include "sdk_api/models.h"

namespace corvanta::sdk_api {

struct InvalidBaseUrl {
  std::string reason;  // the URL parser's description
};
struct UrlJoin {
  std::string path;
};
struct RequestFailed {
  std::string reason;  // the HTTP client's description
};
struct InvalidJson {
  std::string reason;
  std::uint16_t http_status = 0;
};
struct InvalidData {
  base::json::Error error;
};
struct MissingMessage {
  ApiResponse response;
  std::uint16_t http_status = 0;
};
struct MissingStatus {
  ApiResponse response;
  std::uint16_t http_status = 0;
};
struct ApiFailure {
  std::string message;
  ApiResponse response;
  std::uint16_t http_status = 0;
};

struct DeviceApiError {
  std::variant<InvalidBaseUrl, UrlJoin, RequestFailed, InvalidJson, InvalidData, MissingMessage,
               MissingStatus, ApiFailure>
      value;

  std::string display() const;
  // The HTTP status of the answer the failure came from, if any.
  std::optional<std::uint16_t> http_status() const;
};
std::string debug(const DeviceApiError& e);

}  // namespace corvanta::sdk_api
