#include "DocumentLayout.h"
#include "EditingTrace.h"
#include "TestBytes.h"
#include "crdt/CrdtError.h"
#include "crdt/Document.h"
#include "crdt/encoding/Chunk.h"
#include "crdt/encoding/Deflate.h"
#include "crdt/encoding/Writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

namespace crdt {
namespace {

using test::hex;

Bytes randomBytes(std::size_t size, unsigned seed, unsigned alphabet) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % alphabet);
    return bytes;
}

std::string inflateError(ByteView input, std::size_t maxOutput = kMaxInflatedSize) {
    try {
        inflateRaw(input, maxOutput);
    } catch (const CrdtError& error) {
        return error.what();
    }
    return "";
}

// The size zlib gives at level 6 or with Huffman coding alone, whichever is smaller: what
// columns were saved with before libdeflate.
std::size_t zlibSize(ByteView input) {
    std::size_t smallest = SIZE_MAX;
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY}) {
        z_stream stream{};
        EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, strategy), Z_OK);
        Bytes output(deflateBound(&stream, static_cast<uLong>(input.size())));
        stream.next_in = const_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(input.size());
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
        smallest = std::min<std::size_t>(smallest, stream.total_out);
        deflateEnd(&stream);
    }
    return smallest;
}

// Column-like data of the kinds that compress best different ways.
Bytes typedLetters(std::size_t size) {
    Bytes letters = randomBytes(size, 11, 27);
    for (auto& byte : letters) byte = byte == 26 ? ' ' : static_cast<std::uint8_t>('a' + byte);
    return letters;
}

Bytes jsonRecords(std::size_t size) {
    Bytes records;
    for (std::size_t i = 0; records.size() < size; ++i) {
        std::string record = "{\"id\":" + std::to_string(i) + ",\"done\":false}";
        records.insert(records.end(), record.begin(), record.end());
    }
    return records;
}

// Runs of equal counters, each run's counter a step above the last, as the run-length columns
// of a record rewritten change after change hold (three fields a record: runs of three, four
// apart). Different matchers do best on different steps.
Bytes steppedRuns(std::size_t size, int run, int step) {
    Writer writer;
    for (std::uint64_t i = 0; writer.size() < size; ++i) {
        writer.writeSleb(run);
        writer.writeUleb(1 + static_cast<std::uint64_t>(step) * i);
    }
    return writer.take();
}
Bytes runsOfFiveSteppingBySix(std::size_t size) { return steppedRuns(size, 5, 6); }
Bytes runsOfThreeSteppingByFour(std::size_t size) { return steppedRuns(size, 3, 4); }

// Element counters of typed text, delta-encoded: mostly a small step back, now and then a jump.
// Nearly random, so matches cost more than they save.
Bytes typingDeltas(std::size_t size) {
    std::mt19937 random(7);
    Writer writer;
    while (writer.size() < size) {
        if (random() % 100 < 85) {
            writer.writeSleb(-1 - static_cast<std::int64_t>(std::geometric_distribution<int>(0.12)(random)));
        } else {
            writer.writeSleb(static_cast<std::int64_t>(random() % 6001) - 3000);
        }
    }
    return writer.take();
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
        Bytes letters = typedLetters(size);
        Bytes compressed = deflateRaw(letters);
        EXPECT_LT(compressed.size(), size * 61 / 100) << size;
        EXPECT_EQ(inflateRaw(compressed), letters) << size;

        Bytes records = jsonRecords(size);
        compressed = deflateRaw(records);
        EXPECT_LT(compressed.size(), records.size() / 4) << size;
        EXPECT_EQ(inflateRaw(compressed), records) << size;
    }
}

// Saved files must not grow: each kind of column compresses at least as well as zlib did (a
// hair of slack where libdeflate's matching differs), whichever way suits it, under and over
// the size where a prefix decides.
TEST(DeflateTest, EveryKindOfColumnIsNoLargerThanZlibMadeIt) {
    struct Kind {
        const char* label;
        Bytes (*make)(std::size_t);
    };
    for (const Kind& kind : {Kind{"typed letters", typedLetters}, Kind{"json records", jsonRecords},
                             Kind{"runs of five stepping by six", runsOfFiveSteppingBySix},
                             Kind{"runs of three stepping by four", runsOfThreeSteppingByFour},
                             Kind{"typing deltas", typingDeltas}}) {
        for (std::size_t size : {20000u, 60000u}) {
            Bytes column = kind.make(size);
            Bytes compressed = deflateRaw(column);
            EXPECT_LE(compressed.size(), zlibSize(column) * 1005 / 1000) << kind.label << " " << size;
            EXPECT_EQ(inflateRaw(compressed), column) << kind.label << " " << size;
        }
    }
}

