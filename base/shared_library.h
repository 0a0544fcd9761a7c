// A shared library opened when first needed rather than by the loader at
// start: for libraries of rare paths that bring many others with them.
#pragma once

#include <dlfcn.h>

namespace corvanta::base {

class SharedLibrary {
 public:
  // Opened for good: the functions bound from it stay valid.
  explicit SharedLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

  // Points `fn` at the library's function `name`.
  template <class Fn>
  void bind(Fn& fn, const char* name) {
    fn = handle_ ? reinterpret_cast<Fn>(::dlsym(handle_, name)) : nullptr;
    complete_ = complete_ && fn != nullptr;
  }

  // Opened, and every bound function found.
  bool complete() const { return handle_ != nullptr && complete_; }

 private:
  void* handle_;
  bool complete_ = true;
};

}  // namespace corvanta::base
