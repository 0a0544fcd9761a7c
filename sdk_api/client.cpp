/*
 * Turns device API calls into HTTPS requests through libcurl, and their answers into typed records
 * or a DeviceApiError. The calls at the end build a path and a JSON body, hand them to api_request
 * and read the record out of its answer. api_request forms the URL, refuses a scheme other than
 * https, awaits perform for the exchange and parses the envelope. perform keeps the curl handle
 * and the buffers its callbacks fill in its own coroutine frame, so they last as long as the
 * transfer.
 */
#include "sdk_api/client.h"

#include <cstdlib>
#include <memory>

#include "sdk_api/curl_library.h"
#include "sdk_api/curl_multi.h"

namespace corvanta::sdk_api {
namespace {

constexpr std::string_view kRelativeUrl = "relative URL without a base";
constexpr std::string_view kHttpsOnly = "only https URLs are allowed, got scheme '";
constexpr std::string_view kNoClient = "the HTTPS client could not be set up";
constexpr std::string_view kHeadCut = "transfer closed before the end of the response headers";

// "scheme:" at the start, as the URL standard reads it.
std::optional<std::string_view> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return std::nullopt;
  // A slash before the colon ends up here as a disallowed character, so "host/a:b" has no scheme.
  for (char c : url.substr(0, colon))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  return url.substr(0, colon);
}

// Chooses the text that api_url puts into InvalidBaseUrl; codes without a wording here get
// libcurl's own.
std::string url_parser_reason(const CurlLibrary& curl, CURLUcode code) {
  switch (code) {
    case CURLUE_NO_HOST:
      return "empty host";
    case CURLUE_BAD_PORT_NUMBER:
      return "invalid port number";
    case CURLUE_BAD_HOSTNAME:
      return "invalid domain character";
    default:
      return curl.url_strerror(code);
  }
}

// Must outlive the transfer: perform takes it by reference and curl reads the body straight from
// it.
struct Transfer {
  std::string url;
  Method method;
  std::optional<std::string> bearer;
  std::optional<std::string> body;
};

// What one exchange gave: the status of the answer once its whole head came
// (0: none came), its body, and the client's description of a failure.
struct Exchange {
  long status = 0;
  std::string body;
  std::optional<std::string> failure;
};

// Write callback: curl may deliver a body in several pieces, not null-terminated, so each is
// appended by length. Returning a count other than size * n would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Notes the status of the final answer at the blank line that ends its head
// (informational 1xx heads come before it): a failure after that is one of
// reading the body.
struct Head {
  const CurlLibrary* lib;
  CURL* easy;
  // Stays 0 until a final head is complete, which is how perform and api_request tell a failure
  // before the answer from one inside its body.
  long status = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
  auto* head = static_cast<Head*>(out);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    head->lib->easy_getinfo(head->easy, CURLINFO_RESPONSE_CODE, &code);
    // With a 103 head followed by a 200 head, the first blank line leaves status at 0 and the
    // second sets it to 200.
    if (code >= 200) head->status = code;
  }
  return size * n;
}

