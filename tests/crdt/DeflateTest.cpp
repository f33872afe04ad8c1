#include "TestBytes.h"
#include "crdt/CrdtError.h"
#include "crdt/encoding/Deflate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace crdt {
namespace {

using test::hex;

Bytes randomBytes(std::size_t size, unsigned seed, unsigned alphabet) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % alphabet);
    return bytes;
}

TEST(DeflateTest, RoundTripsRawStreams) {
    for (std::size_t size : {0u, 1u, 255u, 256u, 70000u, 1u << 20}) {
        Bytes input = randomBytes(size, static_cast<unsigned>(size), 7);
        Bytes compressed = deflateRaw(input);
        EXPECT_EQ(inflateRaw(compressed), input) << size;
    }
    Bytes incompressible = randomBytes(300000, 3, 256);
    EXPECT_EQ(inflateRaw(deflateRaw(incompressible)), incompressible);
}

// Nearly random data (typed letters) must come close to what Huffman codes can do with 27
// equally likely symbols, 4.81 bits a byte (0.602 of its size): short LZ77 matches there cost
// about 4% more (0.63-0.64). Structured data
// must keep gaining from matches. Both for columns under and over the size where a prefix
// decides how to compress.
TEST(DeflateTest, NearlyRandomDataComesCloseToItsEntropyAndRepeatsStillShrink) {
    for (std::size_t size : {20000u, 228000u}) {
        Bytes letters = randomBytes(size, 11, 27);
        for (auto& byte : letters) byte = byte == 26 ? ' ' : static_cast<std::uint8_t>('a' + byte);
        Bytes compressed = deflateRaw(letters);
        EXPECT_LT(compressed.size(), size * 61 / 100) << size;
        EXPECT_EQ(inflateRaw(compressed), letters) << size;

        Bytes records;
        for (std::size_t i = 0; records.size() < size; ++i) {
            std::string record = "{\"id\":" + std::to_string(i) + ",\"done\":false}";
            records.insert(records.end(), record.begin(), record.end());
        }
        compressed = deflateRaw(records);
        EXPECT_LT(compressed.size(), records.size() / 4) << size;
        EXPECT_EQ(inflateRaw(compressed), records) << size;
    }
}

TEST(DeflateTest, OutputIsRawDeflateWithoutWrapper) {
    // "hello" stored by zlib as a single fixed-Huffman block, no zlib header.
    EXPECT_EQ(inflateRaw(hex("cb 48 cd c9 c9 07 00")), Bytes({'h', 'e', 'l', 'l', 'o'}));
    // The same data with a zlib header is not a raw stream.
    EXPECT_THROW(inflateRaw(hex("78 9c cb 48 cd c9 c9 07 00 06 2c 02 15")), CrdtError);
}

TEST(DeflateTest, InvalidStreamsFailCleanly) {
    Bytes valid = deflateRaw(randomBytes(5000, 1, 5));
    for (std::size_t length = 0; length < valid.size(); length += 7) {
        Bytes truncated(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_THROW(inflateRaw(truncated), CrdtError) << length;
    }
    EXPECT_THROW(inflateRaw(hex("ff ff ff")), CrdtError);
    EXPECT_THROW(inflateRaw(hex("07")), CrdtError);  // reserved block type
}

TEST(DeflateTest, BytesAfterTheEndOfTheStreamAreIgnored) {
    Bytes input = randomBytes(1000, 2, 4);
    Bytes compressed = deflateRaw(input);
    compressed.push_back(0);
    compressed.push_back(0xff);
    EXPECT_EQ(inflateRaw(compressed), input);
}

TEST(DeflateTest, InflationStopsAtTheCeiling) {
    Bytes bomb = deflateRaw(Bytes(10u << 20, 0));
    EXPECT_LT(bomb.size(), 20000u);
    EXPECT_THROW(inflateRaw(bomb, 1u << 20), CrdtError);
    EXPECT_EQ(inflateRaw(bomb, 10u << 20).size(), 10u << 20);
}

}  // namespace
}  // namespace crdt
