// The device REST API client: one base URL, one optional bearer token, calls
// made over HTTPS only. Each transfer is driven by the caller's event loop
// (sdk_api/curl_multi.h); cancelling the awaiting coroutine drops it where it
// stands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/asio.h"
#include "sdk_api/error.h"
#include "sdk_api/models.h"

namespace corvanta::sdk_api {

struct DeviceApiClient {
  std::string api_base_url;  // used unchanged
  std::optional<std::string> bearer_token;
  std::string api_version = "v3";
};

DeviceApiClient device_api_client_new(std::string api_base_url,
                                      std::optional<std::string> bearer_token);

template <class T>
using ApiResult = std::expected<T, DeviceApiError>;

// The base URL text immediately followed by "/api/v3" and the call path.
ApiResult<std::string> api_url(const DeviceApiClient& client, std::string_view path);

// One path segment with everything but unreserved characters percent-encoded,
// so that a value can never add segments, a query or a fragment.
std::string path_segment(std::string_view value);

enum class Method { Get, Post, Put };

struct ApiAnswer {
  ApiResponse response;
  std::uint16_t http_status = 0;
};

// One request; `body` is compact JSON text. The calls take the client by
// value: a coroutine outlives the caller's temporaries.
asio::awaitable<ApiResult<ApiAnswer>> api_request(DeviceApiClient client, Method method,
                                                  std::string path,
                                                  std::optional<std::string> body);

// The record in "data" of a successful answer, or the answer's failure.
template <class T, class Read>
ApiResult<T> api_response_data(const ApiAnswer& answer, Read read) {
  const auto& r = answer.response;
  if (!r.status) return std::unexpected(DeviceApiError{MissingStatus{r, answer.http_status}});
  if (*r.status == ApiStatus::Success) {
    const base::json::Content null_data;
    auto record = read(r.data ? *r.data : null_data);
    if (!record) return std::unexpected(DeviceApiError{InvalidData{std::move(record.error())}});
    return std::move(*record);
  }
  if (r.message)
    return std::unexpected(DeviceApiError{ApiFailure{*r.message, r, answer.http_status}});
  return std::unexpected(DeviceApiError{MissingMessage{r, answer.http_status}});
}

asio::awaitable<ApiResult<ProvisionRes>> api_provision(DeviceApiClient client, ProvisionBody body,
                                                       bool replace_existing);

asio::awaitable<ApiResult<GetShelfDeviceResponse>> api_register_shelf_device(
    DeviceApiClient client, std::uint32_t project_id, std::uint32_t region_id,
    std::int32_t asset_type_id, ShelfDeviceBody body);

asio::awaitable<ApiResult<GetShelfDeviceResponse>> api_get_shelf_device_registry(
    DeviceApiClient client, std::uint32_t project_id, std::uint32_t region_id,
    std::int32_t asset_type_id, std::string serial_number);

}  // namespace corvanta::sdk_api
