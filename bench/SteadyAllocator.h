#pragma once
// Fixes glibc's allocator thresholds for the whole benchmark program, before any benchmark runs.
//
// Left to itself, glibc moves the size above which a block is mapped on its own, and the free
// memory at the top of the heap that it hands back to the system, each time a mapped block is
// freed: the thresholds then depend on the largest block some earlier, unrelated allocation
// happened to free. A workload that builds and drops megabytes per iteration (a scan's 10,000
// rows) either keeps its pages or gives them back and faults them in again every iteration,
// which alone changed such a row threefold between two versions with the same instruction
// count. Fixed at the ceiling glibc's own adjustment reaches, each row measures its code, as in
// a long-running process whose thresholds have long risen.
#include <malloc.h>

namespace bench {

inline const bool steadyAllocator = [] {
    constexpr int kMappedBlockBytes = 32 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    mallopt(M_TRIM_THRESHOLD, 2 * kMappedBlockBytes);
    return true;
}();

}  // namespace bench
