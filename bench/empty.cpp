// The memory baseline: a program that loads the daemon's libraries and does
// nothing. It says when it runs, then waits to be ended.
#include <unistd.h>

int main() {
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 1;
  ::pause();
}
