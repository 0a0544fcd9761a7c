// Writing the configuration file in its fixed layout: every key in schema
// order, one header per table that holds keys, nothing kept of an old file.
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"
#include "src/app_core/config/app_config.h"
#include "src/app_core/config/toml_error.h"

namespace corvanta::daemon {
namespace {

using config_detail::plain_toml_error;

// TOML basic string: quotation mark, backslash and control characters escaped.
std::string basic_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

// A path can hold arbitrary bytes, but a TOML document must be UTF-8, so the check comes before
// quoting and a bad path is an error instead of being altered.
std::expected<std::string, FormatError> path_string(const std::filesystem::path& p) {
  const std::string& bytes = p.native();
  if (!base::is_valid_utf8(bytes))
    return std::unexpected(plain_toml_error("path contains invalid UTF-8 characters"));
  return basic_string(bytes);
}

// TOML integers are signed 64-bit.
std::expected<std::string, FormatError> integer(unsigned __int128 v) {
  // Compared at full width before the narrowing cast: 9223372036854775807 passes, one more is
  // refused, and nothing wraps.
  if (v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(plain_toml_error("out-of-range value for u64 type"));
  return std::to_string(static_cast<std::uint64_t>(v));
}

std::string boolean(bool b) {
  return b ? "true" : "false";
}

// Appends text in call order. Names and values go in verbatim, so callers pass values already in
// TOML form, and a key belongs to whichever header was written last.
class Writer {
 public:
  void header(std::string_view path) {
    // The blank line separates tables; an empty buffer skips it so the output never starts with
    // one.
    if (!out_.empty()) out_ += '\n';
    out_ += fmt::format("[{}]\n", path);
  }
  void key(std::string_view name, std::string_view value) {
    out_ += fmt::format("{} = {}\n", name, value);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

// Builds the whole text in memory. The first value that fails to convert returns its error and
// drops the partial text, so the caller gets a full document or none.
std::expected<std::string, FormatError> serialize_app_config(const AppConfig& c) {
  Writer w;
// Declares var in the current scope and returns from the function on error. It expands to two
// statements, so it needs a braced block, and each var name must be unique in its scope.
#define TRY_VALUE(var, expr) \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::move(var.error()))

  // This key belongs to the root table, so it must precede the first header; after one it would be
  // read as part of that table. An unset value leaves no line.
  if (c.state_dir) {
    TRY_VALUE(dir, path_string(*c.state_dir));
    w.key("state_dir", *dir);
  }

  const ServerConfig& server = c.grpc.server;
  TRY_VALUE(shutdown, integer(server.force_shutdown_timeout_sec.as_secs()));
  w.header("grpc.server");
  w.key("force_shutdown_timeout_sec", *shutdown);

  w.header("grpc.server.socket");
  // One of tcp or uds is written, not both. The else branch relies on as_uds() being non-null
  // whenever as_tcp() is null.
  if (const SocketAddr* tcp = server.socket.as_tcp()) {
    w.key("tcp", basic_string(tcp->to_string()));
  } else {
    TRY_VALUE(uds, path_string(*server.socket.as_uds()));
    w.key("uds", *uds);
  }

  w.header("grpc.services.provisioning");
  w.key("default_api_base_url", basic_string(c.grpc.services.provisioning.default_api_base_url));

  const FirmwareUpdateConfig& fw = c.grpc.services.firmware_update;
  TRY_VALUE(batch_timeout, integer(fw.batch_timeout_ms.as_millis()));
  TRY_VALUE(batch_size, integer(fw.max_batch_size));
  w.header("grpc.services.firmware_update");
  w.key("batch_timeout_ms", *batch_timeout);
  w.key("max_batch_size", *batch_size);

  TRY_VALUE(interval, integer(c.heartbeat.interval_min.as_mins()));
  w.header("heartbeat");
  w.key("enabled", boolean(c.heartbeat.enabled));
  w.key("interval_min", *interval);

  TRY_VALUE(grace, integer(c.reboot.boot_grace_period_sec.as_secs()));
  w.header("reboot");
  w.key("enabled", boolean(c.reboot.enabled));
  w.key("boot_grace_period_sec", *grace);

  w.header("pfwd");
  w.key("enabled", boolean(c.pfwd.enabled));

  TRY_VALUE(expiry, integer(c.mqtt.session_expiry_interval_sec.as_secs()));
  TRY_VALUE(keep_alive, integer(c.mqtt.keep_alive_sec.as_secs()));
  w.header("mqtt");
  w.key("clean_start", boolean(c.mqtt.clean_start));
  w.key("session_expiry_interval_sec", *expiry);
  w.key("keep_alive_sec", *keep_alive);
#undef TRY_VALUE
  return w.take();
}

}  // namespace corvanta::daemon