// One transfer, driven by the event loop.
asio::awaitable<Exchange> perform(const Transfer& t) {
  Exchange out;
  const CurlLibrary* lib = curl_library();
  if (!lib) {
    out.failure = std::string(kNoClient);
    co_return out;
  }
  // The deleter comes from the loaded library, so the handle is released on every co_return and
  // also when the frame is destroyed while suspended.
  std::unique_ptr<CURL, decltype(lib->easy_cleanup)> curl(lib->easy_init(), lib->easy_cleanup);
  if (!curl) {
    out.failure = std::string(kNoClient);
    co_return out;
  }
  CURL* h = curl.get();
  // Curl keeps a pointer to this buffer, so it has to live through the transfer. It starts zeroed:
  // an empty string after a failure means curl left no detail, and the general text for the code
  // is used.
  char error[CURL_ERROR_SIZE] = {};
  Head head{lib, h};
  curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, decltype(lib->slist_free_all)> header_guard(nullptr,
                                                                          lib->slist_free_all);
  // Without it curl waits for "100 Continue" before larger bodies.
  headers = lib->slist_append(headers, "Expect:");
  std::string auth;
  if (t.bearer) {
    auth = "Authorization: Bearer " + *t.bearer;
    headers = lib->slist_append(headers, auth.c_str());
  }
  if (t.body) headers = lib->slist_append(headers, "Content-Type: application/json");
  header_guard.reset(headers);

  lib->easy_setopt(h, CURLOPT_URL, t.url.c_str());
  lib->easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole
  // multi-threaded process.
  lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Tokens travel only over TLS and only to the configured host.
  lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  lib->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A 3xx answer is therefore handed back like any other, and its body is parsed as an envelope.
  lib->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // No time-out on a call; keep-alive probes still end a half-open connection.
  lib->easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  lib->easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
  lib->easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  // Each call on a connection of its own, closed when it ends: the loop's
  // multi handle would otherwise keep idle ones open between the rare calls.
  lib->easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // A call abandoned during the name lookup leaves the resolver's thread to
  // finish alone instead of waiting for it on the event loop.
  lib->easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  // The same trust settings the MQTT link honours.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    lib->easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    lib->easy_setopt(h, CURLOPT_CAPATH, dir);
  // Null means no Accept-Encoding header and no decompression by curl, so collect receives the
  // body as the server sent it.
  lib->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  lib->easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  lib->easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  lib->easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  lib->easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  lib->easy_setopt(h, CURLOPT_HEADERDATA, &head);
  switch (t.method) {
    case Method::Get:
      lib->easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
    case Method::Put:
      // POSTFIELDS below makes the request a POST with a body; for PUT only the verb in the
      // request line is replaced.
      if (t.method == Method::Put)
        lib->easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      else
        lib->easy_setopt(h, CURLOPT_POST, 1L);
      // Curl stores this pointer without copying the text. A missing body is passed as "" with
      // size 0, since a null pointer would make curl ask its read callback for data.
      lib->easy_setopt(h, CURLOPT_POSTFIELDS, t.body ? t.body->c_str() : "");
      lib->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.body ? t.body->size() : 0));
      break;
  }
  // Suspends until the transfer ends; the handle, header list, error buffer and output all stay in
  // place in this frame meanwhile.
  const CURLcode rc = co_await run_transfer(h);
  if (rc != CURLE_OK) {
    // Takes the status noted by on_header: a refused connection gives 0, a body broken off after a
    // 200 head gives 200.
    out.status = head.status;
    out.failure = std::string(*error ? error : lib->easy_strerror(rc));
    co_return out;
  }
  // libcurl ends a transfer whose peer closed inside the head, after a whole
  // status line, as if the head had ended there.
  if (head.status == 0) {
    out.failure = std::string(kHeadCut);
    co_return out;
  }
  lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  co_return out;
}

}  // namespace

DeviceApiClient device_api_client_new(std::string api_base_url,
                                      std::optional<std::string> bearer_token) {
  // The version is not passed, so it keeps its default from the struct.
  return DeviceApiClient{std::move(api_base_url), std::move(bearer_token)};
}

std::string path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Dots are encoded only when the value has nothing else: ".." becomes "%2E%2E", while "v1.2"
  // stays as it is.
  const bool dots_only = value.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  // Unsigned, so that bytes from 0x80 up give table indexes 8 to 15 after the shift, not negative
  // ones.
  for (unsigned char c : value) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "/" is 0x2F, giving 2 and then F, so "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ApiResult<std::string> api_url(const DeviceApiClient& client, std::string_view path) {
  std::string joined = "/api/" + client.api_version;
  std::string_view rest = path;
  // Version "v3" with "/provision" or "provision" gives "/api/v3/provision" either way; only one
  // leading slash is dropped.
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (!joined.ends_with('/')) joined += '/';
  joined += rest;
  const std::string text = client.api_base_url + joined;
  // Checked ahead of curl's parser so that a base without a scheme gets its own message.
  if (!url_scheme(text))
    return std::unexpected(DeviceApiError{InvalidBaseUrl{std::string(kRelativeUrl)}});
  const CurlLibrary* lib = curl_library();
  if (!lib) return std::unexpected(DeviceApiError{RequestFailed{std::string(kNoClient)}});
  std::unique_ptr<CURLU, decltype(lib->url_cleanup)> url(lib->url(), lib->url_cleanup);
  if (!url) return std::unexpected(DeviceApiError{RequestFailed{std::string(kNoClient)}});
  // Other schemes are let through here so that api_request can refuse them by name; a caller of
  // api_url alone gets no https check. Dot segments in the path are kept, not resolved.
  const CURLUcode rc = lib->url_set(url.get(), CURLUPART_URL, text.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK)
    return std::unexpected(DeviceApiError{InvalidBaseUrl{url_parser_reason(*lib, rc)}});
  char* out = nullptr;
  if (lib->url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out)
    return std::unexpected(DeviceApiError{UrlJoin{joined}});
  std::string result(out);
  // The text was allocated by libcurl and must go back to its own free, after the copy is made.
  lib->free(out);
  return result;
}

