// The failure of a device REST API call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "base/one_of.h"
#include "sdk_api/models.h"

namespace corvanta::sdk_api {

// The URL parser's description.
using InvalidBaseUrl =
    base::Wraps<std::string, "InvalidBaseUrl", "Provided 'api_base_url' is invalid: ">;

// `path` is quoted in the message; the base URL itself is not kept.
struct UrlJoin {
  std::string path;
  std::string display() const;
};
std::string debug(const UrlJoin& e);

// The HTTP client's description.
using RequestFailed = base::Wraps<std::string, "Request", "Error while provisioning device: ">;

// The status is kept beside the parse reason, so http_status() can still report it. Left at 0, it
// comes back as 0, not as nullopt.
struct InvalidJson {
  std::string reason;
  std::uint16_t http_status = 0;
  std::string display() const;
};
std::string debug(const InvalidJson& e);

using InvalidData = base::Wraps<base::json::Error, "InvalidData",
                                "Error interpreting the `data` field in response: ">;

// Keeps the whole parsed envelope for debug(); display() shows none of it.
struct MissingMessage {
  ApiResponse response;
  std::uint16_t http_status = 0;
  std::string display() const;
};
std::string debug(const MissingMessage& e);

// Unlike MissingMessage, display() appends the envelope's message when it has one.
struct MissingStatus {
  ApiResponse response;
  std::uint16_t http_status = 0;
  std::string display() const;
};
std::string debug(const MissingStatus& e);

// Shows `message` alone, without a prefix. It is held apart from `response.message`, which is
// optional, so display() has no empty case to handle.
struct ApiFailure {
  std::string message;
  ApiResponse response;
  std::uint16_t http_status = 0;
  std::string display() const { return message; }
};
std::string debug(const ApiFailure& e);

using DeviceApiError = base::OneOf<InvalidBaseUrl, UrlJoin, RequestFailed, InvalidJson, InvalidData,
                                   MissingMessage, MissingStatus, ApiFailure>;

// The HTTP status of the answer the failure came from, if any.
std::optional<std::uint16_t> http_status(const DeviceApiError& e);

}  // namespace corvanta::sdk_api
