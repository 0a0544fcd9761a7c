// Reading the configuration file: toml++ parses the document, then every
// table is mapped onto its record with the file's own rules and messages.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <span>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/debug.h"
#include "src/app_core/config/app_config.h"
#include "src/app_core/config/toml_error.h"

namespace corvanta::daemon {
namespace {

using config_detail::Document;
using config_detail::TextPos;
using config_detail::TomlError;
using Names = std::span<const std::string_view>;

// toml++ counts lines and columns from 1; a line of 0 means that the node has no position in the
// text.
TextPos pos_of(const toml::source_position& p) {
  return TextPos{p.line, p.column};
}

// ---------------------------------------------------------------------------
// What the file holds, as the type errors name it.

std::string float_text(double v) {
  // Handled before std::to_chars, which would write "nan" where the messages say "NaN".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Large enough for every finite double in fixed notation: the longest need a little over 300
  // characters, so the error code of std::to_chars is not looked at.
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // A whole number comes out without a point; 3.0 gives "3", and ".0" is added so that it still
  // reads as a float.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Only wording: the result follows "invalid type: " in invalid_type. A date-time would be called a
// map here, but record catches it first with a message of its own.
std::string unexpected_text(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get() ? "true" : "false");
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(n.as_floating_point()->get()));
    case toml::node_type::string:
      return "string " + base::debug_quote(n.as_string()->get());
    case toml::node_type::array:
      return "sequence";
    default:  // tables and date-times
      return "map";
  }
}

bool is_date_time(const toml::node& n) {
  return n.is_date() || n.is_time() || n.is_date_time();
}

// One name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`".
std::string expected_names(Names names) {
  std::string out;
  if (names.size() >= 3) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Entries of a table in the order in which they stand in the document (the
// table itself keeps them sorted by name).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& t) {
  // The pairs point into `t`, which must outlive the result.
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (auto&& [k, v] : t) out.emplace_back(&k, &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return pos_of(a.first->source().begin) < pos_of(b.first->source().begin);
  });
  return out;
}

// ---------------------------------------------------------------------------
// The schema.

constexpr std::string_view kAppKeys[] = {"state_dir", "grpc", "heartbeat",
                                         "reboot",    "pfwd", "mqtt"};
// A name's place in its list is the index that record hands to the callback. Reordering a list, or
// inserting into it, means changing the branches that test the index as well.
constexpr std::string_view kGrpcKeys[] = {"server", "services"};
constexpr std::string_view kServerKeys[] = {"socket", "force_shutdown_timeout_sec"};
constexpr std::string_view kServicesKeys[] = {"provisioning", "firmware_update"};
constexpr std::string_view kProvisioningKeys[] = {"default_api_base_url"};
constexpr std::string_view kFirmwareKeys[] = {"batch_timeout_ms", "max_batch_size"};
constexpr std::string_view kHeartbeatKeys[] = {"enabled", "interval_min"};
constexpr std::string_view kRebootKeys[] = {"enabled", "boot_grace_period_sec"};
constexpr std::string_view kPfwdKeys[] = {"enabled"};
constexpr std::string_view kMqttKeys[] = {"clean_start", "session_expiry_interval_sec",
                                          "keep_alive_sec"};
constexpr std::string_view kSocketVariants[] = {"tcp", "uds"};

// The unsigned machine word, as type errors name it.
constexpr std::string_view kUsize = "usize";

// Maps the parsed document onto AppConfig from the top down. Each table has a method that calls
// record, which finds the keys and calls back with their index; the leaf methods check type and
// range and write the value. Each step returns false once `error` is set, and callers pass that up
// at once, so the first failure stands. A key that is absent leaves the default in the output
// record.
class ConfigReader {
 public:
  // Set whenever app returns false; load_app_config dereferences it on that condition alone.
  std::optional<TomlError> error;

