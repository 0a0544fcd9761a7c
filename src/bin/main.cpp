// Process entry of `corvanta-edge`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>

#include "base/memory.h"
#include "base/open_files.h"
#include "runtime/runtime.h"
#include "src/app_core/app_core.h"
#include "src/bin/cli.h"

namespace {

bool standard_descriptors_open = true;

// Started with any of 0 to 2 closed, the next descriptor opened would take
// that number: log lines would go into a socket, and a program's terminal
// would be put over whatever landed there. Each one closed gets /dev/null,
// before every static initializer of the program (gRPC's opens an eventfd).
__attribute__((constructor(101))) void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) != fd) standard_descriptors_open = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvanta;
  if (!standard_descriptors_open) return 1;
  // A reader of our output that goes away (a restarted log collector, `| head`)
  // must cost log lines, never the daemon: writes then fail with EPIPE. An
  // ignored signal stays ignored across exec, so every program spawned from
  // here sets SIGPIPE back to SIG_DFL in the child before exec.
  std::signal(SIGPIPE, SIG_IGN);
  base::memory::map_large_blocks_apart();
  base::memory::bound_arenas();
  // Local clients may hold many connections; the gRPC server caps them below
  // what the raised limit leaves (connection_relay.h).
  base::open_files::raise_limit();
  // Nothing the daemon creates (its socket, its state files) may be writable
  // by others, whatever umask it inherits; the group's bits stay as given, so
  // a group-shared umask keeps working. Set before any thread runs.
  ::umask(::umask(0) | S_IWOTH);
  daemon::CliArgs cli = daemon::parse_cli(argc, argv);

  std::expected<void, daemon::MainError> result;
  std::exception_ptr failure;
  bool done = false;
  {
    // The multi-threaded runtime: one worker per processor, each with a loop
    // of its own. When the main task ends, every worker stops and is joined,
    // and the runtime is torn down here, before anything below runs.
    runtime::Runtime rt;
    asio::signal_set signals(rt.executor(0));
    asio::co_spawn(asio::make_strand(rt.next_executor()),
                   daemon::daemon_main(std::move(cli), signals),
                   [&](std::exception_ptr ep, std::expected<void, daemon::MainError> r) {
                     failure = ep;
                     result = std::move(r);
                     done = true;
                     rt.stop();
                   });
    rt.start();
    rt.join();
  }

  if (failure) std::rethrow_exception(failure);
  if (!done) return 1;
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().debug_form.c_str());
    return 1;
  }
  return 0;
}
