// Absolute URLs as the cloud sends them in file transfers (RFC 3986:
// scheme ":" ["//" authority] path ["?" query] ["#" fragment]). The scheme
// and host come out in lower case; the rest is kept as received.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::sdk_mqtt {

struct UrlParseError {
  std::string text{};
  std::string display() const { return text; }
};
std::string debug(const UrlParseError& e);

struct Url {
  std::string scheme{};                   // lower case
  std::optional<std::string> userinfo{};  // before "@" in the authority
  std::optional<std::string> host{};      // present for URLs with an authority; lower case
  std::optional<std::uint16_t> port{};
  std::string path{};  // "/" at least when there is an authority
  std::optional<std::string> query{};
  std::optional<std::string> fragment{};

  // The normalised text of the whole URL.
  std::string str() const;

  bool operator==(const Url&) const = default;
};

// Url("https://host/path")
std::string debug(const Url& url);

// Refuses relative references, an empty host (also a web scheme without
// "//authority"), a bad port, and characters that have no place in a URL.
std::expected<Url, UrlParseError> parse_absolute_url(std::string_view text);

}  // namespace corvanta::sdk_mqtt