  bool app(const toml::table& root, AppConfig& out) {
    return record(root, "struct AppConfig", kAppKeys, false,
                  [&](std::size_t i, const toml::node& v) {
                    switch (i) {
                      case 0:
                        return state_dir(v, out.state_dir);
                      case 1:
                        return grpc(v, out.grpc);
                      case 2:
                        return heartbeat(v, out.heartbeat);
                      case 3:
                        return reboot(v, out.reboot);
                      case 4:
                        return pfwd(v, out.pfwd);
                      // Index 5, `mqtt`: record passes only indices into `names`, so nothing else
                      // arrives here.
                      default:
                        return mqtt(v, out.mqtt);
                    }
                  });
  }

 private:
  // The keys leading from the root to the value being read. Each step pushes its key and pops it
  // on success only, so a reader that has failed cannot be used again.
  std::vector<std::string> path_;

  // Copies the path as it stands, so it has to be called before the key is popped. The constant
  // false lets a caller report and leave in one statement.
  bool fail(TextPos begin, TextPos end, std::string message) {
    error = TomlError{std::move(message), begin, end, path_};
    return false;
  }
  bool fail_at(const toml::node& n, std::string message) {
    return fail(pos_of(n.source().begin), pos_of(n.source().end), std::move(message));
  }
  bool fail_at(const toml::key& k, std::string message) {
    return fail(pos_of(k.source().begin), pos_of(k.source().end), std::move(message));
  }
  bool invalid_type(const toml::node& n, std::string_view expected) {
    return fail_at(n, fmt::format("invalid type: {}, expected {}", unexpected_text(n), expected));
  }

  // Maps one table onto a record: keys in document order, the first failure
  // wins, required keys checked once the whole table has been read.
  template <class OnKey>
  bool record(const toml::node& node, std::string_view name, Names names, bool all_required,
              OnKey&& on_key) {
    const toml::table* table = node.as_table();
    if (!table) {
      // A date-time is reported as an unknown field named `datetime` instead of as a wrong type,
      // unlike the other values that are not tables.
      if (is_date_time(node))
        return fail_at(node,
                       fmt::format("unknown field `datetime`, expected {}", expected_names(names)));
      return invalid_type(node, name);
    }
    std::vector<bool> seen(names.size(), false);
    for (const auto& [key, value] : in_document_order(*table)) {
      const auto it = std::find(names.begin(), names.end(), key->str());
      if (it == names.end())
        return fail_at(*key, fmt::format("unknown field `{}`, expected {}", key->str(),
                                         expected_names(names)));
      const auto index = static_cast<std::size_t>(it - names.begin());
      if (seen[index]) return fail_at(*key, fmt::format("duplicate field `{}`", key->str()));
      seen[index] = true;
      // Pushed after the checks on the key itself. An unknown field therefore carries the path of
      // its table, while a bad value carries its own key too.
      path_.emplace_back(key->str());
      if (!on_key(index, *value)) return false;
      path_.pop_back();
    }
    // Checked last, so a wrong key or value is reported before a missing one. Missing keys are
    // looked for in schema order, and a table that is absent altogether never gets here and keeps
    // its defaults.
    if (all_required) {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (!seen[i]) return fail_at(node, fmt::format("missing field `{}`", names[i]));
    }
    return true;
  }

  bool boolean(const toml::node& n, bool& out) {
    const auto* b = n.as_boolean();
    if (!b) return invalid_type(n, "a boolean");
    out = b->get();
    return true;
  }

  // TOML integers are signed 64-bit, so 9223372036854775807 is the largest value that can arrive.
  // Negative ones must be refused before the cast, which would turn -1 into 18446744073709551615.
  bool unsigned_integer(const toml::node& n, std::string_view expected, std::uint64_t& out) {
    const auto* i = n.as_integer();
    if (!i) return invalid_type(n, expected);
    if (i->get() < 0)
      return fail_at(n,
                     fmt::format("invalid value: integer `{}`, expected {}", i->get(), expected));
    out = static_cast<std::uint64_t>(i->get());
    return true;
  }

  // A count the components rely on staying within bounds.
  bool bounded(const toml::node& n, std::string_view expected, std::uint64_t min, std::uint64_t max,
               std::string_view range, std::uint64_t& out) {
    // `out` is written before the range is tested, so callers pass a local variable and copy it
    // only on success. Both bounds are inclusive. `expected` words a wrong type or a negative
    // number, `range` a number outside the bounds.
    if (!unsigned_integer(n, expected, out)) return false;
    if (out < min || out > max)
      return fail_at(n, fmt::format("invalid value: integer `{}`, expected {}", out, range));
    return true;
  }

