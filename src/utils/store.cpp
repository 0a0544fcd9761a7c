#include "src/utils/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/debug.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "runtime/blocking_pool.h"
#include "src/utils/atomic_file.h"

namespace corvanta::daemon {
namespace {

using base::IoError;

constexpr std::string_view kTarget = "corvanta_edge_daemon::utils::store";

// A failure of the pool itself (an exception out of the job) is an I/O error
// of the operation; a cancelled wait still propagates as a cancellation.
template <class F>
auto guarded(F fn) {
  return [fn = std::move(fn)]() mutable -> decltype(fn()) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(IoError::custom("Other", e.what()));
    }
  };
}

}  // namespace

namespace store_detail {

asio::awaitable<std::expected<std::string, StoreError>> read_text(std::filesystem::path path) {
  // The job is a named local: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto job = guarded([path = std::move(path)]() -> std::expected<std::string, IoError> {
    // A load is the first touch of a file after a start: what a save killed
    // with the previous process left beside it goes now, not at the next save.
    remove_killed_save_leftovers(path);
    auto raw = base::read_file(path);
    if (!raw) return raw;
    return base::lossy_utf8(*raw);
  });
  auto bytes = co_await runtime::spawn_blocking(std::move(job));
  if (!bytes) co_return std::unexpected(StoreIoError{std::move(bytes.error())});
  co_return std::move(*bytes);
}

asio::awaitable<std::expected<void, StoreError>> write_text(std::filesystem::path path,
                                                            std::string text) {
  // The whole replacement is one job: a cancellation of the caller waits for
  // it, so no half-written temporary file is ever left behind.
  auto job =
      guarded([path = std::move(path), text = std::move(text)]() -> std::expected<void, IoError> {
        return write_file_atomic(path, text);
      });
  auto r = co_await runtime::run_blocking_to_end(std::move(job));
  if (!r) co_return std::unexpected(StoreIoError{std::move(r.error())});
  co_return std::expected<void, StoreError>{};
}

asio::awaitable<std::expected<void, StoreError>> remove_file(std::filesystem::path path) {
  auto job = guarded([path = std::move(path)]() -> std::expected<void, IoError> {
    if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  });
  auto r = co_await runtime::run_blocking_to_end(std::move(job));
  if (!r) co_return std::unexpected(StoreIoError{std::move(r.error())});
  co_return std::expected<void, StoreError>{};
}

void log_load_failure(const std::filesystem::path& path, const SerializerError& e) {
  base::log::error(kTarget, "Error loading '{}': {}\nLoading default value.",
                   base::lossy_path(path), base::log::own_lines(e.display()));
}

}  // namespace store_detail
}  // namespace corvanta::daemon
