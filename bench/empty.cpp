// The memory baseline: a program that loads the daemon's libraries and does
// nothing. It keeps the daemon's code without running it, so that the parts
// of the libraries linked in from their archives are in it as they are in the
// daemon. It says when it runs, then waits to be ended.
#include <unistd.h>

#include "src/app_core/app_core.h"

int main() {
  auto* volatile keep = &corvanta::daemon::daemon_main;
  (void)keep;
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 1;
  ::pause();
}
