#include "SyncFixture.h"

#include "crdt/CrdtError.h"
#include "crdt/sync/BloomFilter.h"

#include <gtest/gtest.h>

namespace crdt {
namespace {

using synctest::fromHex;
using synctest::toHex;

ChangeHash hashOf(std::uint8_t seed) {
    ChangeHash hash;
    for (std::size_t i = 0; i < hash.bytes.size(); ++i) hash.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return hash;
}

TEST(BloomFilter, BuildsTheReferenceFilterForTheSameHashes) {
    int checked = 0;
    for (const auto& message : synctest::loadReferenceMessages()) {
        if (message.have.empty() || !message.have.front().lastSync.empty()) continue;
        if (message.filtered.empty() && !message.have.front().bloom.empty()) continue;
        BloomFilter ours = BloomFilter::fromHashes(message.filtered);
        EXPECT_EQ(toHex(ours.encode()), toHex(message.have.front().bloom)) << message.filtered.size() << " hashes";
        for (const ChangeHash& hash : message.filtered) EXPECT_TRUE(ours.contains(hash));
        ++checked;
    }
    EXPECT_GE(checked, 8);
}

TEST(BloomFilter, ReadsTheReferenceFilterAndReEncodesIt) {
    for (const auto& message : synctest::loadReferenceMessages()) {
        for (const auto& have : message.have) {
            BloomFilter theirs = BloomFilter::decode(have.bloom);
            EXPECT_EQ(toHex(theirs.encode()), toHex(have.bloom));
            for (const ChangeHash& hash : message.filtered) EXPECT_TRUE(theirs.contains(hash));
        }
    }
}

TEST(BloomFilter, EmptyFilterContainsNothingAndEncodesToNoBytes) {
    BloomFilter empty = BloomFilter::fromHashes({});
    EXPECT_TRUE(empty.encode().empty());
    EXPECT_FALSE(empty.contains(hashOf(1)));
    EXPECT_FALSE(BloomFilter::decode({}).contains(hashOf(1)));
    // A filter that counts no entries vouches for nothing, whatever bits follow.
    Bytes zeroEntries = fromHex("000a07ff");
    EXPECT_FALSE(BloomFilter::decode(zeroEntries).contains(hashOf(1)));
}

TEST(BloomFilter, FalsePositiveRateIsAboutOnePercent) {
    std::vector<ChangeHash> members;
    for (int i = 0; i < 1000; ++i) {
        ChangeHash hash;
        for (std::size_t b = 0; b < hash.bytes.size(); ++b) hash.bytes[b] = static_cast<std::uint8_t>((i * 2654435761u >> (b % 24)) + b * i);
        members.push_back(hash);
    }
    BloomFilter filter = BloomFilter::fromHashes(members);
    int falsePositives = 0;
    for (int i = 0; i < 10000; ++i) {
        ChangeHash other;
        for (std::size_t b = 0; b < other.bytes.size(); ++b) other.bytes[b] = static_cast<std::uint8_t>((i * 40503u + b * 2246822519u) >> 5);
        if (filter.contains(other)) ++falsePositives;
    }
    EXPECT_LT(falsePositives, 300);
}

TEST(BloomFilter, KeepsAPeersParametersAndIgnoresTrailingBytes) {
    // One entry, 7 bits per entry, one probe, one byte of bits, then a byte the reader skips.
    BloomFilter theirs = BloomFilter::decode(fromHex("0107010101"));
    EXPECT_EQ(theirs.entryCount(), 1u);
    EXPECT_EQ(toHex(theirs.encode()), "01070101");
}

TEST(BloomFilter, RejectsMalformedFilters) {
    const char* cases[] = {
        "01",                  // parameters cut short
        "010a",                // probe count missing
        "020a07ff",            // three bytes of bits announced, one present
        "010a0780",            // unterminated number
        "01000700",            // entries but no bits to probe
        "0101ffffffff0f00",    // four billion probes per lookup
        "0101410000",          // more probes than any writer uses
        "ffffffffff0f0a0700",  // entry count beyond 32 bits
        "81000a07ff",          // entry count not in shortest form
    };
    for (const char* text : cases) {
        EXPECT_THROW(BloomFilter::decode(fromHex(text)), CrdtError) << text;
    }
}

}  // namespace
}  // namespace crdt
