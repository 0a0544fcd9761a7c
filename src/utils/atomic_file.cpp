#include "src/utils/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;
using base::IoError;

// Symbolic links are followed to the file they name, so that a linked
// configuration is replaced where it really lives and the link stays.
constexpr int kMaxLinkDepth = 40;

// The kernel's own rule for following a link (fs.protected_symlinks), which
// resolving links here would otherwise bypass: in a sticky, world-writable
// directory only a link of this user or of the directory's owner is followed,
// so that nobody can point a save at a file of ours through a planted link.
std::expected<void, IoError> may_follow(const fs::path& link, const struct stat& link_st) {
  if (link_st.st_uid == ::geteuid()) return {};
  const fs::path dir = link.has_parent_path() ? link.parent_path() : fs::path(".");
  struct stat dir_st;
  if (::stat(dir.c_str(), &dir_st) != 0) return std::unexpected(IoError::from_errno(errno));
  constexpr mode_t kSharedDir = S_ISVTX | S_IWOTH;
  if ((dir_st.st_mode & kSharedDir) != kSharedDir || dir_st.st_uid == link_st.st_uid) return {};
  return std::unexpected(IoError::from_errno(EACCES));
}

std::expected<fs::path, IoError> resolve_links(fs::path path) {
  for (int depth = 0;; ++depth) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;  // a new file (or a dangling link's target)
      return std::unexpected(IoError::from_errno(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    if (depth == kMaxLinkDepth) return std::unexpected(IoError::from_errno(ELOOP));
    if (auto allowed = may_follow(path, st); !allowed) return std::unexpected(allowed.error());
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(IoError::from_errno(errno));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link grew meanwhile
    }
    fs::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

constexpr std::size_t kSuffixLength = 16;

std::string temp_prefix(const std::string& name) {
  return "." + name + ".tmp-";
}

bool is_temp_of(std::string_view entry, const std::string& prefix) {
  if (!entry.starts_with(prefix) || entry.size() != prefix.size() + kSuffixLength) return false;
  entry.remove_prefix(prefix.size());
  return entry.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string random_suffix() {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    std::random_device rd;
    r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kSuffixLength, '0');
  for (int i = kSuffixLength - 1; i >= 0; --i, r >>= 4)
    out[static_cast<std::size_t>(i)] = kHex[r & 0xF];
  return out;
}

// Owns the temporary file until it has been renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  std::expected<void, IoError> create(const fs::path& dir, const std::string& name, mode_t mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path candidate = dir / (temp_prefix(name) + random_suffix());
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0) {
        if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
        continue;
      }
      // The lock marks the file as in use for the leftover sweep of another
      // save; one that swept it before the lock was taken is caught by the
      // name no longer naming this file. A file system without locks
      // (ENOLCK, EINVAL) leaves only that check.
      const bool swept = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      struct stat mine, named;
      if (!swept && ::fstat(fd, &mine) == 0 && ::stat(candidate.c_str(), &named) == 0 &&
          mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
        fd_ = fd;
        path_ = std::move(candidate);
        return {};
      }
      ::close(fd);
    }
    return std::unexpected(IoError::from_errno(EEXIST));
  }

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  std::expected<void, IoError> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    return {};
  }

  // The file now lives under its final name: nothing left to clean up.
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  fs::path path_;
};

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0)
      return std::unexpected(IoError::custom("WriteZero", "failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<void, IoError> sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto r = fsync_retry(fd);
  ::close(fd);
  // Some file systems cannot sync a directory; the rename is then as durable
  // as they make it.
  if (!r && r.error().code == EINVAL) return {};
  return r;
}

// Removes the temporary files of `name` that a save killed before its rename
// left behind; those of saves still running hold their lock and stay.
void remove_leftovers(const fs::path& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = temp_prefix(name);
  std::vector<fs::path> found;
  while (const dirent* e = ::readdir(d)) {
    if (is_temp_of(e->d_name, prefix)) found.push_back(dir / e->d_name);
  }
  ::closedir(d);
  for (const auto& p : found) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(p.c_str());
    ::close(fd);
  }
}

