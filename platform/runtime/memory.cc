/*
 * Sets glibc's malloc limits through mallopt and returns free memory with a periodic malloc_trim.
 */
#include "platform/runtime/memory.h"

#include <malloc.h>

#include "platform/runtime/periodic.h"

namespace tallowmarch::runtime {

void LimitArenas() {
  mallopt(M_ARENA_MAX, kMaxArenas);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

// The 0 keeps no spare space at the heap's top.
void TrimMemory() { malloc_trim(0); }

void StartMemoryTrim(Runtime& rt) { StartPeriodic(rt, "memory trim", kTrimPeriod, TrimMemory); }

}  // namespace tallowmarch::runtime
