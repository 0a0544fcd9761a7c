/*
 * Binds the server's Unix-domain socket and removes its file again at the end. bind_uds tries the
 * bind, clears the path once if the address is in use, tries again, and records the device and
 * inode of the file it made. remove_uds_if_ours compares both before it unlinks. The two removals
 * run as blocking jobs away from the coroutine and report plain errno values, which become
 * IoErrors here.
 */
#include "src/services/grpc/uds_listener.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/log.h"
#include "base/utf8.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

namespace {

constexpr std::string_view kRemovingUds = "Removing UDS file: {}";

base::IoError background_task_failed() {
  return base::IoError::custom("Other", "background task failed");
}

// -1 with errno set on failure.
int bind_once(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path must fit with its ending zero: Linux gives sun_path 108 bytes, so 107 characters is
  // the longest.
  if (text.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close may overwrite errno, and the caller decides on the retry by it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Removes whatever file is at `path` (a directory is not removed: EISDIR).
int remove_file_in_the_way(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

asio::awaitable<std::expected<UdsListener, base::IoError>> bind_uds(std::filesystem::path path) {
  int fd = bind_once(path);
  if (fd < 0 && errno == EADDRINUSE) {
    int removed = 0;
    try {
      auto job = [path] { return remove_file_in_the_way(path); };
      removed = co_await runtime::spawn_blocking(std::move(job));
    } catch (const boost::system::system_error&) {
      throw;  // cancelled: the run is being dropped
    } catch (const std::exception&) {
      co_return std::unexpected(background_task_failed());
    }
    if (removed != 0) co_return std::unexpected(base::IoError::from_errno(removed));
    fd = bind_once(path);
  }
  // errno is still that of the latest bind_once, as nothing runs between that call and this line.
  if (fd < 0) co_return std::unexpected(base::IoError::from_errno(errno));
  struct stat st {};
  // The file is looked up by path because fstat on a socket descriptor describes the socket, not
  // the file bound to it.
  if (::listen(fd, SOMAXCONN) != 0 || ::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::close(fd);
    co_return std::unexpected(base::IoError::from_errno(err));
  }
  co_return UdsListener{fd, std::move(path), st.st_dev, st.st_ino};
}

asio::awaitable<std::expected<bool, base::IoError>> remove_uds_if_ours(UdsListener listener) {
  // The job gives 0 when it removed the file, -1 when there was nothing of ours to remove, else
  // the errno. A file already gone is no error.
  auto job = [listener]() -> int {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to our socket does not count as the socket.
    if (::lstat(listener.path.c_str(), &st) != 0) return errno == ENOENT ? -1 : errno;
    if (!S_ISSOCK(st.st_mode) || st.st_dev != listener.device || st.st_ino != listener.inode)
      return -1;
    base::log::debug(texts::kServerTarget, kRemovingUds, base::lossy_path(listener.path));
    if (::unlink(listener.path.c_str()) != 0) return errno;
    return 0;
  };
  int result = 0;
  try {
    result = co_await runtime::run_blocking_to_end(std::move(job));
  } catch (const std::exception&) {
    co_return std::unexpected(background_task_failed());
  }
  if (result > 0) co_return std::unexpected(base::IoError::from_errno(result));
  co_return result == 0;
}

}  // namespace corvanta::daemon
