#include "crdt/NodeArena.h"

#include "crdt/HugePageAllocator.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace crdt {

namespace {

constexpr std::size_t kFirstBlock = 4 << 10;
constexpr std::size_t kLargestBlock = 2 << 20;  // one huge page

}  // namespace

NodeArena::~NodeArena() {
    for (const Block& block : blocks_) {
        if (block.size >= kLargestBlock) {
            freeHugePageBlock(block.start, block.size);
        } else {
            ::operator delete(block.start);
        }
    }
}

void* NodeArena::allocate(std::size_t bytes, std::size_t alignment) {
    auto aligned = [&](std::byte* at) {
        auto address = reinterpret_cast<std::uintptr_t>(at);
        return reinterpret_cast<std::byte*>((address + alignment - 1) & ~(std::uintptr_t{alignment} - 1));
    };
    std::byte* start = next_ ? aligned(next_) : nullptr;
    if (!start || start + bytes > end_) {
        addBlock(bytes + alignment);
        start = aligned(next_);
    }
    next_ = start + bytes;
    return start;
}

// Each block twice the last, up to one huge page, so a document with a few keys spends a few
// kilobytes and a large one gets its entries in huge pages.
void NodeArena::addBlock(std::size_t atLeast) {
    std::size_t size = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
    size = std::max(size, atLeast);
    blocks_.reserve(blocks_.size() + 1);  // so the block cannot be lost if this throws
    auto* start = static_cast<std::byte*>(size >= kLargestBlock ? allocateHugePageBlock(size) : ::operator new(size));
    blocks_.push_back({start, size});
    next_ = start;
    end_ = start + size;
}

}  // namespace crdt
