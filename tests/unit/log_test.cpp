#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/debug.h"
#include "base/display.h"
#include "tests/unit/log_capture.h"

namespace corvanta::base::log {
namespace {

struct Shown {
  std::string text;
  std::string display() const { return text; }
};

// ESC starting a colour, CR, LF with a forged line after it, and the C1
// controls NEL and CSI (as UTF-8, and as a lone byte).
const std::string kHostile = "a\x1b[31mb\r\n2026-12-16T06:45:33.123 ERROR x\xc2\x85y\xc2\x9b\x9b";
const std::string kEscaped =
    "a\\u{1b}[31mb\\r\\n2026-12-16T06:45:33.123 ERROR x\\u{85}y\\u{9b}\\x9b";

// Whatever enters from outside is escaped where it enters the line; the
// daemon's own format strings keep their line breaks.
TEST(Log, OutsideTextIsEscapedOwnTextKept) {
  struct Case {
    const char* name;
    void (*log)(const std::string& hostile);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an argument", [](const std::string& h) { error("t", "value={}", h); }, "value=" + kEscaped},
      {"an argument of a type with a display text",
       [](const std::string& h) { error("t", "failed: {}", Shown{h}); }, "failed: " + kEscaped},
      {"the format's own line break, with its argument's escaped",
       [](const std::string& h) {
         error("t", "Error while polling MQTT event loop: {}\n -> Retrying in {:.1f}s...", h, 1.0);
       },
       "Error while polling MQTT event loop: " + kEscaped + "\n -> Retrying in 1.0s..."},
      {"format specs still apply", [](const std::string&) { info("t", "[{:>4}|{:<3}]", "ab", 7); },
       "[  ab|7  ]"},
      {"quotes and backslashes stay", [](const std::string&) { info("t", "{}", "\"\\n\""); },
       "\"\\n\""},
      {"a library record", [](const std::string& h) { emit(Level::Error, nullptr, "t", h); },
       kEscaped},
      {"a field value",
       [](const std::string& h) {
         emit(Level::Info, nullptr, "t", "m", {{"f", h}});
       },
       "m f=" + kEscaped},
      {"the daemon's own text laid out on lines",
       [](const std::string&) {
         error("t", "Error loading '{}': {}\nLoading default value.", "c.toml",
               own_lines("TOML parse error\n  |\n1 | \tx = \x1b[1m\n"));
       },
       "Error loading 'c.toml': TOML parse error\n  |\n1 | \tx = \\u{1b}[1m\n\nLoading default "
       "value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture capture;
    c.log(kHostile);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0], c.message);
  }
}

// Fields after the daemon's own message, in their debug form; a field made by
// a callable costs nothing below the level filter.
TEST(Log, FieldsInTheirDebugFormMadeOnlyWhenWritten) {
  {
    test::LogCapture capture;
    with_fields(Level::Debug, "t", "sent", field("payload", [] { return kHostile; }),
                field("length", std::size_t{12}));
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0], "sent payload=" + debug_quote(kHostile) + " length=12");
  }
  init(static_cast<int>(Level::Info), false);
  int made = 0;
  with_fields(Level::Debug, Spans{}, "t", "sent", field("payload", [&] {
                ++made;
                return std::string("x");
              }));
  EXPECT_EQ(made, 0);
}

// What reaches standard output: one line per event, span fields included.
TEST(Log, OneEventIsOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  init(3, false);
  const Spans spans{Span{"session", Level::Info, {{"id", "s\n1"}}}};
  error(spans, "t", "got {}", "x\ny");
  emit(Level::Warn, nullptr, "t", "lib\r\nrecord");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("ERROR session{id=s\\n1}: t: got x\\ny\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" WARN t: lib\\r\\nrecord\n"), std::string::npos) << out;
}

// The line the logger writes for one event inside `spans`, with the filter at
// `max_level`; empty when the event is filtered out.
std::string line_of(int max_level, const Spans& spans, Level level) {
  init(max_level, false);
  std::fflush(stdout);
  std::FILE* out = std::tmpfile();
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(out), STDOUT_FILENO);
  event(level, spans, "t", "m");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::rewind(out);
  std::string text;
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text.push_back(static_cast<char>(c));
  std::fclose(out);
  init(static_cast<int>(Level::Info), false);
  return text;
}

TEST(LogSpans, ASpanBelowTheLevelIsLeftOutOfTheSpanContext) {
  const Span command{"cloud_config_command", Level::Info, {{"cmd_id", "7"}}};
  const Span detail{"detail", Level::Debug, {}};
  struct Case {
    const char* what;
    Level filter;
    Spans spans;
    Level event;
    std::string after_level;  // the line after the level text; empty when not written
  };
  const std::vector<Case> cases = {
      {"INFO span at INFO",
       Level::Info,
       {command},
       Level::Error,
       "cloud_config_command{cmd_id=7}: t: m\n"},
      {"INFO span at WARN", Level::Warn, {command}, Level::Error, "t: m\n"},
      {"INFO span at ERROR", Level::Error, {command}, Level::Error, "t: m\n"},
      {"DEBUG span inside an INFO one at DEBUG",
       Level::Debug,
       {command, detail},
       Level::Info,
       "cloud_config_command{cmd_id=7}:detail: t: m\n"},
      {"DEBUG span inside an INFO one at INFO",
       Level::Info,
       {command, detail},
       Level::Info,
       "cloud_config_command{cmd_id=7}: t: m\n"},
      {"an event below the level", Level::Warn, {command}, Level::Info, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = line_of(static_cast<int>(c.filter), c.spans, c.event);
    if (c.after_level.empty()) {
      EXPECT_EQ(line, "");
      continue;
    }
    // "<time> LEVEL " before it.
    const std::size_t start = line.find(' ', line.find_first_not_of(' ', line.find(' ') + 1));
    ASSERT_NE(start, std::string::npos) << line;
    EXPECT_EQ(line.substr(start + 1), c.after_level) << line;
  }
}

}  // namespace
}  // namespace corvanta::base::log
