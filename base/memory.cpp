#include "base/memory.h"

#include <malloc.h>

namespace corvanta::base::memory {

void map_large_blocks_apart() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
}

void release_free_pages() {
  malloc_trim(0);
}

}  // namespace corvanta::base::memory