// Writes over the existing file itself: for files whose identity a rename
// would lose or that it cannot replace. Not atomic, but the only write that
// keeps a bind mount, other hard links or an owner we may not give away.
std::expected<void, IoError> write_in_place(const fs::path& path, std::string_view data,
                                            const AtomicWriteOptions& options) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto r = [&]() -> std::expected<void, IoError> {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    // Forced bits (key files) are in place before the first byte is.
    if (options.mode && (st.st_mode & 07777) != *options.mode && ::fchmod(fd, *options.mode) != 0)
      return std::unexpected(IoError::from_errno(errno));
    if (auto w = write_all(fd, data); !w) return w;
    if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
      return std::unexpected(IoError::from_errno(errno));
    return fsync_retry(fd);
  }();
  if (::close(fd) != 0 && errno != EINTR && r) return std::unexpected(IoError::from_errno(errno));
  return r;
}

// The temporary file, renamed over the target: the one save a crash cannot
// leave half done. `existing` is the target's status when there is one.
std::expected<void, IoError> replace_file(const fs::path& target, const fs::path& dir,
                                          std::string_view data, const AtomicWriteOptions& options,
                                          const struct stat* existing) {
  const bool exists = existing != nullptr;

  // Until the final bits are set the file is readable by its owner only, so
  // a key or a restricted file never shows wider permissions.
  const mode_t create_mode = (options.mode || exists) ? 0600 : 0666;
  TempFile temp;
  if (auto r = temp.create(dir, target.filename().string(), create_mode); !r) return r;

  if (exists) {
    struct stat mine;
    if (::fstat(temp.fd(), &mine) != 0) return std::unexpected(IoError::from_errno(errno));
    // The owner is copied first: changing it may clear set-id bits that the
    // mode below sets again.
    if ((mine.st_uid != existing->st_uid || mine.st_gid != existing->st_gid) &&
        ::fchown(temp.fd(), existing->st_uid, existing->st_gid) != 0)
      return std::unexpected(IoError::from_errno(errno));
  }
  if (options.mode || exists) {
    const mode_t mode = options.mode ? *options.mode : (existing->st_mode & 07777);
    if (::fchmod(temp.fd(), mode) != 0) return std::unexpected(IoError::from_errno(errno));
  }

  if (auto r = write_all(temp.fd(), data); !r) return r;
  if (auto r = fsync_retry(temp.fd()); !r) return r;
  if (auto r = temp.close(); !r) return r;
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return std::unexpected(IoError::from_errno(errno));
  temp.release();
  return sync_directory(dir);
}

// Failures of the temporary-file path that an in-place write avoids: a
// directory we may not write, an owner we may not give the new file, a
// target that is a mount point of its own.
bool in_place_helps(int code) {
  return code == EACCES || code == EPERM || code == EBUSY;
}

}  // namespace

void remove_killed_save_leftovers(const std::filesystem::path& path) {
  auto target = resolve_links(path);
  if (!target || !target->has_filename()) return;
  fs::path dir = target->parent_path();
  if (dir.empty()) dir = ".";
  remove_leftovers(dir, target->filename().string());
}

std::expected<void, base::IoError> write_file_atomic(const std::filesystem::path& path,
                                                     std::string_view data,
                                                     const AtomicWriteOptions& options) {
  auto target = resolve_links(path);
  if (!target) return std::unexpected(target.error());
  if (!target->has_filename()) return std::unexpected(IoError::from_errno(EISDIR));

  struct stat existing;
  bool exists = false;
  if (::stat(target->c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    exists = true;
    // A file this process may not write stays as it is, although the
    // directory would allow replacing it.
    const int probe = ::open(target->c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return std::unexpected(IoError::from_errno(errno));
    ::close(probe);
  } else if (errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno));
  }

  fs::path dir = target->parent_path();
  if (dir.empty()) dir = ".";
  remove_leftovers(dir, target->filename().string());

  // Another name of the file would keep the old content.
  if (exists && existing.st_nlink > 1) return write_in_place(*target, data, options);
  auto replaced = replace_file(*target, dir, data, options, exists ? &existing : nullptr);
  // Only while the old file is still in place: a failure after the rename
  // (syncing the directory) has nothing left to write.
  struct stat now;
  if (!replaced && exists && in_place_helps(replaced.error().code) &&
      ::stat(target->c_str(), &now) == 0 && now.st_ino == existing.st_ino &&
      now.st_dev == existing.st_dev)
    return write_in_place(*target, data, options);
  return replaced;
}

}  // namespace corvanta::daemon
