// The op id table against std::unordered_map over ids shaped like real ones (counter << 32 |
// actor), through many growths, with the cases a lookup must refuse.
#include "crdt/OpIdIndex.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace crdt {
namespace {

TEST(OpIdIndexTest, FindsWhatWasAddedThroughEveryGrowth) {
    std::mt19937_64 random(3);
    OpIdIndex index;
    std::unordered_map<std::uint64_t, std::uint32_t> model;
    for (std::uint32_t i = 0; i < 50000; ++i) {
        // Mostly consecutive counters of a few actors, as documents have, and some far apart.
        std::uint64_t counter = i % 5 == 0 ? random() % 0xffffffffu + 1 : i / 3 + 1;
        std::uint64_t id = counter << 32 | (random() % 4);
        bool added = index.emplace(id, i);
        EXPECT_EQ(added, model.emplace(id, i).second) << "id " << id;
    }
    ASSERT_EQ(index.size(), model.size());
    for (const auto& [id, value] : model) {
        ASSERT_TRUE(index.contains(id));
        EXPECT_EQ(index.at(id), value);  // a second emplace of an id kept the first value
    }
    for (std::uint64_t missing : {std::uint64_t{0}, std::uint64_t{1}, (std::uint64_t{0xfffffffe} << 32) | 9}) {
        EXPECT_EQ(index.find(missing), nullptr) << missing;
    }
    EXPECT_THROW(index.at(std::uint64_t{7} << 32 | 9), std::out_of_range);
    EXPECT_THROW(index.emplace(0, 1), std::invalid_argument);
}

TEST(OpIdIndexTest, EmptyAndReservedTablesFindNothing) {
    OpIdIndex empty;
    EXPECT_FALSE(empty.contains(std::uint64_t{1} << 32));
    OpIdIndex reserved;
    reserved.reserve(1000);
    EXPECT_FALSE(reserved.contains(std::uint64_t{1} << 32));
    EXPECT_EQ(reserved.size(), 0u);
}

}  // namespace
}  // namespace crdt
