#include "pfwd/port_connector.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "base/open_files.h"
#include "runtime/blocking_pool.h"
#include "runtime/task_set.h"

extern char** environ;

namespace corvanta::pfwd {

namespace {

using namespace instance_error;

constexpr std::uint32_t kMaxU16 = 65535;

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The status of `pid` once it has exited, taken without waiting; false while
// it runs. Nothing to take (ECHILD) counts as collected.
bool collected(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (r != 0 && errno == EINTR);
  return r != 0 || info.si_pid == pid;
}

// The pidfd reads as ready once the program has exited: its status is then
// there to take. A failed wait (the loop stopping) leaves it.
asio::awaitable<void> reap_by_pidfd(asio::posix::stream_descriptor pidfd, pid_t pid) {
  auto [ec] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
  if (!ec) collected(pid);
}

// Asio installs its handler without SA_RESTART, and a program's end would then
// fail a blocking call of another thread with EINTR; the handler is kept with
// the flags a child watcher wants (nor is it woken by a stopped child).
void restart_after_child_signal() {
  struct sigaction action {};
  constexpr int kFlags = SA_RESTART | SA_NOCLDSTOP;
  if (::sigaction(SIGCHLD, nullptr, &action) != 0 || (action.sa_flags & kFlags) == kFlags) return;
  action.sa_flags |= kFlags;
  ::sigaction(SIGCHLD, &action, nullptr);
}

// Without pidfds (before Linux 5.3): every SIGCHLD makes each watcher look
// for its own child, so other children (the reboot's command) are left to
// their own waiters. The first look comes after the registration, so an exit
// before it is found then, and one after it is signalled.
asio::awaitable<void> reap_on_child_signal(pid_t pid) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set exits(ex);
  error_code ec;
  exits.add(SIGCHLD, ec);
  if (!ec) restart_after_child_signal();
  while (!collected(pid) && !ec) {
    auto [waited, signal] = co_await exits.async_wait(asio::as_tuple(asio::use_awaitable));
    ec = waited;
  }
}

// Reaps `pid` on the event loop once it exits, so that no zombie remains.
void watch_exit(const asio::any_io_executor& ex, pid_t pid) {
  auto io = runtime::task_executor(ex);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    asio::co_spawn(io, reap_on_child_signal(pid), asio::detached);
    return;
  }
  asio::posix::stream_descriptor watched(io, pidfd);
  asio::co_spawn(io, reap_by_pidfd(std::move(watched), pid), asio::detached);
}

}  // namespace

asio::awaitable<std::pair<error_code, std::size_t>> LocalStream::read_some(
    asio::mutable_buffer buffer) {
  auto op = [&](auto& s) { return s.async_read_some(buffer, asio::as_tuple(asio::use_awaitable)); };
  auto [ec, n] = co_await std::visit(op, s_);
  co_return std::pair{ec, n};
}

asio::awaitable<std::pair<error_code, std::size_t>> LocalStream::write_some(
    asio::const_buffer buffer) {
  auto op = [&](auto& s) {
    return s.async_write_some(buffer, asio::as_tuple(asio::use_awaitable));
  };
  auto [ec, n] = co_await std::visit(op, s_);
  co_return std::pair{ec, n};
}

void LocalStream::close() {
  std::visit(
      [](auto& s) {
        error_code ignored;
        s.close(ignored);
      },
      s_);
}

