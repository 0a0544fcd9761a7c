/*
 * Takes an absolute URL apart and puts it back together as text. parse_absolute_url works on views
 * into the caller's text: it cuts off the scheme, the fragment and the query, then splits the
 * authority and passes its pieces to parse_host and parse_port. The first check that fails ends
 * the parse with a UrlParseError, so no partly filled Url gets out. Url::str joins the parts
 * again, and debug quotes that result.
 */
#include "sdk_mqtt/url.h"

#include <array>
#include <charconv>

#include "base/debug.h"

namespace corvanta::sdk_mqtt {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Schemes whose URLs always name a host.
bool needs_host(std::string_view scheme) {
  static constexpr std::array<std::string_view, 5> kSchemes = {"http", "https", "ws", "wss", "ftp"};
  for (auto s : kSchemes)
    if (s == scheme) return true;
  return false;
}

bool is_reg_name_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':  // sub-delims
      return true;
    default:
      return false;
  }
}

UrlParseError fail(std::string text) {
  return UrlParseError{std::move(text)};
}

// A bracketed host keeps its brackets in the result, so Url::str can append ":" and the port to it
// directly.
std::expected<std::string, UrlParseError> parse_host(std::string_view host) {
  if (host.empty()) return std::unexpected(fail("empty host"));
  if (host.front() == '[') {
    // Three characters are the two brackets and at least one between them, which refuses "[]" and
    // a lone "[".
    if (host.size() < 3 || host.back() != ']') return std::unexpected(fail("invalid IPv6 address"));
    for (char c : host.substr(1, host.size() - 2))
      if (!is_hex(c) && c != ':' && c != '.') return std::unexpected(fail("invalid IPv6 address"));
    return lower(host);
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      // Both hex digits must lie inside the host: "%4" at the end is refused, while "%41" passes
      // and the loop steps over it.
      if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2]))
        return std::unexpected(fail("invalid domain character"));
      i += 2;
      continue;
    }
    if (!is_reg_name_char(c)) return std::unexpected(fail("invalid domain character"));
  }
  // Percent escapes are not decoded, only put in lower case with the rest: "A%2FB" becomes
  // "a%2fb".
  return lower(host);
}

std::expected<std::optional<std::uint16_t>, UrlParseError> parse_port(std::string_view port) {
  // "host:" with nothing after the colon means the scheme's default port.
  if (port.empty()) return std::optional<std::uint16_t>{};
  for (char c : port)
    if (!is_digit(c)) return std::unexpected(fail("invalid port number"));
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The value is read into 32 bits so that 65536 is parsed and then refused by the range test; a
  // number too long for 32 bits is refused through `ec`.
  if (ec != std::errc{} || ptr != port.data() + port.size() || value > 65535)
    return std::unexpected(fail("invalid port number"));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

}  // namespace

std::string debug(const UrlParseError& e) {
  return base::debug_quote(e.text);
}

// Separators depend on whether a part is present, not on whether it holds text: an empty query
// still writes "?", so "a:b?" survives a round trip. "host:" loses its colon, since an empty port
// is stored as none.
std::string Url::str() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (userinfo) out += *userinfo + "@";
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string debug(const Url& url) {
  return base::debug_tuple("Url", {base::debug_quote(url.str())});
}

std::expected<Url, UrlParseError> parse_absolute_url(std::string_view text) {
  for (char c : text) {
    // Where plain char is signed, a byte from 0x80 up would be negative and fall under the 0x20
    // test. Through the cast such bytes pass here; in a host parse_host still refuses them.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::unexpected(fail("invalid character in URL"));
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
  std::size_t colon = 0;
  // The first character must be a letter, so "/path" and "1a:b" both end here as relative URLs.
  while (colon < text.size() && text[colon] != ':') {
    const char c = text[colon];
    const bool ok =
        colon == 0 ? is_alpha(c) : (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) return std::unexpected(fail("relative URL without a base"));
    ++colon;
  }
  if (colon == 0 || colon == text.size())
    return std::unexpected(fail("relative URL without a base"));

  Url url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // Fragment and query split off first: neither may hold the other's delimiter meaningfully.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment goes first, so a "?" behind "#" belongs to it: "a:b#c?d" has the fragment "c?d"
    // and no query.
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    // The last "@" ends the userinfo: "u@v@h" gives the userinfo "u@v" and the host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::unexpected(fail("invalid IPv6 address"));
      // Brackets are handled before the search for a port, because the colons inside them are part
      // of the address.
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::unexpected(fail("invalid IPv6 address"));
        port = after.substr(1);
        has_port = true;
      }
    } else if (const auto pc = authority.find(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      // A second colon ends up in the port and fails its digit check: "h:1:2" gives the port
      // "1:2".
      port = authority.substr(pc + 1);
      has_port = true;
    }
    auto parsed_host = parse_host(host);
    if (!parsed_host) return std::unexpected(parsed_host.error());
    url.host = std::move(*parsed_host);
    if (has_port) {
      auto parsed_port = parse_port(port);
      if (!parsed_port) return std::unexpected(parsed_port.error());
      url.port = *parsed_port;
    }
    url.path = rest.empty() ? "/" : std::string(rest);
    return url;
  }

  // The comparison is with lower-case names, so it relies on the scheme having been lowered above.
  // "https:x" is refused, while "mailto:x" becomes a Url with the path "x" and no host.
  if (needs_host(url.scheme)) return std::unexpected(fail("empty host"));
  url.path = std::string(rest);
  return url;
}

}  // namespace corvanta::sdk_mqtt
