// The daemon's logger: one line per event on standard output.
//
//   2026-12-16T06:45:33.123  INFO span{a=1}: target: message field="x"
//
// Events below the level filter are not formatted. Spans are values carried
// by the task that logs (coroutines move between threads), passed explicitly.
// Library records (gRPC, protobuf, libmosquitto) enter through `emit`.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

void emit(Level level, const Spans* spans, std::string_view target, std::string_view message,
          const std::vector<Field>& fields = {});

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level)) emit(level, nullptr, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void event(Level level, const Spans& spans, std::string_view target, fmt::format_string<A...> f,
           A&&... args) {
  if (enabled(level)) emit(level, &spans, target, fmt::format(f, std::forward<A>(args)...));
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

// Test aid: while alive, every emitted record is also kept here (whatever the
// level filter, which it raises to TRACE for its lifetime).
struct Record {
  Level level;
  std::string target;
  std::string message;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of the records with this target (all targets when empty).
  std::vector<std::string> messages(std::string_view target = {}) const;

 private:
  friend void emit(Level, const Spans*, std::string_view, std::string_view,
                   const std::vector<Field>&);
  mutable std::mutex mu_;
  std::vector<Record> records_;
  int saved_level_;
};

}  // namespace corvanta::base::log
