// The op id index against std::unordered_map over ids shaped like real ones (counter << 32 |
// actor): which ids land in an actor's array and which in the hashed table, through growth and
// loads, with the ids a lookup must refuse.
#include "crdt/OpIdIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>

namespace crdt {
namespace {

using Ids = std::vector<std::uint64_t>;

constexpr std::uint64_t kLargestCounter = 0xffffffffu;

std::uint64_t opId(std::uint64_t counter, std::uint32_t actor) { return counter << 32 | actor; }

// Counters first, first + step, ... up to last, of one actor.
Ids counters(std::uint32_t actor, std::uint64_t first, std::uint64_t last, std::uint64_t step = 1) {
    Ids ids;
    for (std::uint64_t counter = first; counter <= last; counter += step) ids.push_back(opId(counter, actor));
    return ids;
}

Ids joined(std::initializer_list<Ids> parts) {
    Ids ids;
    for (const Ids& part : parts) ids.insert(ids.end(), part.begin(), part.end());
    return ids;
}

// Each actor's counters taken in turn, as authors sharing a document take the next counter.
Ids interleaved(std::uint32_t actors, std::uint64_t count) {
    Ids ids;
    for (std::uint64_t counter = 1; counter <= count; ++counter) ids.push_back(opId(counter, counter % actors));
    return ids;
}

// Authors taking turns, each making a change of `opsPerChange` ops at the next counters.
Ids turns(std::uint32_t actors, std::uint64_t opsPerChange, std::uint64_t changes) {
    Ids ids;
    for (std::uint64_t change = 0; change < changes; ++change) {
        Ids ops = counters(change % actors, change * opsPerChange + 1, (change + 1) * opsPerChange);
        ids.insert(ids.end(), ops.begin(), ops.end());
    }
    return ids;
}

Ids shuffled(Ids ids) {
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(5));
    return ids;
}

// Ids near and far from those held (before an actor's first counter, past its last, the largest
// counter, unknown actors), for checking that whatever is not held is not found.
Ids probesAround(const std::unordered_map<std::uint64_t, std::uint32_t>& held) {
    Ids probes = {0, 1, opId(1, 7777), opId(kLargestCounter, 0), opId(kLargestCounter, 0xffffffffu),
                  opId(0x7fffffff, 0), ~std::uint64_t{0}};
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> range;  // actor -> first, last
    for (const auto& [id, value] : held) {
        auto it = range.try_emplace(static_cast<std::uint32_t>(id), id >> 32, id >> 32).first;
        it->second.first = std::min(it->second.first, id >> 32);
        it->second.second = std::max(it->second.second, id >> 32);
    }
    for (const auto& [actor, span] : range) {
        for (std::uint64_t counter : {span.first - 1, span.second + 1, span.second + 100000, span.first + kLargestCounter / 2}) {
            probes.push_back(opId(counter & kLargestCounter, actor));
        }
    }
    return probes;
}

struct Case {
    const char* name;
    Ids laidOut;   // ids a load announces before adding them (added first, in this order)
    Ids added;     // then added one by one, as ops made or received later are
    std::size_t hashed;
};

TEST(OpIdIndexTest, DenseIdsGoToArraysAndTheRestToTheHashedTable) {
    const Case cases[] = {
        {"one author, loaded", counters(0, 1, 20000), {}, 0},
        {"one author, ops made one by one", {}, counters(0, 1, 20000), 0},
        {"a load, then ops at the author's next counters", counters(0, 1, 5000), counters(0, 5001, 40000), 0},
        {"a loaded author's ids out of order", shuffled(counters(0, 1, 5000)), {}, 0},
        {"three authors sharing the counters, loaded", interleaved(3, 30000), {}, 0},
        {"three authors sharing the counters, one by one", {}, interleaved(3, 30000), 0},
        {"an author whose counters are spread thin, loaded", counters(1, 100, 100000, 100), {}, 1000},
        {"an author whose counters are spread thin, one by one", {}, counters(1, 100, 100000, 100), 999},
        {"a counter far past its author's others", {}, joined({counters(0, 1, 1000), {opId(kLargestCounter, 0)}}), 1},
        {"counters below the first one seen", {}, joined({counters(0, 500, 1000), counters(0, 1, 499)}), 499},
        {"counters below the first one seen, loaded", joined({counters(0, 500, 1000), counters(0, 1, 499)}), {}, 0},
        {"ids in any order after a load", counters(2, 1, 1000), shuffled(counters(2, 1001, 3000)), std::size_t(-1)},
        {"authors taking turns", {}, turns(3, 20, 2000), 0},
        {"authors taking turns, loaded", turns(3, 20, 2000), {}, 0},
        {"many authors with a few ops each", {}, turns(1000, 5, 1000), 0},
        {"many authors, loaded", turns(1000, 5, 1000), {}, 0},
        {"authors each owning a far part of the counters", {}, interleaved(1000, 5000), 4000},
        {"an actor number far beyond the others", {}, joined({counters(0, 1, 10), counters(0xfffffff0u, 1, 10)}), 10},
        {"the same ids twice", counters(0, 1, 100),
         joined({counters(0, 1, 100), counters(0, 5000, 5010), counters(0, 5000, 5010)}), 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpIdIndex index;
        std::unordered_map<std::uint64_t, std::uint32_t> model;
        std::uint32_t actors = 0;
        for (std::uint64_t id : c.laidOut) actors = std::max(actors, static_cast<std::uint32_t>(id) + 1);
        OpIdIndex::Layout layout(actors);
        for (std::uint64_t id : c.laidOut) layout.add(id);
        index.reserve(layout);
        std::uint32_t value = 0;
        for (const Ids* ids : {&c.laidOut, &c.added}) {
            for (std::uint64_t id : *ids) {
                bool added = index.emplace(id, value);
                ASSERT_EQ(added, model.emplace(id, value).second) << "id " << id;
                ++value;
            }
        }
        ASSERT_EQ(index.size(), model.size());
        if (c.hashed != std::size_t(-1)) {
            EXPECT_EQ(index.hashedSize(), c.hashed);
        }
        for (const auto& [id, expected] : model) {
            const std::uint32_t* found = index.find(id);
            ASSERT_NE(found, nullptr) << "id " << id;
            ASSERT_EQ(*found, expected) << "id " << id;  // a second emplace kept the first value
        }
        for (std::uint64_t probe : probesAround(model)) {
            if (!model.count(probe)) {
                EXPECT_EQ(index.find(probe), nullptr) << "probe " << probe;
            }
        }
    }
}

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
    EXPECT_GT(index.hashedSize(), 0u);
    EXPECT_LT(index.hashedSize(), model.size());
    for (const auto& [id, value] : model) {
        ASSERT_TRUE(index.contains(id));
        EXPECT_EQ(index.at(id), value);
    }
    EXPECT_THROW(index.at(std::uint64_t{7} << 32 | 9), std::out_of_range);
    EXPECT_THROW(index.emplace(0, 1), std::invalid_argument);
}

TEST(OpIdIndexTest, EveryValueIsKeptEvenTheLargest) {
    OpIdIndex index;
    const std::uint32_t values[] = {0, 1, 0xfffffffeu, 0xffffffffu};
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(index.emplace(opId(i + 1, 0), values[i]));
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(index.at(opId(i + 1, 0)), values[i]);
    EXPECT_FALSE(index.emplace(opId(4, 0), 3));
    EXPECT_EQ(index.at(opId(4, 0)), 0xffffffffu);
}

TEST(OpIdIndexTest, EmptyAndLaidOutIndexesFindNothing) {
    OpIdIndex empty;
    EXPECT_FALSE(empty.contains(opId(1, 0)));
    EXPECT_FALSE(empty.contains(0));
    OpIdIndex laidOut;
    OpIdIndex::Layout layout(2);
    for (std::uint64_t id : joined({counters(0, 1, 1000), counters(1, 10, 1000000, 1000), {opId(1, 9)}})) layout.add(id);
    laidOut.reserve(layout);
    EXPECT_EQ(laidOut.size(), 0u);
    for (std::uint64_t id : {opId(1, 0), opId(500, 0), opId(10, 1), opId(1, 9), std::uint64_t{0}}) {
        EXPECT_FALSE(laidOut.contains(id)) << id;
    }
}

}  // namespace
}  // namespace crdt
