// Keeps the process's resident memory close to what it uses: after a burst (a flood of
// large datagrams, big scrapes, image decoding) glibc's allocator would otherwise keep the
// freed memory in per-thread arenas for good.
#ifndef TALLOWMARCH_PLATFORM_RUNTIME_MEMORY_H_
#define TALLOWMARCH_PLATFORM_RUNTIME_MEMORY_H_

#include <chrono>

namespace tallowmarch::runtime {

class Runtime;

// At most this many malloc arenas: threads share them instead of each keeping its own
// free memory.
inline constexpr int kMaxArenas = 2;
// How often the free memory of every arena goes back to the system.
inline constexpr std::chrono::seconds kTrimPeriod{10};

// Blocks of at least this size are mapped on their own and unmapped when freed: a large
// buffer (a scrape's piece, a big JSON reply) never stays resident in an arena after use.
// Fixed, because glibc otherwise raises the bound to the largest block freed so far.
inline constexpr int kMmapThreshold = 256 * 1024;

// Bounds the allocator's arenas and fixes kMmapThreshold. Call once, first thing in main,
// before threads start.
void LimitArenas();

// Hands the free memory of every arena back to the system (malloc_trim); safe at any time
// from any thread.
void TrimMemory();

// Runs TrimMemory on the runtime every kTrimPeriod, as the periodic job "memory trim".
void StartMemoryTrim(Runtime& rt);

}  // namespace tallowmarch::runtime

#endif  // TALLOWMARCH_PLATFORM_RUNTIME_MEMORY_H_
