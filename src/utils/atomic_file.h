// Whole-file replacement that a crash or power loss cannot leave half done:
// the text goes to a temporary file in the same directory, which is fsynced,
// renamed over the target, and the directory fsynced. A reader sees either the
// old file or the new one. Where a rename would lose the file's identity or
// cannot replace it (a file bind-mounted on its own, several hard links, an
// owner we may not give away, a directory we may not write) the existing file
// is written over in place instead.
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
// points to is replaced, not the link; as the kernel does, a link in a sticky,
// world-writable directory is followed only when this user or the directory's
// owner made it, and otherwise the save is refused (EACCES). A file this
// process may not write is refused. On failure the temporary file is removed
// and, unless the write was in place, the old file is left untouched. Temporary files of `path`
// that an earlier, killed save left behind are removed first. Blocking: call
// it from the blocking pool.
std::expected<void, base::IoError> write_file_atomic(const std::filesystem::path& path,
                                                     std::string_view data,
                                                     const AtomicWriteOptions& options = {});

// Removes the temporary files of `path` that a save killed before its rename
// left behind (those of saves still running stay), following symbolic links
// as a save does. The target itself need not exist: a first save killed
// leaves only its temporary file. Blocking: call it from the blocking pool.
void remove_killed_save_leftovers(const std::filesystem::path& path);

}  // namespace corvanta::daemon
