// The change hash table finds each change by its hash through many growths, and finds nothing
// for hashes it was not given, including ones that share a first half with a known hash.
#include "crdt/ChangeHashIndex.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace crdt {
namespace {

TEST(ChangeHashIndexTest, FindsEveryChangeByItsHashAndNothingElse) {
    std::mt19937 random(11);
    std::vector<ChangeHash> hashes;
    auto hashOf = [&](std::uint32_t number) -> const ChangeHash& { return hashes[number]; };
    ChangeHashIndex index;
    EXPECT_FALSE(index.find(ChangeHash{}, hashOf).has_value());
    for (std::uint32_t number = 0; number < 20000; ++number) {
        ChangeHash hash;
        for (auto& byte : hash.bytes) byte = static_cast<std::uint8_t>(random());
        hashes.push_back(hash);
        index.add(number, hashOf);
    }
    for (std::uint32_t number = 0; number < hashes.size(); ++number) {
        ASSERT_EQ(index.find(hashes[number], hashOf), number);
    }
    ChangeHash sameStart = hashes[5];
    sameStart.bytes[31] ^= 1;  // the same place in the table, another hash
    EXPECT_FALSE(index.find(sameStart, hashOf).has_value());
    EXPECT_FALSE(index.find(ChangeHash{}, hashOf).has_value());
}

}  // namespace
}  // namespace crdt
