// Our own Unix-domain listener for the gRPC server: gRPC's own unlinks any
// file at the path before binding and again at shutdown. Here the file is
// removed only when the address is in use, and at the end only the socket we
// bound is removed.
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

// Binds and listens at `path`. When the address is in use (a socket left by
// an earlier run, another process's, or a file of any other kind), the file
// there is removed on the blocking pool and the bind tried once more; a
// failed removal (a directory) returns its own error.
asio::awaitable<std::expected<UdsListener, base::IoError>> bind_uds(std::filesystem::path path);

// After a graceful end: removes the file when it is still the socket we
// bound (same device and inode); a file put there since is left alone.
// Whether it removed anything.
asio::awaitable<std::expected<bool, base::IoError>> remove_uds_if_ours(UdsListener listener);

}  // namespace corvanta::daemon
