// An operating-system I/O failure as a value: errno and its text, or a custom
// message of some kind. Display: "No such file or directory (os error 2)".
// Debug: Os { code: 2, kind: NotFound, message: "No such file or directory" }.
#pragma once

#include <string>
#include <system_error>

namespace corvanta::base {

struct IoError {
  int code = 0;         // errno; 0 for a custom error
  std::string kind;     // "NotFound", "PermissionDenied", "WriteZero", "Other", ...
  std::string message;  // custom errors only

  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);
  static IoError custom(std::string kind, std::string message);

  bool is_not_found() const { return code == ENOENT; }
  std::string display() const;
};

std::string debug(const IoError& e);

}  // namespace corvanta::base