  bool seconds(const toml::node& n, TimeSpan& out) {
    std::uint64_t v = 0;
    if (!unsigned_integer(n, "u64", v)) return false;
    out = TimeSpan::from_secs(v);
    return true;
  }

  bool string(const toml::node& n, std::string_view expected, std::string& out) {
    const auto* s = n.as_string();
    if (!s) return invalid_type(n, expected);
    out = s->get();
    return true;
  }

  bool state_dir(const toml::node& n, std::optional<std::filesystem::path>& out) {
    std::string s;
    if (!string(n, "path string", s)) return false;
    out = std::filesystem::path(std::move(s));
    return true;
  }

  bool grpc(const toml::node& n, GrpcConfig& out) {
    return record(n, "struct Config", kGrpcKeys, false, [&](std::size_t i, const toml::node& v) {
      return i == 0 ? server(v, out.server) : services(v, out.services);
    });
  }

  bool server(const toml::node& n, ServerConfig& out) {
    return record(
        n, "struct ServerConfig", kServerKeys, false, [&](std::size_t i, const toml::node& v) {
          return i == 0 ? socket(v, out.socket) : seconds(v, out.force_shutdown_timeout_sec);
        });
  }

  bool socket(const toml::node& n, ServerSocketAddr& out) {
    const Names variants = kSocketVariants;
    if (const auto* s = n.as_string()) {
      // "tcp" alone names a known variant but lacks its address; any other string is an unknown
      // variant.
      if (std::find(variants.begin(), variants.end(), s->get()) != variants.end())
        return fail_at(n, "invalid type: unit variant, expected newtype variant");
      return fail_at(
          n, fmt::format("unknown variant `{}`, expected {}", s->get(), expected_names(variants)));
    }
    const toml::table* t = n.as_table();
    if (!t) return fail_at(n, "wanted string or table");
    if (t->empty()) return fail_at(n, "wanted exactly 1 element, found 0 elements");
    if (t->size() > 1) return fail_at(n, "wanted exactly 1 element, more than 1 element");
    // The size tests above leave exactly one entry, so begin() is that entry.
    const auto entry = t->begin();
    const toml::key& key = entry->first;
    const toml::node& value = entry->second;
    if (key.str() != "tcp" && key.str() != "uds")
      return fail_at(key, fmt::format("unknown variant `{}`, expected {}", key.str(),
                                      expected_names(variants)));
    // As in record, the key joins the path once it is known to be valid, so errors about the
    // address or path name it.
    path_.emplace_back(key.str());
    const auto* s = value.as_string();
    if (key.str() == "tcp") {
      if (!s) return invalid_type(value, "socket address");
      auto addr = parse_socket_addr(s->get());
      if (!addr) return fail_at(value, "invalid socket address syntax");
      out = ServerSocketAddr::tcp(*addr);
    } else {
      if (!s) return invalid_type(value, "path string");
      out = ServerSocketAddr::uds(std::filesystem::path(s->get()));
    }
    path_.pop_back();
    return true;
  }

  bool services(const toml::node& n, ServicesConfig& out) {
    return record(n, "struct ServicesConfig", kServicesKeys, false,
                  [&](std::size_t i, const toml::node& v) {
                    return i == 0 ? provisioning(v, out.provisioning)
                                  : firmware_update(v, out.firmware_update);
                  });
  }

  bool provisioning(const toml::node& n, ProvisioningConfig& out) {
    return record(n, "struct ProvisioningConfig", kProvisioningKeys, false,
                  [&](std::size_t, const toml::node& v) {
                    return string(v, "a string", out.default_api_base_url);
                  });
  }

