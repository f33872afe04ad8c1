// The in-place vector against std::vector doing the same inserts and erases, across the step
// from its in-place entries to the heap, and its copies and moves from either side of it.
#include "crdt/SmallVector.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace crdt {
namespace {

using Ids = SmallVector<std::uint64_t, 1>;

std::vector<std::uint64_t> contents(const Ids& ids) { return {ids.begin(), ids.end()}; }

TEST(SmallVectorTest, InsertsAndErasesLikeAVector) {
    std::mt19937 random(7);
    for (std::size_t length : {0, 1, 2, 3, 17}) {
        Ids ids;
        std::vector<std::uint64_t> model;
        for (std::size_t i = 0; i < length; ++i) {
            std::size_t at = random() % (model.size() + 1);
            ids.insert(ids.begin() + at, i + 100);
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), i + 100);
            ASSERT_EQ(contents(ids), model) << "after inserting " << i << " of " << length;
        }
        std::vector<std::uint64_t> reversed(ids.rbegin(), ids.rend());
        EXPECT_EQ(reversed, std::vector<std::uint64_t>(model.rbegin(), model.rend()));
        while (!model.empty()) {
            std::size_t at = random() % model.size();
            ids.erase(ids.begin() + at);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            ASSERT_EQ(contents(ids), model) << "erasing from " << length;
        }
        EXPECT_TRUE(ids.empty());
    }
}

TEST(SmallVectorTest, CopiesAndMovesKeepTheirEntriesOnEitherSideOfTheHeap) {
    for (std::size_t length : {0, 1, 2, 9}) {
        Ids original;
        for (std::size_t i = 0; i < length; ++i) original.push_back(i * 3 + 1);
        std::vector<std::uint64_t> expected = contents(original);

        Ids copy = original;
        copy.push_back(99);  // the copy owns its entries: growing it leaves the original alone
        EXPECT_EQ(contents(original), expected);

        Ids assigned{5, 6, 7};
        assigned = original;
        EXPECT_EQ(contents(assigned), expected);

        Ids moved = std::move(original);
        EXPECT_EQ(contents(moved), expected);
        EXPECT_TRUE(original.empty());
        original.push_back(1);  // a moved-from vector is usable again
        EXPECT_EQ(contents(original), std::vector<std::uint64_t>{1});

        Ids target{8};
        target = std::move(moved);
        EXPECT_EQ(contents(target), expected);
        EXPECT_TRUE(target == assigned);
    }
}

}  // namespace
}  // namespace crdt
