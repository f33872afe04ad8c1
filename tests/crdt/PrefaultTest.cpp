// Faulting in a block's pages beside the thread that fills it never changes what the block
// holds: neither what was written before nor what is written while the threads run, whatever
// the block's size and alignment.
#include "crdt/HugePageAllocator.h"
#include "crdt/Prefault.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace crdt {
namespace {

// Fresh memory, as a table's reserved room is: nothing has faulted its pages in yet.
class FreshBlock {
public:
    explicit FreshBlock(std::size_t entries) : entries_(entries), data_(HugePageAllocator<std::uint64_t>().allocate(entries)) {}
    ~FreshBlock() { HugePageAllocator<std::uint64_t>().deallocate(data_, entries_); }
    FreshBlock(const FreshBlock&) = delete;
    FreshBlock& operator=(const FreshBlock&) = delete;
    std::uint64_t* data() { return data_; }

private:
    std::size_t entries_;
    std::uint64_t* data_;
};

std::uint64_t patternAt(std::size_t i) { return i * 0x9e3779b97f4a7c15u + 1; }

std::size_t firstMismatch(const std::uint64_t* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] != patternAt(i)) return i;
    }
    return count;
}

struct Block {
    const char* name;
    std::size_t entries;
    std::size_t offset;  // entries skipped at the start, so the block need not start on a page
};

const Block kBlocks[] = {
    {"below the size worth threads", 8 << 10, 0},
    {"exactly the smallest prefaulted size", (4 << 20) / 8, 0},
    {"several huge pages and a partial page", (9 << 20) / 8 + 13, 0},
    {"starting inside a page", (6 << 20) / 8 + 5, 3},
};

TEST(PrefaultTest, WritesMadeWhileThePagesAreFaultedInAreKept) {
    for (const auto& block : kBlocks) {
        FreshBlock fresh(block.entries + block.offset);
        std::uint64_t* start = fresh.data() + block.offset;
        {
            Prefault prefault(start, block.entries * sizeof(std::uint64_t));
            for (std::size_t i = 0; i < block.entries; ++i) start[i] = patternAt(i);
        }
        EXPECT_EQ(firstMismatch(start, block.entries), block.entries) << block.name;
    }
}

TEST(PrefaultTest, WhatTheBlockHeldBeforeIsKept) {
    for (const auto& block : kBlocks) {
        FreshBlock fresh(block.entries + block.offset);
        std::uint64_t* start = fresh.data() + block.offset;
        for (std::size_t i = 0; i < block.entries; ++i) start[i] = patternAt(i);
        { Prefault prefault(start, block.entries * sizeof(std::uint64_t)); }
        EXPECT_EQ(firstMismatch(start, block.entries), block.entries) << block.name;
    }
}

}  // namespace
}  // namespace crdt
