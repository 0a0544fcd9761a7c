// Reading a whole file into memory, as one blocking call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/io_error.h"

namespace corvanta::base {

// Every byte of the file; no size limit. Blocking: call it from the
// blocking pool.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

}  // namespace corvanta::base
