#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace crdt {

// Memory for the small records an op set makes by the ten thousand and never frees one by one
// (the entries of its map objects), handed out from blocks that grow from 4 KiB to blocks of
// huge pages. Allocated one at a time from the heap, a large document's entries took a page
// fault for every few dozen and a header each; here they are packed and, past the first
// megabytes, fault once per 2 MiB. A small document keeps small blocks.
//
// Everything is freed when the arena goes. A copy of an arena starts empty (what the original
// handed out stays the original's), and an arena never moves, since allocators point to it.
class NodeArena {
public:
    NodeArena() = default;
    NodeArena(const NodeArena&) : NodeArena() {}
    NodeArena& operator=(const NodeArena&) = delete;
    ~NodeArena();

    void* allocate(std::size_t bytes, std::size_t alignment);

private:
    struct Block {
        std::byte* start;
        std::size_t size;
    };
    void addBlock(std::size_t atLeast);

    std::vector<Block> blocks_;
    std::byte* next_ = nullptr;
    std::byte* end_ = nullptr;
};

// An allocator over a NodeArena for node-based containers whose nodes are never freed before
// the arena. Without an arena (as a copied container gets) it is the ordinary allocator, so a
// copy never points into the memory of the arena it was copied from.
template <class T>
class ArenaAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    ArenaAllocator() = default;
    explicit ArenaAllocator(NodeArena* arena) : arena_(arena) {}
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

    T* allocate(std::size_t count) {
        if (!arena_) return std::allocator<T>().allocate(count);
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(arena_->allocate(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        if (!arena_) std::allocator<T>().deallocate(block, count);
    }
    ArenaAllocator select_on_container_copy_construction() const { return ArenaAllocator(); }

    NodeArena* arena() const { return arena_; }
    template <class U>
    bool operator==(const ArenaAllocator<U>& other) const noexcept {
        return arena_ == other.arena();
    }

private:
    NodeArena* arena_ = nullptr;
};

}  // namespace crdt
