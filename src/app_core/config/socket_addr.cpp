#include "src/app_core/config/socket_addr.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

namespace corvanta::daemon {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<SocketAddr::V4Bytes> parse_v4(std::string_view s) {
  SocketAddr::V4Bytes out{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    // The scan takes up to four digits, one more than allowed, so "1921" is seen as too long and
    // value cannot exceed 9999.
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && is_digit(s[n]) && n < 4) value = value * 10 + unsigned(s[n++] - '0');
    // One to three digits, no leading zero (it would read as octal elsewhere).
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  // Leftover text, as in "1.2.3.4.5", rejects the address.
  if (!s.empty()) return std::nullopt;
  return out;
}

std::optional<SocketAddr::V6Bytes> parse_v6(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  // Filtering first also rejects an embedded NUL, at which inet_pton would stop and ignore the
  // rest.
  if (!std::all_of(s.begin(), s.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; }))
    return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  const std::string z(s);
  SocketAddr::V6Bytes out{};
  if (::inet_pton(AF_INET6, z.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Checking after each digit keeps value small however long the input is. Leading zeros pass,
    // so "0080" is 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddr SocketAddr::v4(V4Bytes addr, std::uint16_t port) {
  SocketAddr a;
  std::copy(addr.begin(), addr.end(), a.bytes_.begin());
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(V6Bytes addr, std::uint16_t port) {
  SocketAddr a;
  a.v6_ = true;
  a.bytes_ = addr;
  a.port_ = port;
  return a;
}

std::string SocketAddr::ip_string() const {
  const auto& b = bytes_;
  if (!v6_) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);

  std::array<unsigned, 8> seg{};
  // Bytes are in network order: 0x20, 0x01 gives group 0x2001.
  for (std::size_t i = 0; i < 8; ++i) seg[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
  const bool mapped =
      std::all_of(seg.begin(), seg.begin() + 5, [](unsigned x) { return x == 0; }) &&
      seg[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

  // The first longest run of two or more zero groups becomes "::".
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (seg[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && seg[j] == 0) ++j;
    // For 2001:db8:0:0:1:0:0:1 the strict comparison keeps the run at index 2, giving
    // "2001:db8::1:0:0:1".
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A lone zero group stays "0"; index 8 is never reached by the loop below.
  if (best_len < 2) best = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment skips the last group of the run, hence the minus one.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", seg[i]);
  }
  return out;
}

std::string SocketAddr::to_string() const {
  // Brackets keep the address's colons apart from the one before the port.
  if (v6_) return fmt::format("[{}]:{}", ip_string(), port_);
  return fmt::format("{}:{}", ip_string(), port_);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    auto addr = parse_v6(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!addr || !port) return std::nullopt;
    return SocketAddr::v6(*addr, *port);
  }
  // An unbracketed IPv6 address fails here: "::1:80" hands "::1" to parse_v4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto addr = parse_v4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!addr || !port) return std::nullopt;
  return SocketAddr::v4(*addr, *port);
}

}  // namespace corvanta::daemon
