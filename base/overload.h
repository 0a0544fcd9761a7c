// One visitor from several lambdas, for std::visit over an error's kinds.
#pragma once

namespace corvanta::base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace corvanta::base
