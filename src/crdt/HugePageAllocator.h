#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace crdt {

// Memory of large blocks mapped on their own and marked for huge pages where the kernel offers
// them on request. Loading a large document writes tens of megabytes of op records and tables
// into fresh memory, and a page fault for each 4 KiB of it cost more than decoding the ops:
// a huge page takes one fault where small pages take 512. Small blocks come from the ordinary
// allocator. The memory behaves as ordinary memory either way; only how it is mapped differs.
void* allocateHugePageBlock(std::size_t bytes);
void freeHugePageBlock(void* block, std::size_t bytes);

template <class T>
class HugePageAllocator {
public:
    using value_type = T;

    // From half a huge page up: a smaller block would leave most of its page unused.
    static constexpr std::size_t kMinimumBytes = std::size_t{1} << 20;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        std::size_t bytes = count * sizeof(T);
        if (bytes < kMinimumBytes) return std::allocator<T>().allocate(count);
        return static_cast<T*>(allocateHugePageBlock(bytes));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        std::size_t bytes = count * sizeof(T);
        if (bytes < kMinimumBytes) {
            std::allocator<T>().deallocate(block, count);
        } else {
            freeHugePageBlock(block, bytes);
        }
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace crdt
