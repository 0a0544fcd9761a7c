// Asio set-up shared by the runtime and every component.
//
// GCC 12 TRAP: an aggregate temporary (a lambda-expression, or a struct built
// with braces and no constructor) anywhere inside an expression that contains
// co_await is destroyed twice. Never write
//     co_await spawn_blocking([p] { ... });      co_await save(store, State{...});
// bind it to a named local first:
//     auto job = [p] { ... };
//     co_await spawn_blocking(std::move(job));
// scripts/check-coawait.py (run by `make test`) looks for the pattern. Also
// keep initializer_list temporaries out of range-for loops that co_await, and
// never co_await inside the condition of if / while / for / switch (GCC 12
// can turn it into a trap instruction): `bool open = co_await rx.changed();
// if (!open) ...`. A coroutine first declared as a friend may get a garbage
// parameter in its frame: declare it as a free function first.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvanta {
namespace asio = boost::asio;
using boost::system::error_code;
}  // namespace corvanta
