// Starts a program the way a board may start the daemon:
//   launch [--kernel=4.19|5.10] [--close-standard] program [args...]
// --kernel: as on that kernel (tests/unit/old_kernel.h); --close-standard:
// with descriptors 0 to 2 closed.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "tests/unit/old_kernel.h"

int main(int argc, char** argv) {
  int at = 1;
  bool close_standard = false;
  for (; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg.starts_with("--kernel=")) {
      if (!corvanta::test::pretend_kernel(arg.substr(9))) {
        std::fprintf(stderr, "launch: cannot pretend kernel %s\n", argv[at] + 9);
        return 2;
      }
    } else if (arg == "--close-standard") {
      close_standard = true;
    } else {
      break;
    }
  }
  if (at == argc) {
    std::fprintf(stderr, "usage: launch [--kernel=V] [--close-standard] program [args...]\n");
    return 2;
  }
  if (close_standard)
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  ::execv(argv[at], argv + at);
  return 127;
}
