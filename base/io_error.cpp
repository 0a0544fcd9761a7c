/*
 * Turns errno values and std::error_code into IoError values and renders them as display and debug
 * text. The code decides which text is used: a non-zero one is looked up from the system at each
 * rendering, while 0 means that the stored message is shown.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

#include "base/debug.h"

namespace corvanta::base {
namespace {

const char* kind_of(int err) {
  switch (err) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    // On Linux EAGAIN has the same value and lands here too; a second case label for it would not
    // compile.
    case EWOULDBLOCK:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    default:
      return "Uncategorized";
  }
}

std::string os_text(int err) {
  char buf[256];
  // Relies on the GNU strerror_r, which returns a pointer to the text. That may be a static string
  // instead of buf, so the result is built from the pointer.
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace

IoError IoError::from_errno(int err) {
  return IoError{err, kind_of(err), {}};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // On POSIX systems both categories carry errno values. Others number their errors in their own
  // way, so their message is kept instead of the number.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  return custom("Other", ec.message());
}

IoError IoError::custom(std::string kind, std::string message) {
  return IoError{0, std::move(kind), std::move(message)};
}

std::string IoError::display() const {
  if (code != 0) return os_text(code) + " (os error " + std::to_string(code) + ")";
  return message;
}

std::string debug(const IoError& e) {
  if (e.code != 0)
    return DebugStruct("Os")
        .field("code", std::to_string(e.code))
        .field("kind", e.kind)
        .field("message", debug_quote(os_text(e.code)))
        .finish();
  return DebugStruct("Custom")
      .field("kind", e.kind)
      .field("error", debug_quote(e.message))
      .finish();
}

}  // namespace corvanta::base