asio::awaitable<ApiResult<ApiAnswer>> api_request(DeviceApiClient client, Method method,
                                                  std::string path,
                                                  std::optional<std::string> body) {
  auto url = api_url(client, path);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // A view into *url, so it must not be used once the URL is moved into the transfer below.
  const auto scheme = url_scheme(*url);
  if (!scheme || *scheme != "https")
    co_return std::unexpected(DeviceApiError{
        RequestFailed{std::string(kHttpsOnly) + std::string(scheme.value_or("")) + "'"}});
  const Transfer transfer{std::move(*url), method, client.bearer_token, std::move(body)};
  const Exchange done = co_await perform(transfer);
  const auto status = static_cast<std::uint16_t>(done.status);
  if (done.failure) {
    // The head came and the body broke off: a body that could not be read.
    if (done.status != 0)
      co_return std::unexpected(DeviceApiError{InvalidJson{*done.failure, status}});
    co_return std::unexpected(DeviceApiError{RequestFailed{*done.failure}});
  }
  // The HTTP status is not judged here: a 404 with a readable envelope is still an ApiAnswer, and
  // api_response_data decides by the envelope's own status.
  auto envelope = parse_api_response(done.body);
  if (!envelope)
    co_return std::unexpected(DeviceApiError{InvalidJson{envelope.error().display(), status}});
  co_return ApiAnswer{std::move(*envelope), status};
}

namespace {
// Numbers need no encoding: 7, 2 and 5 give "/projects/7/regions/2/asset-types/5/shelf-devices".
std::string shelf_path(std::uint32_t project_id, std::uint32_t region_id,
                       std::int32_t asset_type_id) {
  return "/projects/" + std::to_string(project_id) + "/regions/" + std::to_string(region_id) +
         "/asset-types/" + std::to_string(asset_type_id) + "/shelf-devices";
}
}  // namespace

asio::awaitable<ApiResult<ProvisionRes>> api_provision(DeviceApiClient client, ProvisionBody body,
                                                       bool replace_existing) {
  // Creating and replacing share one path and body; only the verb differs.
  auto call = api_request(std::move(client), replace_existing ? Method::Put : Method::Post,
                          "/provision", to_json_text(body));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return api_response_data<ProvisionRes>(*answer, read_provision_res);
}

asio::awaitable<ApiResult<GetShelfDeviceResponse>> api_register_shelf_device(
    DeviceApiClient client, std::uint32_t project_id, std::uint32_t region_id,
    std::int32_t asset_type_id, ShelfDeviceBody body) {
  auto call = api_request(std::move(client), Method::Post,
                          shelf_path(project_id, region_id, asset_type_id), to_json_text(body));
  auto answer = co_await std::move(call);
  // Transport, URL and parse errors pass on unchanged; failures reported inside the envelope come
  // from api_response_data below.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return api_response_data<GetShelfDeviceResponse>(*answer, read_shelf_device);
}

asio::awaitable<ApiResult<GetShelfDeviceResponse>> api_get_shelf_device_registry(
    DeviceApiClient client, std::uint32_t project_id, std::uint32_t region_id,
    std::int32_t asset_type_id, std::string serial_number) {
  // The serial number is free text, so it goes through path_segment: "A/1" is sent as "A%2F1" and
  // stays one segment before "/registry-id".
  auto call = api_request(std::move(client), Method::Get,
                          shelf_path(project_id, region_id, asset_type_id) + "/" +
                              path_segment(serial_number) + "/registry-id",
                          std::nullopt);
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return api_response_data<GetShelfDeviceResponse>(*answer, read_shelf_device);
}

}  // namespace corvanta::sdk_api
