// Tables on the huge-page allocator behave as ordinary vectors on either side of the size where
// their blocks start to be mapped on their own, and the mapped blocks start on a huge-page
// boundary (only whole aligned 2 MiB ranges can become huge pages).
#include "crdt/HugePageAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace crdt {
namespace {

using Table = std::vector<std::uint64_t, HugePageAllocator<std::uint64_t>>;
constexpr std::size_t kEntriesAtThreshold = HugePageAllocator<std::uint64_t>::kMinimumBytes / sizeof(std::uint64_t);

bool holdsItsIndexes(const Table& table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] != i) return false;
    }
    return true;
}

TEST(HugePageAllocatorTest, TablesGrowCopyAndShrinkAcrossTheThreshold) {
    Table table;
    for (std::size_t i = 0; i < 3 * kEntriesAtThreshold; ++i) table.push_back(i);  // reallocates across it
    EXPECT_TRUE(holdsItsIndexes(table));

    Table copy = table;
    copy.back() = 0;
    EXPECT_EQ(table.back(), 3 * kEntriesAtThreshold - 1) << "a copy shares no memory with its source";

    table.resize(10);
    table.shrink_to_fit();  // back to a small block from the ordinary allocator
    EXPECT_TRUE(holdsItsIndexes(table));
    EXPECT_EQ(table.size(), 10u);

    Table zeroed(kEntriesAtThreshold + 1, 0);
    EXPECT_EQ(std::accumulate(zeroed.begin(), zeroed.end(), std::uint64_t{0}), 0u);
}

TEST(HugePageAllocatorTest, MappedBlocksStartOnAHugePageBoundary) {
    constexpr std::uintptr_t hugePage = 2 << 20;
    for (std::size_t entries : {kEntriesAtThreshold, kEntriesAtThreshold + 1, 5 * kEntriesAtThreshold + 7}) {
        Table table(entries);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.data()) % hugePage, 0u) << entries << " entries";
        table.back() = 1;  // the whole requested length is usable
        EXPECT_EQ(table.back(), 1u);
    }
}

}  // namespace
}  // namespace crdt
