// Checks the encoding layer against chunks written by the reference implementation
// (fixtures/generate-encoding-fixtures.mjs): every change and every document column must
// decode canonically and re-encode to exactly the reference's bytes.
#include "DocumentLayout.h"
#include "TestBytes.h"
#include "crdt/Document.h"
#include "crdt/encoding/BooleanDecoder.h"
#include "crdt/encoding/BooleanEncoder.h"
#include "crdt/encoding/Chunk.h"
#include "crdt/encoding/ColumnSet.h"
#include "crdt/encoding/ColumnSetEncoder.h"
#include "crdt/encoding/DeltaDecoder.h"
#include "crdt/encoding/DeltaEncoder.h"
#include "crdt/encoding/RleDecoder.h"
#include "crdt/encoding/RleEncoder.h"
#include "crdt/encoding/ValueDecoder.h"
#include "support/BuildPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>

namespace crdt {
namespace {

using test::DocumentLayout;
using test::readDocument;
using test::toSpacedHex;

// Binary mode keeps the bytes as stored, and the stream-buffer iterator does not skip whitespace
// as formatted reading would. A missing file throws, so a test cannot go on with empty data.
Bytes readFixture(const std::string& name) {
    std::ifstream file(std::string(folivar::test::sourceDir()) + "/tests/crdt/fixtures/" + name, std::ios::binary);
    if (!file) throw std::runtime_error("missing fixture " + name);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// A column may claim far more rows than it has bytes (a run of 2^60), so any loop over one
// is bounded by a row count, as a loader bounds it by the rows it expects.
constexpr std::uint64_t kRowLimit = 1000000;

// The decoder runs in canonical mode (the true argument), so a column that the encoder would have
// written differently already throws here. The encoder must take the decoder's row type, nulls
// included.
template <typename Decoder, typename Encoder>
Bytes reencodeWith(ByteView data) {
    Decoder decoder(data, true);
    Encoder encoder;
    while (!decoder.done()) {
        // Checked before appending, while the decoder still has rows: a column of exactly
        // kRowLimit rows passes and one more row throws. It is a CrdtError so that the damage test
        // counts it as a clean refusal.
        if (encoder.rows() == kRowLimit) throw CrdtError("column has too many rows");
        encoder.append(decoder.next());
    }
    return encoder.finish();
}

// Decodes a column canonically by its type and encodes the values again.
Bytes reencode(ColumnSpec spec, ByteView data) {
    switch (spec.type()) {
    // These four types share one format, run-length coded unsigned integers, and differ only in
    // what their numbers mean.
    case ColumnType::Group:
    case ColumnType::Actor:
    case ColumnType::Integer:
    case ColumnType::ValueMetadata:
        return reencodeWith<UintRleDecoder, UintRleEncoder>(data);
    case ColumnType::Delta:
        return reencodeWith<DeltaDecoder, DeltaEncoder>(data);
    case ColumnType::Boolean:
        return reencodeWith<BooleanDecoder, BooleanEncoder>(data);
    case ColumnType::String:
        return reencodeWith<StringRleDecoder, StringRleEncoder>(data);
    // A Value column is the raw bytes of all values back to back. Their types and lengths are in
    // the ValueMetadata column, so it cannot be split on its own and is copied unchanged.
    case ColumnType::Value:
        break;
    }
    return Bytes(data.begin(), data.end());
}

// Re-encodes a whole change chunk's data field by field.
Bytes reencodeChange(ByteView data) {
    // Reader and writer move in step, so the fields must stay in exactly this order. Each number
    // is decoded and written again rather than copied, which makes the comparison with the
    // original test both directions.
    Reader reader(data);
    Writer writer;
    std::uint64_t depCount = reader.readUleb();
    writer.writeUleb(depCount);
    // A count larger than the data ends in a throw from readHash once the bytes run out.
    for (std::uint64_t i = 0; i < depCount; ++i) writer.writeHash(reader.readHash());
    writer.writePrefixedBytes(reader.readPrefixedBytes());
    writer.writeUleb(reader.readUleb());  // seq
    writer.writeUleb(reader.readUleb());  // startOp
    writer.writeSleb(reader.readSleb());  // time
    writer.writePrefixedString(reader.readPrefixedString());
    std::uint64_t otherActors = reader.readUleb();
    writer.writeUleb(otherActors);
    for (std::uint64_t i = 0; i < otherActors; ++i) writer.writePrefixedBytes(reader.readPrefixedBytes());
    // Compressed columns are refused in a change, so the data seen here is what the chunk itself
    // holds.
    ColumnSet columns = ColumnSet::read(reader, ColumnSet::Deflate::Reject);
    ColumnSetEncoder encoder;
    for (const auto& column : columns.columns()) encoder.add(column.spec, reencode(column.spec, column.data));
    // The table of specs and lengths precedes the data of all columns, because a reader needs it
    // to cut the data into columns.
    encoder.writeMetadata(writer);
    encoder.writeData(writer);
    // Whatever follows the last column is carried over unchanged; dropping it would alter the
    // hash.
    writer.writeBytes(reader.rest());  // extra bytes
    return writer.take();
}

TEST(ReferenceColumnsTest, EveryChangeReencodesToTheSameBytesAndHash) {
    Bytes changes = readFixture("history-changes.bin");
    std::vector<Chunk> chunks = parseChunks(changes);
    // Guards against a truncated or replaced fixture, with which the loop below would prove
    // little.
    ASSERT_GT(chunks.size(), 100u);
    std::set<std::string> hashes;
    for (const Chunk& chunk : chunks) {
        ASSERT_EQ(chunk.type(), ChunkType::Change);
        Bytes data = reencodeChange(chunk.data());
        // Compared as hex so that a failure prints the bytes. It stops the test, since a hash over
        // different data would only fail again.
        ASSERT_EQ(toSpacedHex(data), toSpacedHex(chunk.data()));
        // The hash covers the chunk type along with the data, so both are passed.
        EXPECT_EQ(chunkHash(ChunkType::Change, data), chunk.hash());
        hashes.insert(chunk.hash().hex());
    }
    std::ifstream heads(std::string(folivar::test::sourceDir()) + "/tests/crdt/fixtures/history-heads.txt");
    std::string head;
    int headCount = 0;
    while (heads >> head) {
        // The heads were listed separately from the changes, so finding them here ties the
        // computed hashes to names given outside the chunk file.
        EXPECT_TRUE(hashes.count(head)) << head;
        ++headCount;
    }
    // A missing heads file just leaves the stream failed and the loop unentered, so the count is
    // what makes that fail.
    EXPECT_GT(headCount, 0);
}

TEST(ReferenceColumnsTest, EveryScalarTypeDecodesFromAReferenceChange) {
    Bytes bytes = readFixture("scalar-zoo-change.bin");
    std::vector<Chunk> chunks = parseChunks(bytes);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(toSpacedHex(reencodeChange(chunks[0].data())), toSpacedHex(chunks[0].data()));

    Reader reader(chunks[0].data());
    // Steps by hand over the dependency count, the actor, seq and startOp. Reading the count alone
    // is enough because this change has no dependencies; with any, their hashes would follow here
    // and be taken for the actor.
    reader.readUleb();
    reader.readPrefixedBytes();
    reader.readUleb();
    reader.readUleb();
    EXPECT_EQ(reader.readSleb(), 1700000000);
    EXPECT_EQ(reader.readPrefixedString(), "zoo");
    // The count of other actors, again with no entries to skip after it.
    reader.readUleb();
    ColumnSet columns = ColumnSet::read(reader, ColumnSet::Deflate::Reject);
    StringRleDecoder keys(columns.get({1, ColumnType::String}));
    // A value is spread over two columns with the same id: one row of metadata tells its type and
    // length, and the decoder takes that many bytes from the raw column.
    ValueDecoder values(columns.get({5, ColumnType::ValueMetadata}), columns.get({5, ColumnType::Value}));
    std::map<std::string, ScalarValue> byKey;
    while (!values.done()) {
        // Both decoders must advance on each row, even one without a key, or later keys would pair
        // with the wrong values. If the key column ends first, it yields nulls.
        auto key = keys.next();
        ScalarValue value = values.next();
        if (key) byKey[std::string(*key)] = value;
    }
    // The explicit types select the expected kind of scalar, since signed, unsigned, timestamp and
    // counter values are all integers underneath.
    EXPECT_EQ(byKey["int"], ScalarValue(std::int64_t{5}));
    EXPECT_EQ(byKey["negative"], ScalarValue(std::int64_t{-300}));
    EXPECT_EQ(byKey["uint"], ScalarValue(std::uint64_t{7}));
    EXPECT_EQ(byKey["float"], ScalarValue(2.5));
    EXPECT_EQ(byKey["yes"], ScalarValue(true));
    EXPECT_EQ(byKey["no"], ScalarValue(false));
    EXPECT_EQ(byKey["nothing"], ScalarValue(std::monostate{}));
    EXPECT_EQ(byKey["bytes"], ScalarValue(Bytes{1, 2, 3}));
    EXPECT_EQ(byKey["date"], ScalarValue(TimestampValue{1234567890123}));
    EXPECT_EQ(byKey["counter"], ScalarValue(CounterValue{5}));
    EXPECT_EQ(byKey["string"], ScalarValue(std::string("s")));
    // Plain strings become text objects: the unicode key holds a makeText op (null value).
    ASSERT_TRUE(byKey.count("é€😀"));
    // Indexing the map would create a missing key, so the presence check has to come first.
    EXPECT_EQ(byKey["é€😀"], ScalarValue(std::monostate{}));
}

TEST(ReferenceColumnsTest, DocumentColumnsDecodeCanonicallyAndDeflateLikeTheReference) {
    Bytes bytes = readFixture("history-document.automerge");
    std::vector<Chunk> chunks = parseChunks(bytes);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].type(), ChunkType::Document);
    // The layout keeps the column tables as stored beside the columns' contents, so the
    // compression flags can be checked apart from the data.
    DocumentLayout layout = readDocument(chunks[0].data());

