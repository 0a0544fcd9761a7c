#include "pfwd/port_connector.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "runtime/task_set.h"

extern char** environ;

namespace corvanta::pfwd {

namespace {

using Kind = InstanceError::Kind;

constexpr std::uint32_t kMaxU16 = 65535;

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Waits for the exit of `pid` through its pidfd and collects its status, so
// that no zombie remains; other children (the reboot's command) are left to
// their own waiters.
asio::awaitable<void> reap(asio::posix::stream_descriptor pidfd, pid_t pid) {
  auto [ec] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
  (void)ec;
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
}

void watch_exit(const asio::any_io_executor& ex, pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;  // cannot happen for our own live child
  auto io = runtime::task_executor(ex);
  asio::posix::stream_descriptor watched(io, pidfd);
  asio::co_spawn(io, reap(std::move(watched), pid), asio::detached);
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
  if (port == 0 || port > kMaxU16) co_return std::unexpected(InstanceError::of(Kind::InvalidPort));
  auto ex = runtime::task_executor(co_await asio::this_coro::executor);
  asio::ip::tcp::socket socket(ex);
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(),
                                   static_cast<std::uint16_t>(port));
  auto [ec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(InstanceError::system_error(Kind::SpawnTcp, ec.value()));
  co_return LocalStream(std::move(socket));
}

namespace {

// The program file for `cmd`, found as execvp would find it; done before the
// fork, where the child may only make async-signal-safe calls.
std::expected<std::string, int> find_program(const std::string& cmd) {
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
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (errno == EACCES) error = EACCES;
    if (to == path.size()) break;
    from = to + 1;
  }
  return std::unexpected(error);
}

// In the forked child: async-signal-safe calls only. Reports a failure as
// its errno on `report` and never returns.
[[noreturn]] void exec_child(const char* slave_name, const char* program, char* const argv[],
                             int report) {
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
      ::dup2(fd, 2) >= 0 && ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    ::execve(program, argv, environ);
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::expected<asio::posix::stream_descriptor, InstanceError> spawn_tty(
    const asio::any_io_executor& ex, const std::string& cmd, std::uint16_t rows,
    std::uint16_t cols) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (master.fd < 0) return std::unexpected(InstanceError::system_error(Kind::SpawnTty, errno));
  char slave_name[128];
  if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0 ||
      ::ptsname_r(master.fd, slave_name, sizeof slave_name) != 0)
    return std::unexpected(InstanceError::system_error(Kind::SpawnTty, errno));
  // Held until the program has its own copy, so that the master never reads
  // as hung up before the program runs.
  Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.fd < 0) return std::unexpected(InstanceError::system_error(Kind::SpawnTty, errno));

  // Sized before the start, so that the program's first look sees it.
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master.fd, TIOCSWINSZ, &size) != 0)
    return std::unexpected(InstanceError::system_error(Kind::ResizeTty, errno));

  auto program = find_program(cmd);
  if (!program)
    return std::unexpected(InstanceError::system_error(Kind::SpawnTtyCommand, program.error()));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(InstanceError::system_error(Kind::SpawnTtyCommand, errno));
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  char* argv[] = {const_cast<char*>(cmd.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(InstanceError::system_error(Kind::SpawnTtyCommand, errno));
  if (pid == 0) exec_child(slave_name, program->c_str(), argv, report_write.fd);
  ::close(report_write.release());
  // The pipe closes at the exec (nothing read) or carries the child's errno.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.fd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  watch_exit(ex, pid);
  if (got == static_cast<ssize_t>(sizeof error))
    return std::unexpected(InstanceError::system_error(Kind::SpawnTtyCommand, error));
  return asio::posix::stream_descriptor(runtime::task_executor(ex), master.release());
}

asio::awaitable<std::expected<LocalStream, InstanceError>> tty_spawn(Tty tty) {
  if (tty.rows == 0 || tty.rows > kMaxU16 || tty.cols == 0 || tty.cols > kMaxU16)
    co_return std::unexpected(InstanceError::of(Kind::InvalidRowsCols));
  auto ex = co_await asio::this_coro::executor;
  auto master = spawn_tty(ex, tty.cmd, static_cast<std::uint16_t>(tty.rows),
                          static_cast<std::uint16_t>(tty.cols));
  if (!master) co_return std::unexpected(master.error());
  co_return LocalStream(std::move(*master));
}

}  // namespace corvanta::pfwd
