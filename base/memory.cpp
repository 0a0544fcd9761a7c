#include "base/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace corvanta::base::memory {

void map_large_blocks_apart() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
}

void bound_arenas() {
  // glibc has read MALLOC_ARENA_MAX by now; mallopt would override it.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kArenas);
}

void release_free_pages() {
  malloc_trim(0);
}

}  // namespace corvanta::base::memory
