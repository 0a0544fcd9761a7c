// Owning pointers to handles of C libraries, freed with the library's own
// function: `CHandle<EVP_PKEY, EVP_PKEY_free>`, `CHandle<BIO, BIO_free>`.
#pragma once

#include <memory>

namespace corvanta::base {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace corvanta::base