asio::awaitable<std::expected<LocalStream, InstanceError>> tcp_connect(std::uint32_t port) {
  if (port == 0 || port > kMaxU16) co_return std::unexpected(InvalidPort{});
  auto ex = runtime::task_executor(co_await asio::this_coro::executor);
  asio::ip::tcp::socket socket(ex);
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(),
                                   static_cast<std::uint16_t>(port));
  auto [ec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(SpawnTcp{SystemError{ec.value()}});
  co_return LocalStream(std::move(socket));
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program file for `cmd`, found as execvp would find it; done before the
// fork, where the child may only make async-signal-safe calls.
std::expected<std::string, int> find_program(const std::string& cmd) {
  // No file name holds a NUL: the text before one names another program.
  if (cmd.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  if (cmd.empty()) return std::unexpected(ENOENT);
  if (cmd.find('/') != std::string::npos) return cmd;
  const char* env = ::getenv("PATH");
  const std::string path = env ? env : "/bin:/usr/bin";
  int error = ENOENT;
  std::size_t from = 0;
  for (;;) {
    const std::size_t to = std::min(path.find(':', from), path.size());
    const std::string dir = to == from ? "." : path.substr(from, to - from);
    const std::string candidate = dir + "/" + cmd;
    // A directory of that name cannot be started: the search goes on.
    if (is_directory(candidate))
      error = EACCES;
    else if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    else if (errno == EACCES)
      error = EACCES;
    if (to == path.size()) break;
    from = to + 1;
  }
  return std::unexpected(error);
}

// The highest descriptor number plus one that a fallback must cover: the
// limit of open descriptors. Taken before the fork.
int descriptor_bound() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

// In the forked child: marks every descriptor /proc lists from 3 up. The
// directory is read with the raw call into a buffer on the stack, since
// opendir and readdir allocate, which a child forked from a threaded process
// must not. False when /proc cannot be read.
bool mark_listed_descriptors() {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(struct dirent64) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(dir);
      return n == 0;
    }
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      int fd = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9' && fd < INT_MAX / 10; ++c) fd = fd * 10 + (*c - '0');
      if (*c == '\0' && c != entry->d_name && fd >= 3 && fd != dir)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
}

// In the forked child: every descriptor from 3 up is closed at the exec, so
// the program gets only 0 to 2, while the report pipe stays open for a failed
// exec. Marking instead of closing leaves /proc's listing unchanged while it
// is read.
bool close_others_at_exec(int bound) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  // Before Linux 5.11 the flag is unknown (EINVAL), before 5.9 the call.
  if (errno != ENOSYS && errno != EINVAL) return false;
  if (mark_listed_descriptors()) return true;
  // No /proc (a chroot, early boot): every number up to the limit.
  for (int fd = 3; fd < bound; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

// In the forked child: async-signal-safe calls only. Reports a failure as
// its errno on `report` and never returns.
[[noreturn]] void exec_child(const char* slave_name, const char* program, char* const argv[],
                             int report, int fd_bound, const struct rlimit& open_files) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The raw call: the C library refuses its own internal signals, which an
  // ignoring parent would otherwise pass on. SIG_DFL with no flags and an
  // empty mask is all zeros in the kernel's layout.
  const unsigned long dfl[4] = {};
  for (int sig = 1; sig < NSIG; ++sig)
    ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof(unsigned long));
  int fd = -1;
  if (::setsid() >= 0) fd = ::open(slave_name, O_RDWR);  // becomes the controlling terminal
  if (fd >= 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0 && ::dup2(fd, 0) >= 0 && ::dup2(fd, 1) >= 0 &&
      ::dup2(fd, 2) >= 0 && close_others_at_exec(fd_bound)) {
    // The program gets the open-file limit the daemon was given, not the
    // one it raised for itself.
    ::setrlimit(RLIMIT_NOFILE, &open_files);
    ::execve(program, argv, environ);
  }
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// A program started in a new terminal, or why it did not start; `pid` is that
// of the child forked, if any, which must be reaped either way.
struct StartedTty {
  std::expected<Fd, InstanceError> master;
  pid_t pid = -1;
};

template <class Case>
StartedTty fail_start(int error, pid_t pid = -1) {
  return StartedTty{std::unexpected(Case{SystemError{error}}), pid};
}

// Blocks until the program has started or failed to (a fork, then the read
// of the exec report): run on the blocking pool.
StartedTty start_in_terminal(const std::string& cmd, std::uint16_t rows, std::uint16_t cols) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (master.get() < 0) return fail_start<SpawnTty>(errno);
  char slave_name[128];
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0)
    return fail_start<SpawnTty>(errno);
  // Held until the program has its own copy, so that the master never reads
  // as hung up before the program runs.
  Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return fail_start<SpawnTty>(errno);

  // Sized before the start, so that the program's first look sees it.
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return fail_start<ResizeTty>(errno);

  auto program = find_program(cmd);
  if (!program) return fail_start<SpawnTtyCommand>(program.error());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail_start<SpawnTtyCommand>(errno);
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  char* argv[] = {const_cast<char*>(cmd.c_str()), nullptr};
  const int fd_bound = descriptor_bound();
  const struct rlimit open_files = base::open_files::inherited();
  const pid_t pid = ::fork();
  if (pid < 0) return fail_start<SpawnTtyCommand>(errno);
  if (pid == 0)
    exec_child(slave_name, program->c_str(), argv, report_write.get(), fd_bound, open_files);
  ::close(report_write.release());
  // The pipe closes at the exec (nothing read) or carries the child's errno.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) return fail_start<SpawnTtyCommand>(error, pid);
  return StartedTty{std::move(master), pid};
}

}  // namespace

asio::awaitable<std::expected<asio::posix::stream_descriptor, InstanceError>> spawn_tty(
    std::string cmd, std::uint16_t rows, std::uint16_t cols) {
  auto ex = runtime::task_executor(co_await asio::this_coro::executor);
  auto start = [cmd = std::move(cmd), rows, cols] { return start_in_terminal(cmd, rows, cols); };
  // Once forked, the child is reaped and the master kept or closed whatever
  // becomes of this wait: the start runs to its end.
  StartedTty started = co_await runtime::run_blocking_to_end(std::move(start));
  if (started.pid > 0) watch_exit(ex, started.pid);
  if (!started.master) co_return std::unexpected(std::move(started.master.error()));
  co_return asio::posix::stream_descriptor(ex, started.master->release());
}

asio::awaitable<std::expected<LocalStream, InstanceError>> tty_spawn(Tty tty) {
  if (tty.rows == 0 || tty.rows > kMaxU16 || tty.cols == 0 || tty.cols > kMaxU16)
    co_return std::unexpected(InvalidRowsCols{});
  auto master = co_await spawn_tty(std::move(tty.cmd), static_cast<std::uint16_t>(tty.rows),
                                   static_cast<std::uint16_t>(tty.cols));
  if (!master) co_return std::unexpected(std::move(master.error()));
  co_return LocalStream(std::move(*master));
}

}  // namespace corvanta::pfwd
