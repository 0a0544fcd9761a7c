/*
 * Turns the failures of a device API call into text and finds their HTTP status. display() builds
 * the message for people, while the debug() overloads print a tag with the fields, nesting the
 * kept response where there is one. http_status() visits the variant and asks the held failure for
 * its status.
 */
#include "sdk_api/error.h"

#include "base/debug.h"

namespace corvanta::sdk_api {
namespace {

using base::debug;
using base::debug_tuple;

constexpr std::string_view kInvalidJson = "Error interpreting the HTTP response body to Json: ";
constexpr std::string_view kFieldMissing = "Field missing in JSON response: ";

}  // namespace

std::string UrlJoin::display() const {
  return "Could not join '" + path + "' to api_base_url";
}
std::string debug(const UrlJoin& e) {
  return debug_tuple("UrlJoin", {debug(e.path)});
}

std::string InvalidJson::display() const {
  return std::string(kInvalidJson) + reason;
}
std::string debug(const InvalidJson& e) {
  return debug_tuple("InvalidJson", {debug(e.reason), debug(e.http_status)});
}

std::string MissingMessage::display() const {
  return std::string(kFieldMissing);
}
std::string debug(const MissingMessage& e) {
  return debug_tuple("MissingMessage", {debug(e.response), debug(e.http_status)});
}

std::string MissingStatus::display() const {
  // A response without a message leaves the bare prefix.
  return std::string(kFieldMissing) + response.message.value_or("");
}
std::string debug(const MissingStatus& e) {
  return debug_tuple("MissingStatus", {debug(e.response), debug(e.http_status)});
}

std::string debug(const ApiFailure& e) {
  // The printed tag is Api, not the type's name.
  return debug_tuple("Api", {debug(e.message), debug(e.response), debug(e.http_status)});
}

std::optional<std::uint16_t> http_status(const DeviceApiError& e) {
  return std::visit(
      [](const auto& c) -> std::optional<std::uint16_t> {
        // Chosen at compile time per alternative: UrlJoin has no http_status member and gives
        // nullopt, while a new failure type with that member needs no change here.
        if constexpr (requires { c.http_status; })
          return c.http_status;
        else
          return std::nullopt;
      },
      e.value());
}

}  // namespace corvanta::sdk_api
