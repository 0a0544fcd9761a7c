// UTF-8 checks and lossy decoding (invalid sequences become U+FFFD, one per
// maximal invalid subpart, as the state files and paths are read).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::base {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it does
// not start with one (empty input gives 0).
std::size_t utf8_sequence_length(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Where the first invalid sequence starts and how long it is; no length
// when the input ends in the middle of a sequence.
struct Utf8ErrorAt {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;
};
std::optional<Utf8ErrorAt> first_utf8_error(std::string_view s);

// Every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text for messages (its bytes are the operating system's).
inline std::string lossy_path(const std::filesystem::path& p) {
  return lossy_utf8(p.native());
}

}  // namespace corvanta::base
