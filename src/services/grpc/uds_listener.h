// Our own Unix-domain listener for the gRPC server: gRPC's own unlinks any
// file at the path before binding and again at shutdown. Here only a stale
// socket is replaced, and only the socket we bound is removed.
#pragma once

#include <expected>
#include <filesystem>

#include <sys/types.h>

#include "base/io_error.h"
#include "runtime/runtime.h"

namespace corvanta::daemon {

struct UdsListener {
  int fd = -1;  // listening, non-blocking; owned by whoever takes it
  std::filesystem::path path;
  dev_t device = 0;  // of the socket file we bound
  ino_t inode = 0;
};

// Binds and listens at `path`. When the address is in use and the file there
// is a socket (an earlier run's, or another process's), it is removed on the
// blocking pool and the bind tried once more; anything else at the path is
// left alone and the address-in-use error returned.
asio::awaitable<std::expected<UdsListener, base::IoError>> bind_uds(std::filesystem::path path);

// After a graceful end: removes the file when it is still the socket we
// bound (same device and inode); a file put there since is left alone.
// Whether it removed anything.
asio::awaitable<std::expected<bool, base::IoError>> remove_uds_if_ours(UdsListener listener);

}  // namespace corvanta::daemon
