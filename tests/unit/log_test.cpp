#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::base::log {
namespace {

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
