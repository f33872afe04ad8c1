// The arena hands out aligned, non-overlapping memory across its growing blocks (and for
// requests larger than a block), and containers on it follow the copy rule the op set relies
// on: a copy allocates from the ordinary heap, a move keeps the arena.
#include "crdt/NodeArena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace crdt {
namespace {

TEST(NodeArenaTest, HandsOutAlignedMemoryThatNeverOverlaps) {
    NodeArena arena;
    struct Piece {
        std::uintptr_t start;
        std::size_t size;
    };
    std::vector<Piece> pieces;
    const std::pair<std::size_t, std::size_t> requests[] = {{1, 1}, {24, 8}, {80, 16}, {3, 2}, {8 << 20, 64}};
    for (int round = 0; round < 40000; ++round) {
        auto [bytes, alignment] = requests[round % 4];
        if (round == 20000) std::tie(bytes, alignment) = requests[4];  // larger than any block
        auto* memory = static_cast<unsigned char*>(arena.allocate(bytes, alignment));
        auto start = reinterpret_cast<std::uintptr_t>(memory);
        ASSERT_EQ(start % alignment, 0u) << bytes << " bytes aligned to " << alignment;
        std::memset(memory, round & 0xff, bytes);  // all of it writable
        pieces.push_back({start, bytes});
    }
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        ASSERT_LE(pieces[i - 1].start + pieces[i - 1].size, pieces[i].start) << "pieces " << i - 1 << " and " << i;
    }
}

TEST(NodeArenaTest, CopiedMapsLeaveTheArenaAndMovedMapsKeepIt) {
    using Map = std::map<std::string, int, std::less<std::string>, ArenaAllocator<std::pair<const std::string, int>>>;
    NodeArena arena;
    Map original{Map::allocator_type(&arena)};
    for (int i = 0; i < 1000; ++i) original["key " + std::to_string(i)] = i;

    Map copy = original;
    EXPECT_EQ(copy.get_allocator().arena(), nullptr);
    EXPECT_EQ(copy, original);
    copy.erase("key 5");  // heap nodes are freed one by one
    EXPECT_EQ(copy.size(), 999u);

    Map moved = std::move(original);
    EXPECT_EQ(moved.get_allocator().arena(), &arena);
    EXPECT_EQ(moved.at("key 999"), 999);

    NodeArena arenaCopy = arena;  // starts empty: nothing of the original is freed through it
    EXPECT_NE(arenaCopy.allocate(16, 8), nullptr);
}

}  // namespace
}  // namespace crdt
