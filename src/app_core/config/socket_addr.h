// An IP socket address (IPv4 or IPv6 address and a port) in numeric form only:
// the listening address of the local API never goes through name resolution.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::daemon {

class SocketAddr {
 public:
  using V4Bytes = std::array<std::uint8_t, 4>;
  using V6Bytes = std::array<std::uint8_t, 16>;

  SocketAddr() = default;  // 0.0.0.0:0
  static SocketAddr v4(V4Bytes addr, std::uint16_t port);
  static SocketAddr v6(V6Bytes addr, std::uint16_t port);

  bool is_v6() const { return v6_; }
  // IPv4: the first four bytes; IPv6: all sixteen, network order.
  const V6Bytes& bytes() const { return bytes_; }
  std::uint16_t port() const { return port_; }

  // The address alone: "127.0.0.1", "::1" (RFC 5952 form).
  std::string ip_string() const;
  // "127.0.0.1:8080", "[::1]:8080".
  std::string to_string() const;
  std::string display() const { return to_string(); }

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  bool v6_ = false;
  V6Bytes bytes_{};
  std::uint16_t port_ = 0;
};

inline std::string debug(const SocketAddr& a) {
  return a.to_string();
}

// Strict parser: "a.b.c.d:port" (dotted decimal, no leading zeros) or
// "[ipv6]:port"; nothing else (no host names, no zone, no white space).
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace corvanta::daemon
