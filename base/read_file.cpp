/*
 * Looks up and reads files with direct system calls; the two queries turn a failure into false,
 * while read_file() returns it as an IoError.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvanta::base {

namespace {

// A name with a NUL byte names no file: the system call would see a shorter one.
bool stat_path(const std::filesystem::path& path, struct stat& st) {
  if (path.native().find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return stat_path(path, st);
}

bool is_directory(const std::filesystem::path& path) {
  struct stat st {};
  return stat_path(path, st) && S_ISDIR(st.st_mode);
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string bytes;
  char buf[16384];
  for (;;) {
    // open() succeeds on a directory too; the failure then shows here, as EISDIR.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that arrives before any byte is read is no failure, so the read is tried again.
      if (errno == EINTR) continue;
      // close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace corvanta::base
