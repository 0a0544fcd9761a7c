// How freed memory goes back to the system. A device runs for months: one
// burst of large messages must not keep its memory after they are gone.
#pragma once

#include <cstddef>

namespace corvanta::base::memory {

// Blocks this large or larger are mapped on their own and unmapped when
// freed.
inline constexpr std::size_t kOwnMappingFrom = 256 * 1024;

// At most this many heaps ("arenas") for all threads. glibc gives each thread
// that allocates one of its own, up to eight per processor, and each keeps its
// free pages and a partly used top: with the workers, the blocking pool and
// gRPC's threads that is half a megabyte of private memory at rest and a
// megabyte under load. One heap saves no more than two. The per-thread
// caches still serve small blocks without a lock.
inline constexpr int kArenas = 2;

// Fixes the allocator's mapping threshold at `kOwnMappingFrom`. glibc raises
// it by itself to the size of the largest block freed (up to 32 MiB), after
// which such blocks stay in the heap for good. Call once, at start.
void map_large_blocks_apart();

// Bounds the arenas at `kArenas`, unless MALLOC_ARENA_MAX is set (an
// operator's own bound wins). Call once, at start, before any thread runs.
void bound_arenas();

// Hands the free pages inside the heap back to the system.
void release_free_pages();

}  // namespace corvanta::base::memory
