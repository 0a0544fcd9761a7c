// The process's limit of open descriptors. Local clients, the broker link,
// the REST client and the terminal sessions all draw on the one limit, and the
// soft limit a daemon inherits (often 1024) is far below what the system
// allows it.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace corvanta::base::open_files {

// Raises the soft limit to the hard one and remembers the soft limit that was
// inherited. Call once, at start, before any thread runs.
void raise_limit();

// The soft limit now.
std::size_t limit();

// The limits as they were inherited, for the programs the daemon starts: a
// program that still uses select() fails on descriptors above 1023.
struct rlimit inherited();

}  // namespace corvanta::base::open_files