  bool firmware_update(const toml::node& n, FirmwareUpdateConfig& out) {
    return record(n, "struct FirmwareUpdateConfig", kFirmwareKeys, false,
                  [&](std::size_t i, const toml::node& v) {
                    std::uint64_t value = 0;
                    if (i == 0) {
                      if (!unsigned_integer(v, "u64", value)) return false;
                      out.batch_timeout_ms = TimeSpan::from_millis(value);
                      return true;
                    }
                    // Each firmware-update stream reserves room for a whole batch.
                    if (!bounded(v, kUsize, 1, UINT64_MAX, "`max_batch_size` of at least 1", value))
                      return false;
                    out.max_batch_size = value;
                    return true;
                  });
  }

  // Both keys are required once the table is present: a [heartbeat] table with only `enabled`
  // fails with "missing field `interval_min`".
  bool heartbeat(const toml::node& n, HeartbeatConfig& out) {
    return record(
        n, "struct Config", kHeartbeatKeys, true, [&](std::size_t i, const toml::node& v) {
          if (i == 0) return boolean(v, out.enabled);
          // A zero period would spin; minutes times 60 must fit in 64 bits.
          std::uint64_t minutes = 0;
          // The upper limit is 307445734561825860 minutes; times 60 that is 18446744073709551600
          // seconds, just below the largest 64-bit value.
          if (!bounded(v, "u64", 1, kMaxHeartbeatIntervalMin,
                       fmt::format("`interval_min` of 1 to {} minutes", kMaxHeartbeatIntervalMin),
                       minutes))
            return false;
          out.interval_min = TimeSpan::from_mins(minutes);
          return true;
        });
  }

  bool reboot(const toml::node& n, RebootConfig& out) {
    return record(n, "struct Config", kRebootKeys, true, [&](std::size_t i, const toml::node& v) {
      return i == 0 ? boolean(v, out.enabled) : seconds(v, out.boot_grace_period_sec);
    });
  }

  bool pfwd(const toml::node& n, PortForwardingConfig& out) {
    return record(n, "struct Config", kPfwdKeys, true,
                  [&](std::size_t, const toml::node& v) { return boolean(v, out.enabled); });
  }

  bool mqtt(const toml::node& n, MqttConfig& out) {
    return record(n, "struct Config", kMqttKeys, false, [&](std::size_t i, const toml::node& v) {
      if (i == 0) return boolean(v, out.clean_start);
      if (i == 1) return seconds(v, out.session_expiry_interval_sec);
      // The CONNECT packet holds at most 65535 seconds.
      std::uint64_t secs = 0;
      if (!bounded(v, "u64", kMinKeepAliveSec, kMaxKeepAliveSec,
                   fmt::format("`keep_alive_sec` of {} to {} seconds", kMinKeepAliveSec,
                               kMaxKeepAliveSec),
                   secs))
        return false;
      out.keep_alive_sec = TimeSpan::from_secs(secs);
      return true;
    });
  }
};

// ---------------------------------------------------------------------------
// Syntax errors. toml++ words key conflicts in its own way and without the
// table they happen in; they are reworded here, from the document text, into
// the messages the configuration file documents.

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_ws(char c) {
  return c == ' ' || c == '\t';
}

constexpr std::size_t npos = std::string_view::npos;

// End of the key segment starting at `i`, or npos.
std::size_t segment_end(std::string_view s, std::size_t i) {
  // Covers the three forms of a TOML key: in double quotes, in single quotes and bare. The end is
  // exclusive and takes in the closing quote.
  if (i >= s.size()) return npos;
  if (s[i] == '"') {
    for (std::size_t k = i + 1; k < s.size(); ++k) {
      if (s[k] == '\\') {
        // Steps over the escaped character, so that the \" in "a\"b" does not end the key.
        ++k;
      } else if (s[k] == '"') {
        return k + 1;
      }
    }
    return npos;
  }
  if (s[i] == '\'') {
    // Single-quoted keys have no escapes, so the next quote closes them.
    const std::size_t k = s.find('\'', i + 1);
    return k == npos ? npos : k + 1;
  }
  std::size_t k = i;
  while (k < s.size() && is_bare_key_char(s[k])) ++k;
  // A segment without a single bare character is no key, which is how a dot with nothing behind it
  // is noticed.
  return k == i ? npos : k;
}

