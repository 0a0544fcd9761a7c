/*
 * Builds each log line in a string and writes it to standard output under a mutex, so lines from
 * different threads do not mix. The level filter, colour switch and observer are process-wide
 * atomics, read without that mutex. An event that passes the filter goes first to the observer, if
 * there is one, and is then laid out as timestamp, level, spans, target, message and fields. emit
 * escapes its message before passing it on, while detail::write escapes field values only.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/debug.h"
#include "base/utf8.h"

namespace corvanta::base::log {
namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
std::atomic<bool> g_colour{false};
std::mutex g_write_mu;
// Not owned: an observer must outlive any write that has already loaded this pointer, even after
// observe has replaced it.
std::atomic<Observer*> g_observer{nullptr};

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

// Texts are padded to five characters so that the columns after them line up.
const char* level_text(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?????";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

void append_timestamp(std::string& out, bool colour) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  if (colour) out += kDim;
  if (localtime_r(&secs, &tm) == nullptr) {
    out += "<unknown time>";
  } else {
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%FT%T", &tm);
    out.append(buf, n);
    // Zero-padded, so 7 ms reads .007 and not .7.
    out += fmt::format(".{:03}", ms);
  }
  if (colour) out += kReset;
}

// With leading_space false the first field follows directly, as in {a=1 b=2} after a span name;
// true separates the fields from the message before them.
void append_fields(std::string& out, const std::vector<Field>& fields, bool colour,
                   bool leading_space) {
  bool first = true;
  for (const auto& f : fields) {
    if (leading_space || !first) out += ' ';
    first = false;
    if (colour) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    append_escaped_controls(out, f.value);
  }
}

void write_all(const std::string& line) {
  // Held over the whole loop, since one line may take several partial writes.
  std::lock_guard lock(g_write_mu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line; logging never reports failure to its caller.
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int max_level_from_counts(int verbose, int quiet) {
  const int n = 2 + verbose - quiet;
  if (n < 0) return 0;
  // Shifts n to the Level numbering, which starts at 1: no flags give n = 2 and Info (3), one
  // verbose gives Debug (4). The 0 returned above lies below every level.
  return n >= 4 ? 5 : n + 1;
}

void init(int max_level, bool colour) {
  g_max_level.store(max_level);
  g_colour.store(colour);
}

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  if (v == nullptr) return true;
  const std::string_view s(v);
  return s.empty() || !is_valid_utf8(s);
}

bool enabled(Level level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed) ||
         g_observer.load(std::memory_order_relaxed) != nullptr;
}

Observer* observe(Observer* observer) {
  return g_observer.exchange(observer);
}

void emit(Level level, const Spans* spans, std::string_view target, std::string_view message,
          const std::vector<Field>& fields) {
  if (!enabled(level)) return;
  // Passing false escapes line feeds and tabs as well, so a library's text cannot break the line.
  detail::write(level, spans, target, detail::escape_controls(message, false), fields);
}

std::string detail::escape_controls(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  append_escaped_controls(out, text, keep_layout);
  return out;
}

void detail::write(Level level, const Spans* spans, std::string_view target,
                   std::string_view message, const std::vector<Field>& fields) {
  // The observer gets the message and fields without spans, timestamp or colour codes.
  if (Observer* observer = g_observer.load()) {
    std::string text(message);
    for (const auto& f : fields) {
      text += " " + f.name + "=";
      append_escaped_controls(text, f.value);
    }
    observer->on_event(level, target, text);
  }
  // An installed observer makes this true for every level, so events below the filter then reach
  // standard output too.
  if (!enabled(level)) return;
  const bool colour = g_colour.load(std::memory_order_relaxed);
  std::string line;
  line.reserve(96 + message.size());
  append_timestamp(line, colour);
  line += ' ';
  if (colour) line += level_colour(level);
  line += level_text(level);
  if (colour) line += kReset;
  line += ' ';
  if (spans != nullptr) {
    // Guards the space after the spans: spans a with x=1 and b without fields give "a{x=1}:b: ",
    // and if all are filtered out nothing is added.
    bool shown = false;
    for (const auto& span : *spans) {
      if (!enabled(span.level)) continue;
      shown = true;
      if (colour) line += kBold;
      line += span.name;
      if (!span.fields.empty()) {
        line += '{';
        if (colour) line += kReset;
        append_fields(line, span.fields, colour, false);
        // The resets around each field also end bold, so it is switched on again for the closing
        // brace.
        if (colour) line += kBold;
        line += '}';
      }
      if (colour) line += kReset;
      if (colour) line += kDim;
      line += ':';
      if (colour) line += kReset;
    }
    if (shown) line += ' ';
  }
  if (colour) line += kDim;
  line += target;
  if (colour) line += kReset;
  if (colour) line += kDim;
  line += ':';
  if (colour) line += kReset;
  line += ' ';
  line += message;
  append_fields(line, fields, colour, true);
  line += '\n';
  write_all(line);
}

}  // namespace corvanta::base::log
