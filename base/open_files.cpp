/*
 * Raises and reports the descriptor limit, keeping the values found before the raise in two plain
 * globals that inherited() later returns.
 */
#include "base/open_files.h"

#include <algorithm>
#include <climits>

namespace corvanta::base::open_files {

namespace {

struct rlimit inherited_limits = {RLIM_INFINITY, RLIM_INFINITY};
bool read_inherited = false;

}  // namespace

void raise_limit() {
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  // Saved before the change below, which overwrites the inherited soft limit.
  inherited_limits = now;
  read_inherited = true;
  if (now.rlim_cur == now.rlim_max) return;
  now.rlim_cur = now.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &now);
}

std::size_t limit() {
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 1024;
  // An unlimited soft limit comes out as INT_MAX.
  return static_cast<std::size_t>(std::min<rlim_t>(now.rlim_cur, INT_MAX));
}

struct rlimit inherited() {
  if (read_inherited) return inherited_limits;
  struct rlimit now = inherited_limits;
  ::getrlimit(RLIMIT_NOFILE, &now);
  return now;
}

}  // namespace corvanta::base::open_files