// End of the dotted key starting at `i`, or npos.
std::size_t dotted_key_end(std::string_view s, std::size_t i) {
  // Moves on one segment at a time and allows blanks around the dots, as TOML does. A dot that no
  // segment follows is left out: for "a. = 1" the end stays behind "a".
  std::size_t end = segment_end(s, i);
  while (end != npos) {
    std::size_t k = end;
    while (k < s.size() && is_ws(s[k])) ++k;
    if (k >= s.size() || s[k] != '.') break;
    ++k;
    while (k < s.size() && is_ws(s[k])) ++k;
    const std::size_t next = segment_end(s, k);
    if (next == npos) break;
    end = next;
  }
  return end;
}

// Start of the key segment that ends at `end` (exclusive), or npos.
std::size_t segment_start(std::string_view s, std::size_t end) {
  if (end == 0 || end > s.size()) return npos;
  const char last = s[end - 1];
  if (last == '\'') {
    // A lone quote has no partner, and `end - 2` would wrap around for it.
    if (end < 2) return npos;
    return s.rfind('\'', end - 2);
  }
  if (last == '"') {
    // The first pass looks at `end - 2`, the character before the closing quote. A quote behind an
    // odd number of backslashes is escaped and passed over; in "a\"b" the search skips the inner
    // one and stops at the opening one.
    for (std::size_t k = end - 1; k-- > 0;) {
      if (s[k] != '"') continue;
      std::size_t backslashes = 0;
      while (backslashes < k && s[k - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return k;
    }
    return npos;
  }
  std::size_t k = end;
  while (k > 0 && is_bare_key_char(s[k - 1])) --k;
  return k == end ? npos : k;
}

// Start of the dotted key whose last segment ends at `end`, or npos.
std::size_t dotted_key_start(std::string_view s, std::size_t end) {
  // The counterpart of dotted_key_end, working backwards. It is needed because toml++ reports the
  // position of a value or of a later segment, and the start of the key has to be found from
  // there.
  std::size_t start = segment_start(s, end);
  while (start != npos) {
    std::size_t k = start;
    while (k > 0 && is_ws(s[k - 1])) --k;
    if (k == 0 || s[k - 1] != '.') break;
    --k;
    while (k > 0 && is_ws(s[k - 1])) --k;
    const std::size_t prev = segment_start(s, k);
    if (prev == npos) break;
    start = prev;
  }
  return start;
}

// The segments of a raw dotted key, unquoted: toml++ reads them for us.
std::optional<std::vector<std::string>> key_segments(std::string_view raw) {
  try {
    // Parsing the key with a value of 0 leaves the rules for quotes and escapes to toml++. The raw
    // key a."b.c" becomes nested tables and yields the segments "a" and "b.c".
    const toml::table t = toml::parse(std::string(raw) + " = 0");
    std::vector<std::string> out;
    const toml::table* cur = &t;
    for (;;) {
      // A single key makes one entry on each level; anything else means that the text was not just
      // a key.
      if (cur->size() != 1) return std::nullopt;
      const auto entry = cur->begin();
      out.emplace_back(entry->first.str());
      cur = entry->second.as_table();
      // The 0 at the end is not a table, which stops the descent once the last segment has been
      // added.
      if (!cur) return out;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Used on the part of the document before a failing line. No result means that this part does not
// parse by itself, for instance because the cut falls inside a multi-line value; the callers then
// give up rewriting.
std::optional<toml::table> parse_quietly(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string join(std::span<const std::string> keys) {
  return fmt::format("{}", fmt::join(keys, "."));
}

// The vocabulary of the syntax messages, which differs from that of unexpected_text: here an array
// is an "array" and not a "sequence", and an inline table has a name of its own.
std::string type_word(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return n.as_table()->is_inline() ? "inline table" : "table";
    default:
      return "datetime";
  }
}

// toml++'s type names in its messages, in the words of ours.
std::string type_word(std::string_view tomlxx) {
  if (tomlxx == "floating-point") return "float";
  if (tomlxx == "date" || tomlxx == "time" || tomlxx == "date-time") return "datetime";
  return std::string(tomlxx);
}

// Tells an array built from [[x]] headers, which later headers may extend, from one written as a
// value such as x = [{a = 1}], whose elements are inline tables.
bool is_table_array(const toml::array& a) {
  return !a.empty() && a.is_array_of_tables() && !a.back().as_table()->is_inline();
}

std::string duplicate_key(std::string_view key, std::span<const std::string> table) {
  if (table.empty()) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key, join(table));
}

std::string extend_non_table(std::span<const std::string> key, std::string_view type) {
  return fmt::format("dotted key `{}` attempted to extend non-table type ({})", join(key), type);
}

// Path of the table that the last header of `doc` opened (empty: the root).
std::vector<std::string> current_table_path(const toml::table& root, const Document& doc) {
  // The header furthest down the document so far and the path it opened. Without any header the
  // path stays empty, which duplicate_key words as the document root.
  struct Best {
    TextPos pos;
    std::vector<std::string> path;
  } best;
  std::vector<std::string> path;
  auto opened_by_header = [&](const toml::table& t) {
    // A header-opened table starts at its "[" in the text. That character tells it from a table
    // that only came about through a dotted key.
    const std::size_t off = doc.offset(pos_of(t.source().begin));
    return t.source().begin.line > 0 && off < doc.text().size() && doc.text()[off] == '[';
  };
  auto visit = [&](auto& self, const toml::table& t) -> void {
    if (!t.is_inline() && opened_by_header(t)) {
      const TextPos p = pos_of(t.source().begin);
      // Tables can share a position: for [a.b] the implied parent `a` may be placed at the same
      // header. The longer path is the one that the header opened, so it wins the tie.
      if (p > best.pos || (p == best.pos && path.size() > best.path.size())) best = {p, path};
    }
    for (auto&& [k, v] : t) {
      path.emplace_back(k.str());
      if (const auto* sub = v.as_table()) {
        // No header can stand inside an inline table, so there is nothing to find in it.
        if (!sub->is_inline()) self(self, *sub);
      } else if (const auto* arr = v.as_array(); arr && is_table_array(*arr)) {
        // The elements of a [[x]] array are visited under the same path without an index; the
        // position decides which header came last.
        for (const auto& element : *arr) self(self, *element.as_table());
      }
      path.pop_back();
    }
  };
  visit(visit, root);
  return best.path;
}

// A header whose key runs into an existing value: either a parent is not a
// table (an extension of a non-table) or the last key exists already.
std::string header_conflict(const toml::table& before, std::span<const std::string> keys) {
  // `before` is the document up to the header. With a = 1 and then [a.b], the walk meets the
  // integer at `a` and reports that `a` cannot be extended. With [a] given twice there is no
  // parent to walk, and the result is "duplicate key `a` in document root".
  const toml::table* t = &before;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    const toml::node* n = t->get(keys[i]);
    if (!n) break;
    if (const auto* sub = n->as_table(); sub && !sub->is_inline()) {
      t = sub;
    } else if (const auto* arr = n->as_array(); arr && is_table_array(*arr)) {
      // In TOML a header below [[x]] refers to the element opened last.
      t = arr->back().as_table();
    } else {
      return extend_non_table(keys.first(i + 1), type_word(*n));
    }
  }
  // key_segments returns at least one name, so `keys` has a last element.
  return duplicate_key(keys.back(), keys.first(keys.size() - 1));
}

struct Rewritten {
  std::string message;
  // The span to mark in the file; `end` stands just behind its last character.
  TextPos begin, end;
};

// "[a.b]" given a second time, or over a value.
std::optional<Rewritten> rewrite_header(const Document& doc, TextPos at) {
  // The failing header stands on the error's line, or on the line before when
  // toml++ reports the position after it.
  std::uint32_t line = at.line;
  auto before = parse_quietly(doc.before_line(line));
  if (!before && line > 1) before = parse_quietly(doc.before_line(--line));
  if (!before) return std::nullopt;
  const std::string_view text = doc.line(line);
  std::size_t open = 0;
  while (open < text.size() && is_ws(text[open])) ++open;
  // Whatever does not begin with "[" is no header, so the position was misjudged and toml++'s own
  // message is used.
  if (open >= text.size() || text[open] != '[') return std::nullopt;
  const bool array = open + 1 < text.size() && text[open + 1] == '[';
  std::size_t k = open + (array ? 2 : 1);
  while (k < text.size() && is_ws(text[k])) ++k;
  const std::size_t key_end = dotted_key_end(text, k);
  if (key_end == npos) return std::nullopt;
  auto keys = key_segments(text.substr(k, key_end - k));
  if (!keys) return std::nullopt;
  // Searched from the end of the key, so a "]" inside a quoted key is not taken for the closing
  // bracket.
  std::size_t close = text.find(']', key_end);
  // Takes in both brackets of "[[a]]". If the second one is missing the sum may pass the end of
  // the line, which the std::min below corrects.
  close = close == npos ? text.size() : close + (array ? 2 : 1);
  return Rewritten{"invalid table header\n" + header_conflict(*before, *keys),
                   TextPos{line, doc.column_of(line, open)},
                   TextPos{line, doc.column_of(line, std::min(close, text.size()))}};
}

// "a = 1" given twice; toml++ reports the position of the second value.
std::optional<Rewritten> rewrite_duplicate_key(const Document& doc, TextPos at) {
  const std::string_view text = doc.line(at.line);
  // Walks from the second value back to its key. In "a = 1" the value is at offset 4; skipping the
  // blank, the "=" and the next blank leaves 1, the end of the key, and dotted_key_start then
  // finds 0.
  std::size_t k = doc.column_offset(at);
  while (k > 0 && is_ws(text[k - 1])) --k;
  if (k == 0 || text[k - 1] != '=') return std::nullopt;
  --k;
  while (k > 0 && is_ws(text[k - 1])) --k;
  const std::size_t end = k;
  const std::size_t start = dotted_key_start(text, end);
  if (start == npos) return std::nullopt;
  auto keys = key_segments(text.substr(start, end - start));
  if (!keys) return std::nullopt;
  // Something other than blanks before the key means that the line does not begin with it, as in t
  // = { a = 1, a = 2 }.
  std::size_t lead = start;
  while (lead > 0 && is_ws(text[lead - 1])) --lead;
  std::string message;
  if (lead > 0) {
    // Inside an inline table: named without a table.
    message = fmt::format("duplicate key `{}`", keys->back());
  } else {
    const auto before = parse_quietly(doc.before_line(at.line));
    if (!before) return std::nullopt;
    // The last header before this line opened the table that the key belongs to.
    message = duplicate_key(keys->back(), current_table_path(*before, doc));
  }
  return Rewritten{std::move(message), TextPos{at.line, doc.column_of(at.line, start)},
                   TextPos{at.line, doc.column_of(at.line, end)}};
}

// "a.b = 1" where `a` holds a value; toml++ reports the position of the
// segment that is not a table.
std::optional<Rewritten> rewrite_dotted_key(const Document& doc, TextPos at,
                                            std::string_view tomlxx_type) {
  const std::string_view text = doc.line(at.line);
  const std::size_t seg = doc.column_offset(at);
  // The key is taken only up to the segment that failed. For "a.b.c = 1" where `a.b` holds an
  // integer, the message names `a.b` and the mark ends behind "b".
  const std::size_t seg_end = segment_end(text, seg);
  if (seg_end == npos) return std::nullopt;
  const std::size_t start = dotted_key_start(text, seg_end);
  if (start == npos) return std::nullopt;
  auto keys = key_segments(text.substr(start, seg_end - start));
  if (!keys) return std::nullopt;
  std::size_t lead = start;
  while (lead > 0 && is_ws(text[lead - 1])) --lead;
  const bool in_inline_table = lead > 0;

  std::string type = type_word(tomlxx_type);
  if (type == "table" && !in_inline_table) {
    // toml++ says "table" for inline tables too: look the value up.
    if (const auto before = parse_quietly(doc.before_line(at.line))) {
      const toml::table* t = &*before;
      // Goes down to the table that the last header opened, since the dotted key is relative to
      // it. A null `t` carries through the loop if a step is not found.
      for (const auto& p : current_table_path(*before, doc)) {
        const toml::node* n = t ? t->get(p) : nullptr;
        if (const auto* arr = n ? n->as_array() : nullptr; arr && is_table_array(*arr))
          t = arr->back().as_table();
        else
          t = n ? n->as_table() : nullptr;
      }
      const toml::node* n = nullptr;
      // From there the key's own segments lead to the value in the way. After a = {x = 1}, the key
      // a.b stops at `a`, so the type becomes "inline table".
      for (const auto& p : *keys) {
        n = t ? t->get(p) : nullptr;
        t = n ? n->as_table() : nullptr;
      }
      // If the lookup finds nothing, the type stays "table" as toml++ gave it.
      if (n) type = type_word(*n);
    }
  }
  // An ordinary table in the way is worded as a duplicate key; any other type, inline tables
  // included, as an attempt to extend a non-table.
  std::string message = type == "table" ? fmt::format("duplicate key `{}`", keys->back())
                                        : extend_non_table(*keys, type);
  return Rewritten{std::move(message), TextPos{at.line, doc.column_of(at.line, start)},
                   TextPos{at.line, doc.column_of(at.line, seg_end)}};
}

// Splits toml++'s description into the construct being parsed and the reason, and picks a rewriter
// by the reason's wording. Since the choice rests on fixed phrases of toml++, a change in its
// wording would lead to the fallback at the end, which passes the reason on.
TomlError syntax_error(const toml::parse_error& e, const Document& doc) {
  const std::string_view description = e.description();
  const TextPos at = pos_of(e.source().begin);
  std::string_view scope;
  std::string_view reason = description;
  constexpr std::string_view kPrefix = "Error while parsing ";
  if (description.starts_with(kPrefix)) {
    // Searched behind the prefix. Without ": " the scope stays empty and the whole description
    // serves as the reason.
    const std::size_t colon = description.find(": ", kPrefix.size());
    if (colon != npos) {
      scope = description.substr(kPrefix.size(), colon - kPrefix.size());
      reason = description.substr(colon + 2);
    }
  }

  std::optional<Rewritten> rewritten;
  // The rewriters look up the failing line, so they need a position.
  if (at.known()) {
    constexpr std::string_view kRedefine = "cannot redefine existing ";
    constexpr std::string_view kDotted = " as dotted key-value pair";
    if (scope == "table header" &&
        (reason.starts_with(kRedefine) || reason.starts_with("cannot insert '"))) {
      rewritten = rewrite_header(doc, at);
    } else if (reason.starts_with(kRedefine) && reason.ends_with(kDotted)) {
      // Cuts the type out from between the two phrases: "cannot redefine existing integer as
      // dotted key-value pair" gives "integer".
      const std::string_view type =
          reason.substr(kRedefine.size(), reason.size() - kRedefine.size() - kDotted.size());
      rewritten = rewrite_dotted_key(doc, at, type);
    } else if (reason.starts_with(kRedefine)) {
      // Has to come after the dotted case, whose reason begins with the same phrase.
      rewritten = rewrite_duplicate_key(doc, at);
    }
  }
  // Empty when no rewriter applied or when the one chosen could not find the key in the text.
  if (rewritten)
    return TomlError{std::move(rewritten->message), rewritten->begin, rewritten->end, {}};

  std::string message(reason);
  // For these two scopes the reason stands alone. Others are put on a line before it, as in
  // "invalid table header".
  if (!scope.empty() && scope != "key-value pair" && scope != "root table")
    message = fmt::format("invalid {}\n{}", scope, reason);
  return TomlError{std::move(message), at, at, {}};
}

}  // namespace

// Parses first and maps second, so a syntax error anywhere in the file is reported before any
// unknown key or bad value. An empty text is valid and gives the defaults.
std::expected<AppConfig, FormatError> load_app_config(std::string_view text) {
  const Document doc(text);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(config_detail::to_format_error(syntax_error(e, doc), doc));
  } catch (const std::exception& e) {
    // Exceptions other than parse_error carry no position, so only their text is passed on.
    return std::unexpected(config_detail::plain_toml_error(e.what()));
  }
  ConfigReader reader;
  AppConfig config;
  // The record may be partly filled at this point; it is dropped and only the error is returned.
  if (!reader.app(root, config))
    return std::unexpected(config_detail::to_format_error(*reader.error, doc));
  return config;
}

}  // namespace corvanta::daemon
