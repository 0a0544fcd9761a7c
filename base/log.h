// The daemon's logger: one line per event on standard output.
//
//   2026-12-16T06:45:33.123  INFO span{a=1}: target: message field="x"
//
// Events below the level filter are not formatted. Spans are values carried
// by the task that logs (coroutines move between threads), passed explicitly.
// Library records (gRPC, protobuf, libmosquitto) enter through `emit`, which
// drops them below the level filter.
//
// One event is one line, whatever a client, the cloud or a library put in a
// text: control characters are escaped as the debug form escapes them in
// every argument of a format, every field value and every record that enters
// through `emit`. A format string is the daemon's own text and is written as
// it stands, its line breaks included.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/debug.h"

namespace corvanta::base::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named value; `value` is already in its debug form (texts quoted).
struct Field {
  std::string name;
  std::string value;
};

// A span below the level filter is left out of the span context of the
// events inside it, as the event itself would be.
struct Span {
  std::string name;
  Level level;
  std::vector<Field> fields;
};

// Enclosing spans, outermost first.
using Spans = std::vector<Span>;

// Level filter from the counted flags: n = 2 + verbose - quiet; n < 0 logs
// nothing, 0 ERROR, 1 WARN, 2 INFO, 3 DEBUG, 4 or more TRACE.
int max_level_from_counts(int verbose, int quiet);

// Fixes the settings for the life of the process. Before it is called the
// logger runs at INFO without colours.
void init(int max_level, bool colour);

// Colours are on unless NO_COLOR is set to a non-empty, valid UTF-8 value.
bool colour_from_env();

bool enabled(Level level);

// A record whose message comes whole from outside (a library's): all of it is
// escaped.
void emit(Level level, const Spans* spans, std::string_view target, std::string_view message,
          const std::vector<Field>& fields = {});

// A text of the daemon's own laid out on several lines (the reading error of a
// configuration or state file), given as an argument: its line feeds and tabs
// stay, the other control characters are escaped.
struct OwnLines {
  std::string_view text;
};
inline OwnLines own_lines(std::string_view text) {
  return {text};
}

namespace detail {

template <class T>
struct Escaped {
  const T& value;
};

// Numbers cannot carry a control character (and a dynamic width must stay an
// integer); everything else is formatted, then escaped.
template <class T>
decltype(auto) escaped(const T& value) {
  if constexpr ((std::is_arithmetic_v<T> && !std::is_same_v<T, char>) ||
                std::is_same_v<T, OwnLines>)
    return (value);
  else
    return Escaped<T>{value};
}

template <class... A>
std::string format_escaped(fmt::string_view f, const A&... args) {
  return fmt::vformat(f, fmt::make_format_args(escaped(args)...));
}

std::string escape_controls(std::string_view text, bool keep_layout);

// The line of one event; `message` is written as it stands.
void write(Level level, const Spans* spans, std::string_view target, std::string_view message,
           const std::vector<Field>& fields = {});

}  // namespace detail

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level)) detail::write(level, nullptr, target, detail::format_escaped(f, args...));
}
template <class... A>
void event(Level level, const Spans& spans, std::string_view target, fmt::format_string<A...> f,
           A&&... args) {
  if (enabled(level)) detail::write(level, &spans, target, detail::format_escaped(f, args...));
}

// One named value of an event written by `with_fields`, in its debug form. A
// callable stands for the value it returns, called only when the event is
// written.
template <class V>
struct FieldOf {
  std::string_view name;
  V value;
};
template <class V>
FieldOf<V> field(std::string_view name, V&& value) {
  return {name, std::forward<V>(value)};
}

namespace detail {
template <class V>
std::string field_text(const V& value) {
  if constexpr (std::is_invocable_v<const V&>) {
    return field_text(value());
  } else {
    using base::debug;
    return debug(value);
  }
}
}  // namespace detail

// An event whose message, the daemon's own text, is followed by fields; none
// is formatted below the level filter.
template <class... V>
void with_fields(Level level, std::string_view target, std::string_view message,
                 const FieldOf<V>&... fields) {
  if (enabled(level))
    detail::write(level, nullptr, target, message,
                  {Field{std::string(fields.name), detail::field_text(fields.value)}...});
}
template <class... V>
void with_fields(Level level, const Spans& spans, std::string_view target, std::string_view message,
                 const FieldOf<V>&... fields) {
  if (enabled(level))
    detail::write(level, &spans, target, message,
                  {Field{std::string(fields.name), detail::field_text(fields.value)}...});
}

#define CORVANTA_LOG_LEVEL_FN(fn, lvl)                                                            \
  template <class... A>                                                                           \
  void fn(std::string_view target, fmt::format_string<A...> f, A&&... args) {                     \
    event(Level::lvl, target, f, std::forward<A>(args)...);                                       \
  }                                                                                               \
  template <class... A>                                                                           \
  void fn(const Spans& spans, std::string_view target, fmt::format_string<A...> f, A&&... args) { \
    event(Level::lvl, spans, target, f, std::forward<A>(args)...);                                \
  }
CORVANTA_LOG_LEVEL_FN(error, Error)
CORVANTA_LOG_LEVEL_FN(warn, Warn)
CORVANTA_LOG_LEVEL_FN(info, Info)
CORVANTA_LOG_LEVEL_FN(debug, Debug)
CORVANTA_LOG_LEVEL_FN(trace, Trace)
#undef CORVANTA_LOG_LEVEL_FN

// Sees every event, whatever the level filter: while one is installed every
// level is enabled. `text` is the message followed by ` name=value` for each
// field. Called on the thread that logs, while the event is written.
class Observer {
 public:
  virtual void on_event(Level level, std::string_view target, std::string_view text) = 0;

 protected:
  ~Observer() = default;
};

// Installs `observer` (nullptr removes it); returns the one it replaces.
Observer* observe(Observer* observer);

}  // namespace corvanta::base::log

template <class T>
struct fmt::formatter<corvanta::base::log::detail::Escaped<T>> : fmt::formatter<T> {
  auto format(const corvanta::base::log::detail::Escaped<T>& arg, fmt::format_context& ctx) const {
    fmt::memory_buffer text;
    fmt::format_context inner(fmt::appender(text), ctx.args(), ctx.locale());
    fmt::formatter<T>::format(arg.value, inner);
    const std::string escaped =
        corvanta::base::log::detail::escape_controls({text.data(), text.size()}, false);
    return std::copy(escaped.begin(), escaped.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<corvanta::base::log::OwnLines> : fmt::formatter<std::string_view> {
  auto format(corvanta::base::log::OwnLines arg, fmt::format_context& ctx) const {
    const std::string escaped = corvanta::base::log::detail::escape_controls(arg.text, true);
    return fmt::formatter<std::string_view>::format(escaped, ctx);
  }
};