    int deflated = 0;
    for (auto [metadata, columns] : {std::pair{&layout.changeMetadata, &layout.changeColumns},
                                     std::pair{&layout.opMetadata, &layout.opColumns}}) {
        // Unlike a change, a document may compress its columns, and this mode leaves the choice to
        // the column's size.
        ColumnSetEncoder encoder(ColumnSetEncoder::Deflate::LargeColumns);
        for (const auto& column : columns->columns()) {
            Bytes again = reencode(column.spec, column.data);
            EXPECT_EQ(toSpacedHex(again), toSpacedHex(column.data)) << column.spec.raw();
            encoder.add(column.spec, std::move(again));
        }
        Writer writer;
        encoder.writeMetadata(writer);
        // Only the table is written and read back. That is enough to see which columns were
        // compressed, and it keeps the compressed bytes out of the comparison.
        Reader reader(writer.view());
        std::vector<ColumnSet::Info> ours = ColumnSet::readMetadata(reader);
        // Must stop on a mismatch, because the loop indexes both tables with the same i.
        ASSERT_EQ(ours.size(), metadata->size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            // Same columns, compressed under the same rule (compressed bytes may differ).
            EXPECT_EQ(ours[i].spec, (*metadata)[i].spec);
            // Counts the flags of the fixture, not ours, so the final check tells whether the
            // compression rule was exercised at all.
            deflated += (*metadata)[i].spec.deflated() ? 1 : 0;
        }
    }
    EXPECT_GT(deflated, 0) << "the fixture should exercise deflated columns";
}

// Decodes every column of every chunk in `input` the way a loader would.
void decodeEverything(ByteView input) {
    for (const Chunk& chunk : parseChunks(input)) {
        Reader reader(chunk.data());
        std::vector<ColumnSet> sets;
        // The two layouts differ in their leading fields and in compression. Any type other than
        // Document is read as a change.
        if (chunk.type() == ChunkType::Document) {
            reader.readPrefixedBytesArray();
            reader.readHashes();
            // Both tables come before either set of data, so the change columns' data cannot be
            // read until the op table has been.
            auto changeMetadata = ColumnSet::readMetadata(reader);
            auto opMetadata = ColumnSet::readMetadata(reader);
            sets.push_back(ColumnSet::readData(reader, changeMetadata, ColumnSet::Deflate::Allow, 1u << 24));
            sets.push_back(ColumnSet::readData(reader, opMetadata, ColumnSet::Deflate::Allow, 1u << 24));
        } else {
            reader.readHashes();
            reader.readPrefixedBytes();
            reader.readUleb();
            reader.readUleb();
            reader.readSleb();
            reader.readPrefixedString();
            reader.readPrefixedBytesArray();
            sets.push_back(ColumnSet::read(reader, ColumnSet::Deflate::Reject));
        }
        for (const ColumnSet& set : sets) {
            for (const auto& column : set.columns()) {
                // The metadata row drives the pair: its lengths are checked against the raw bytes
                // here. The Value column also takes the other branch by itself, where it is merely
                // copied.
                if (column.spec.type() == ColumnType::ValueMetadata) {
                    ValueDecoder values(column.data, set.get({column.spec.id(), ColumnType::Value}));
                    for (std::uint64_t row = 0; row < kRowLimit && !values.done(); ++row) values.next();
                } else {
                    // The result is dropped; what matters is whether decoding throws.
                    reencode(column.spec, column.data);
                }
            }
        }
    }
}

// A change's message is kept beside its record: it comes back from the history, from a save
// and load, and in the change's encoding, which gives the reference's bytes again.
TEST(ReferenceColumnsTest, AReferenceChangeKeepsItsMessageThroughSaveAndLoad) {
    Bytes bytes = readFixture("scalar-zoo-change.bin");
    Document doc(Bytes(2, 7));
    // Wraps the single change as a span of one, without copying it into a container.
    doc.applyChanges(std::span<const Bytes>(&bytes, 1));
    ASSERT_EQ(doc.changeCount(), 1u);
    // With one change in the document, its hash is the only head.
    ChangeHash hash = doc.heads().front();
    Document loaded = Document::load(doc.save());
    for (const Document* side : {&doc, &loaded}) {
        auto changes = side->changes();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].message, std::optional<std::string>("zoo"));
        EXPECT_EQ(changes[0].time, 1700000000);
        auto encoded = side->encodedChange(hash);
        ASSERT_TRUE(encoded.has_value());
        // The fixture is the whole chunk, header included, so encodedChange must give the header
        // back too and not just the data.
        EXPECT_EQ(toSpacedHex(*encoded), toSpacedHex(bytes));
    }
    EXPECT_EQ(loaded.heads(), doc.heads());
}

