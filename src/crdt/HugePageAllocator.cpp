#include "crdt/HugePageAllocator.h"

#include <sys/mman.h>

#include <cstdint>

namespace crdt {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mappedLength(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocateHugePageBlock(std::size_t bytes) {
    std::size_t length = mappedLength(bytes);
    // Mapped one huge page longer so an aligned start can be cut out of it: only aligned
    // 2 MiB ranges can become huge pages.
    void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<std::uintptr_t>(mapped);
    std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    std::uintptr_t end = start + length + kHugePage;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // Without transparent huge pages this fails and the block keeps small pages.
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void freeHugePageBlock(void* block, std::size_t bytes) { munmap(block, mappedLength(bytes)); }

}  // namespace crdt
