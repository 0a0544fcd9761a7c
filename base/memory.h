// How freed memory goes back to the system. A device runs for months: one
// burst of large messages must not keep its memory after they are gone.
#pragma once

#include <cstddef>

namespace corvanta::base::memory {

// Blocks this large or larger are mapped on their own and unmapped when
// freed.
inline constexpr std::size_t kOwnMappingFrom = 256 * 1024;

// Fixes the allocator's mapping threshold at `kOwnMappingFrom`. glibc raises
// it by itself to the size of the largest block freed (up to 32 MiB), after
// which such blocks stay in the heap for good. Call once, at start.
void map_large_blocks_apart();

// Hands the free pages inside the heap back to the system.
void release_free_pages();

}  // namespace corvanta::base::memory