// A text typed a keystroke at a time (the benchmarks' editing trace), one change each.
Document typedText(std::size_t keystrokes) {
    Document doc(Bytes(16, 1));
    ObjId text;
    {
        auto tx = doc.transaction();
        text = tx.putObject(ObjId::root(), "text", ObjType::Text);
        tx.commit(1700000000);
    }
    for (const bench::Edit& edit : bench::editingTrace(keystrokes)) {
        auto tx = doc.transaction();
        char typed[1] = {edit.typed};
        tx.splice(text, edit.position, edit.deleteCount, std::string_view(typed, edit.typed ? 1 : 0));
        tx.commit(1700000000);
    }
    return doc;
}

// The root's "value" replaced by a fresh record in every change, as the store writes it.
Document rewrittenRecord(int changes) {
    Document doc(Bytes(16, 2));
    for (int i = 0; i < changes; ++i) {
        auto tx = doc.transaction();
        ObjId value = tx.putObject(ObjId::root(), "value", ObjType::Map);
        tx.put(value, "id", std::int64_t{i});
        tx.put(value, "title", "item " + std::to_string(i));
        tx.put(value, "done", i % 2 == 0);
        tx.commit(1700000000 + i);
    }
    return doc;
}

// What saved documents really hold: each compressed column no larger than zlib made it, so
// files do not grow, whichever way suits the column (every way is needed by one of them).
TEST(DeflateTest, ColumnsOfSavedDocumentsAreNoLargerThanZlibMadeThem) {
    for (const Document& doc : {typedText(65000), rewrittenRecord(6000)}) {
        Bytes saved = doc.save();
        std::vector<Chunk> chunks = parseChunks(saved);
        ASSERT_EQ(chunks.size(), 1u);
        test::DocumentLayout layout = test::readDocument(chunks[0].data());
        int compressed = 0;
        for (auto [metadata, columns] : {std::pair{&layout.changeMetadata, &layout.changeColumns},
                                         std::pair{&layout.opMetadata, &layout.opColumns}}) {
            for (const ColumnSet::Info& column : *metadata) {
                if (!column.spec.deflated()) continue;
                ++compressed;
                ByteView data = columns->get(column.spec.normalized());
                EXPECT_LE(column.length, zlibSize(data) * 1005 / 1000) << column.spec.raw() << " " << data.size();
            }
        }
        EXPECT_GE(compressed, 4);
    }
}

TEST(DeflateTest, OutputIsRawDeflateWithoutWrapper) {
    // "hello" stored by zlib as a single fixed-Huffman block, no zlib header.
    EXPECT_EQ(inflateRaw(hex("cb 48 cd c9 c9 07 00")), Bytes({'h', 'e', 'l', 'l', 'o'}));
    // The same data with a zlib header is not a raw stream.
    EXPECT_THROW(inflateRaw(hex("78 9c cb 48 cd c9 c9 07 00 06 2c 02 15")), CrdtError);
}

TEST(DeflateTest, InvalidStreamsFailSayingWhatIsWrong) {
    // Cut anywhere, in one block or in a later one.
    for (Bytes valid : {deflateRaw(randomBytes(5000, 1, 5)), deflateRaw(typingDeltas(40000))}) {
        for (std::size_t length = 0; length < valid.size(); length += 1 + valid.size() / 300) {
            Bytes truncated(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_EQ(inflateError(truncated), "invalid compressed data: stream is truncated") << length;
        }
    }
    EXPECT_EQ(inflateError(hex("ff ff ff")), "invalid compressed data");
    EXPECT_EQ(inflateError(hex("07")), "invalid compressed data");  // reserved block type
    // A stored block whose length and its complement disagree.
    EXPECT_EQ(inflateError(hex("01 05 00 00 00 68 65 6c 6c 6f")), "invalid compressed data");
}

TEST(DeflateTest, BytesAfterTheEndOfTheStreamAreIgnored) {
    Bytes input = randomBytes(1000, 2, 4);
    Bytes compressed = deflateRaw(input);
    compressed.push_back(0);
    compressed.push_back(0xff);
    EXPECT_EQ(inflateRaw(compressed), input);
}

// Output is grown from what the stream has produced, up to the ceiling and no further: exactly
// the ceiling still fits, one byte more does not, whatever the first guess was.
TEST(DeflateTest, InflationStopsAtTheCeiling) {
    Bytes bomb = deflateRaw(Bytes(10u << 20, 0));
    EXPECT_LT(bomb.size(), 20000u);
    EXPECT_EQ(inflateError(bomb, 1u << 20), "inflated data is too large");
    EXPECT_EQ(inflateError(bomb, (10u << 20) - 1), "inflated data is too large");
    EXPECT_EQ(inflateRaw(bomb, 10u << 20), Bytes(10u << 20, 0));
    EXPECT_EQ(inflateRaw(deflateRaw(Bytes(300, 1)), 300), Bytes(300, 1));
    EXPECT_EQ(inflateError(deflateRaw(Bytes(300, 1)), 299), "inflated data is too large");
}

}  // namespace
}  // namespace crdt
