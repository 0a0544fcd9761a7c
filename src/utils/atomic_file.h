// Whole-file replacement that a crash or power loss cannot leave half done:
// the text goes to a temporary file in the same directory, which is fsynced,
// renamed over the target, and the directory fsynced. A reader sees either the
// old file or the new one.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/io_error.h"

namespace corvanta::daemon {

struct AtomicWriteOptions {
  // Mode of the new file. Unset: an existing file keeps its permission bits and
  // owner, a new one gets 0666 reduced by the umask. Set: the file has exactly
  // these bits from its creation on, whatever the umask (key files: 0600).
  std::optional<mode_t> mode;
};

// Replaces `path` with `data`. When `path` is a symbolic link the file it
// points to is replaced, not the link. On failure the temporary file is
// removed and the old file is left untouched. Blocking: call it from the
// blocking pool.
std::expected<void, base::IoError> write_file_atomic(const std::filesystem::path& path,
                                                     std::string_view data,
                                                     const AtomicWriteOptions& options = {});

}  // namespace corvanta::daemon