// Random damage (with the checksum repaired, so it reaches the columns) must end in a
// CrdtError or a clean decode: never a crash, a hang or another exception.
TEST(ReferenceColumnsTest, DamagedChunksFailCleanly) {
    // A fixed seed makes a failing round repeatable. Plain remainders are used because the
    // generator's output is fixed by the standard, while the library's distributions may differ
    // between platforms.
    std::mt19937 random(99);
    // One document and one change, so both branches of decodeEverything are reached.
    for (const char* name : {"history-document.automerge", "scalar-zoo-change.bin"}) {
        Bytes original = readFixture(name);
        std::vector<Chunk> chunks = parseChunks(original);
        ASSERT_EQ(chunks.size(), 1u);
        Bytes data(chunks[0].data().begin(), chunks[0].data().end());
        for (int round = 0; round < 400; ++round) {
            // Starts again from the intact data, so a round has at most four edits and damage does
            // not pile up.
            Bytes damaged = data;
            int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                // The remainder is never taken by zero: cutting at position 0 still leaves one
                // byte, as the resize keeps at + 1 bytes.
                std::size_t at = random() % damaged.size();
                switch (random() % 3) {
                case 0: damaged[at] = static_cast<std::uint8_t>(random()); break;
                case 1: damaged[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                default: damaged.resize(at + 1); break;
                }
            }
            Bytes chunk = encodeChunk(chunks[0].type(), damaged);
            // Only CrdtError is caught. Another exception escapes and fails the test, and a round
            // that decodes without an error is accepted.
            try {
                decodeEverything(chunk);
            } catch (const CrdtError&) {
            }
        }
    }
}

}  // namespace
}  // namespace crdt
