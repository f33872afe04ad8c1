/*
 * Checks how chunks are built, read and compressed against one change whose bytes and hash are
 * known. A chunk is four magic bytes, four checksum bytes taken from the start of the hash, a type
 * byte, a length and the data. Plain chunks read as views into the input, which must therefore
 * outlive them, while a compressed change is inflated into bytes that the chunk itself keeps.
 * Damaged input ends in a CrdtError rather than a partial list.
 */
#include "TestBytes.h"
#include "crdt/encoding/Chunk.h"
#include "crdt/encoding/Deflate.h"

#include <gtest/gtest.h>

namespace crdt {
namespace {

using test::hex;
using test::toSpacedHex;

// The change made by init({actor: "aabbccdd"}) then change({time: 0}, d => { d.x = 1 }).
const char* kExampleChange =
    "85 6f 4a 83 de b2 86 58 01 23"
    " 00 04 aa bb cc dd 01 01 00 00 00"
    " 06 15 03 34 01 42 02 56 02 57 01 70 02"
    " 7f 01 78 01 7f 01 7f 14 01 7f 00";
const char* kExampleHash = "deb286581665e328e22c72b8f4c8610a4725acb566f2fd02972638a665a0cd3d";

TEST(ChunkTest, BuildsTheReferenceChangeChunkAndHash) {
    Bytes expected = hex(kExampleChange);
    // The header is 4 + 4 + 1 + 1 = 10 bytes: the length 0x23 (35) is below 128 and so takes a
    // single byte.
    ByteView data = ByteView(expected).subspan(10);
    Chunk chunk = Chunk::build(ChunkType::Change, data);
    EXPECT_EQ(toSpacedHex(chunk.bytes()), toSpacedHex(expected));
    EXPECT_EQ(chunk.hash().hex(), kExampleHash);
    EXPECT_EQ(chunkHash(ChunkType::Change, data).hex(), kExampleHash);
    EXPECT_EQ(toSpacedHex(encodeChunk(ChunkType::Change, data)), toSpacedHex(expected));
    EXPECT_EQ(toSpacedHex(chunk.data()), toSpacedHex(data));
}

TEST(ChunkTest, ParsesChunksInSequence) {
    Bytes change = hex(kExampleChange);
    Bytes emptyDocument = hex("85 6f 4a 83 b8 1a 95 44 00 04 00 00 00 00");
    Bytes input = emptyDocument;
    input.insert(input.end(), change.begin(), change.end());

    std::vector<Chunk> chunks = parseChunks(input);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].type(), ChunkType::Document);
    EXPECT_EQ(toSpacedHex(chunks[0].data()), "00 00 00 00");
    EXPECT_EQ(chunks[1].type(), ChunkType::Change);
    EXPECT_FALSE(chunks[1].wasCompressed());
    EXPECT_EQ(chunks[1].hash().hex(), kExampleHash);
    EXPECT_EQ(chunks[1].bytes().data(), input.data() + emptyDocument.size());  // a view, not a copy
    EXPECT_TRUE(parseChunks({}).empty());
}

TEST(ChunkTest, CompressedChangeReadsAsTheChangeItHolds) {
    Bytes original = hex(kExampleChange);
    Reader reader(original);
    Chunk change = Chunk::read(reader);
    Bytes compressed = compressChangeChunk(change);
    EXPECT_EQ(compressed[8], 0x02);
    // The checksum stays that of the uncompressed change, so magic and checksum match the original
    // and the hash read back below is the same.
    EXPECT_EQ(toSpacedHex(ByteView(compressed).first(8)), toSpacedHex(ByteView(original).first(8)));

    std::vector<Chunk> chunks = parseChunks(compressed);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].type(), ChunkType::Change);
    EXPECT_TRUE(chunks[0].wasCompressed());
    EXPECT_EQ(chunks[0].hash().hex(), kExampleHash);
    EXPECT_EQ(toSpacedHex(chunks[0].bytes()), toSpacedHex(original));

    // Copies and moves keep their own bytes.
    Chunk copy = chunks[0];
    Chunk moved = std::move(chunks[0]);
    // Destroys the chunk that was copied and moved from, so a copy whose views still pointed into
    // its buffer would now read freed memory.
    chunks.clear();
    EXPECT_EQ(toSpacedHex(copy.bytes()), toSpacedHex(original));
    EXPECT_EQ(toSpacedHex(moved.data()), toSpacedHex(ByteView(original).subspan(10)));
    copy = moved;
    EXPECT_EQ(toSpacedHex(copy.bytes()), toSpacedHex(original));
}


TEST(ChunkTest, RejectsEveryDamagedChunk) {
    Bytes good = hex(kExampleChange);
    Bytes compressedGood = compressChangeChunk(Chunk::build(ChunkType::Change, ByteView(good).subspan(10)));

    auto damaged = [](Bytes bytes, std::size_t index, std::uint8_t value) {
        bytes[index] = value;
        return bytes;
    };
    // The length written below is that of the shortened data, so the chunk itself is complete and
    // only the DEFLATE stream inside it stops early. One byte can hold that length because it is
    // under 128.
    Bytes deflateData = deflateRaw(ByteView(good).subspan(10));
    Bytes truncatedDeflate = Bytes(good.begin(), good.begin() + 8);
    truncatedDeflate.push_back(0x02);
    truncatedDeflate.push_back(static_cast<std::uint8_t>(deflateData.size() - 3));
    truncatedDeflate.insert(truncatedDeflate.end(), deflateData.begin(), deflateData.end() - 3);

    // Index 0 starts the magic, 4 to 7 are the checksum, 8 the type, 9 the length and 10 onwards
    // the data. The length 0x24 claims 36 bytes where 35 follow, 80 00 spells zero in two bytes
    // instead of one, and nine ff then 01 is the largest 64-bit number, which would wrap if added
    // to an offset.
    struct Case {
        const char* label;
        Bytes bytes;
    } cases[] = {
        {"bad magic", damaged(good, 0, 0x84)},
        {"bad checksum", damaged(good, 5, 0x00)},
        {"changed data", damaged(good, 20, 0x02)},
        {"unknown chunk type", damaged(good, 8, 0x04)},
        {"length past the end", damaged(good, 9, 0x24)},
        {"overlong length", hex("85 6f 4a 83 00 00 00 00 01 80 00")},
        {"huge length", hex("85 6f 4a 83 00 00 00 00 01 ff ff ff ff ff ff ff ff ff 01")},
        {"compressed change with bad checksum", damaged(compressedGood, 4, 0x00)},
        {"compressed change with invalid DEFLATE", hex("85 6f 4a 83 de b2 86 58 02 03 ff ff ff")},
        {"compressed change with truncated DEFLATE", truncatedDeflate},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(parseChunks(c.bytes), CrdtError) << c.label;
    }
    // Starts at 1 because empty input is valid and gives no chunks.
    for (std::size_t length = 1; length < good.size(); ++length) {
        EXPECT_THROW(parseChunks(ByteView(good).first(length)), CrdtError) << length;
    }
    Bytes trailing = good;
    trailing.push_back(0x85);
    EXPECT_THROW(parseChunks(trailing), CrdtError);
}

TEST(ChunkTest, BundleChunksAreRecognisedForTheCallerToRefuse) {
    Bytes bundle = encodeChunk(ChunkType::Bundle, hex("01 02"));
    std::vector<Chunk> chunks = parseChunks(bundle);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].type(), ChunkType::Bundle);
}

}  // namespace
}  // namespace crdt
