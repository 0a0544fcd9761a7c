#include "sdk_mqtt/security/fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <boost/system/system_error.hpp>

#include "base/read_file.h"
#include "runtime/blocking_pool.h"

namespace corvanta::sdk_mqtt {
namespace {}  // namespace

asio::awaitable<std::expected<std::string, base::IoError>> FileKeyFetcher::fetch() const {
  // The job is built outside the co_await expression: GCC 12 destroys a
  // moved-into lambda temporary of such an expression twice.
  auto read = [path = path_] { return base::read_file(path); };
  try {
    co_return co_await runtime::spawn_blocking(std::move(read));
  } catch (const boost::system::system_error& e) {
    // A cancelled wait is the caller's to see, not a failed read.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return std::unexpected(base::IoError::custom("Other", "background task failed"));
}

}  // namespace corvanta::sdk_mqtt
