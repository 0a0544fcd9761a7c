// Blocking file-system queries and reading a whole file into memory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/io_error.h"

namespace corvanta::base {

// Whether the path's metadata can be read, following symbolic links (any
// failure counts as missing).
bool metadata_readable(const std::filesystem::path& path);

// An existing directory, following symbolic links.
bool is_directory(const std::filesystem::path& path);

// Every byte of the file; no size limit. Blocking: call it from the
// blocking pool.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

}  // namespace corvanta::base
