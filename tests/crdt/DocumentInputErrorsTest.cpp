// Bad bytes given to load and applyChanges end in CrdtError (or, for changes whose dependencies
// are missing, wait for them); they never crash or leave the document unusable.
#include "TestBytes.h"
#include "crdt/encoding/BooleanEncoder.h"
#include "crdt/encoding/Chunk.h"
#include "crdt/encoding/ColumnSet.h"
#include "crdt/encoding/ColumnSetEncoder.h"
#include "crdt/encoding/DeltaDecoder.h"
#include "crdt/encoding/DeltaEncoder.h"
#include "crdt/encoding/RleDecoder.h"
#include "crdt/encoding/RleEncoder.h"
#include "crdt/encoding/Writer.h"
#include "crdt/Document.h"
#include "support/BuildPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace crdt {
namespace {

using test::actor;

// A document with two authors, nested objects, text, a counter and deletions.
Document sampleDocument() {
    // The first author's opening change holds a list, a text and a counter, so the sample has
    // nested objects before the histories part.
    Document a(actor(0x0a));
    {
        auto tx = a.transaction();
        ObjId list = tx.putObject(ObjId::root(), "list", ObjType::List);
        tx.insert(list, 0, std::int64_t{1});
        tx.insert(list, 1, std::string("two"));
        ObjId text = tx.putObject(ObjId::root(), "text", ObjType::Text);
        tx.splice(text, 0, 0, "hello");
        tx.put(ObjId::root(), "count", Counter{1});
        tx.commit(1);
    }
    // The copy shares the first change, so the later change on each side depends on that one and
    // not on the other, and the merged document ends with two heads.
    Document b = a;
    // Without a new actor id both sides would write their next change as the same author with the
    // same seq, which merge refuses.
    b.setActorId(actor(0x0b));
    {
        auto tx = b.transaction();
        tx.increment(ObjId::root(), "count", 4);
        tx.remove(ObjId::root(), "list");
        tx.commit(2);
    }
    {
        auto tx = a.transaction();
        ObjId map = tx.putObject(ObjId::root(), "map", ObjType::Map);
        tx.put(map, "x", 2.5);
        tx.commit(3);
    }
    a.merge(b);
    return a;
}

// Recomputes the checksum of the chunk at the start of `bytes` after its data was altered.
void fixChecksum(Bytes& bytes) {
    // A chunk starts with four magic bytes, four checksum bytes, one type byte and a LEB128
    // length, and then the data. The checksum is the first four bytes of the hash over type and
    // data, so it goes to offset 4. A length that cannot be read, or that runs past the end,
    // throws CrdtError before anything is written. Bytes after the first chunk are left alone.
    Reader reader(bytes);
    reader.readBytes(8);
    auto type = static_cast<ChunkType>(reader.readByte());
    ByteView data = reader.readBytes(reader.readUleb());
    ChangeHash hash = chunkHash(type, data);
    std::copy(hash.bytes.begin(), hash.bytes.begin() + 4, bytes.begin() + 4);
}

// Offset at which the chunk's data starts: nine fixed bytes plus a length field of varying size. A
// data length of 200 needs two LEB128 bytes, so the data starts at 11. Tests add this to offsets
// counted within the data.
std::size_t headerSize(const Bytes& chunk) {
    Reader reader(chunk);
    reader.readBytes(9);
    reader.readUleb();
    return reader.offset();
}

// Turns a CrdtError from load into its message so that tests can compare it. An exception of
// another type is not caught here and fails the calling test.
std::string loadError(const Bytes& bytes) {
    try {
        Document::load(bytes);
    } catch (const CrdtError& error) {
        return error.what();
    }
    return "";
}

TEST(DocumentInput, EveryTruncationFailsCleanly) {
    Bytes saved = sampleDocument().save();
    // Lengths run from one byte to one short of the whole, so cuts fall inside the header, the
    // metadata and the column data alike.
    for (std::size_t length = 1; length < saved.size(); ++length) {
        Bytes prefix(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_NE(loadError(prefix), "") << "prefix of " << length << " bytes loaded";
    }
}

TEST(DocumentInput, ChunkLevelFaultsAreNamed) {
    // The saved sample is the common starting point. Apart from the head hash case, the checksum
    // is left stale after tampering, so the magic and type cases also pin that those faults are
    // reported ahead of a bad checksum.
    Bytes saved = sampleDocument().save();
    struct Case {
        const char* name;
        std::function<void(Bytes&)> tamper;
        const char* error;
    };
    // Offsets follow the chunk header: byte 0 is in the magic, byte 5 in the checksum (bytes 4 to
    // 7), and byte 8 is the type. The two bytes of trailing garbage leave an incomplete second
    // chunk behind a sound first one.
    std::vector<Case> cases{
        {"checksum", [](Bytes& b) { b[5] ^= 1; }, "bad checksum"},
        {"magic", [](Bytes& b) { b[0] = 0; }, "bad magic bytes"},
        {"chunk type", [](Bytes& b) { b[8] = 7; }, "unknown chunk type"},
        {"bundle", [](Bytes& b) { b[8] = 3; }, "unsupported bundle chunk"},
        {"trailing garbage", [](Bytes& b) { b.push_back(0x85); b.push_back(0x6f); }, "unexpected end of input"},
        {"head hash", [&](Bytes& b) {
             // The first head follows the actor table: count, then length-prefixed actors.
             std::size_t at = headerSize(b) + 1 + 2 * 5 + 1;
             // The offset skips the one-byte actor count, two actors of five bytes each (length
             // byte plus four) and the one-byte head count: 12 bytes into the data. The checksum
             // must then be renewed, or load would stop there and not get as far as comparing
             // heads.
             b[at] ^= 0xff;
             fixChecksum(b);
         }, "mismatching heads"},
        {"length past the end", [](Bytes& b) { b.resize(b.size() - 1); }, "unexpected end of input"},
        {"huge length", [](Bytes& b) {
             // Magic, checksum and type stay, followed by an eleven-byte length. At seven bits a
             // byte that is up to 77 bits, more than a 64-bit length can hold.
             Bytes huge(b.begin(), b.begin() + 9);
             for (int i = 0; i < 10; ++i) huge.push_back(0xff);
             huge.push_back(0x01);
             b = huge;
         }, ""},
    };
    for (auto& c : cases) {
        // Each case tampers with its own copy, so faults do not pile up from one case to the next.
        Bytes bytes = saved;
        c.tamper(bytes);
        std::string error = loadError(bytes);
        EXPECT_NE(error, "") << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

// `saved` (one document chunk) with its op columns rewritten: `rewrite` gets each op column's
// specification (deflate bit cleared) and data, and returns what to store (empty: leave out).
// `extra` columns are added.
Bytes withOpColumns(const Bytes& saved, const std::function<Bytes(std::uint32_t, ByteView)>& rewrite,
                    std::vector<std::pair<std::uint32_t, Bytes>> extra = {}) {
    // Takes the document apart in stored order, passes the op columns through `rewrite`, and puts
    // everything together again under a new header. Tests also call it just to look at columns,
    // ignoring the result.
    Reader chunk(saved);
    chunk.readBytes(9);
    ByteView data = chunk.readBytes(chunk.readUleb());
    Reader reader(data);
    // The count is read once, in the loop's initialiser; the body then steps over that many
    // entries.
    for (std::uint64_t i = 0, actors = reader.readUleb(); i < actors; ++i) reader.readPrefixedBytes();
    for (std::uint64_t i = 0, heads = reader.readUleb(); i < heads; ++i) reader.readHash();
    // Actors and heads are kept byte for byte. The heads therefore still name the original
    // changes, even when the ops no longer match them.
    ByteView prefix = data.first(reader.offset());
    // Both metadata blocks come before both data blocks, so the change columns' data cannot be
    // read until the op metadata has been.
    auto changeMeta = ColumnSet::readMetadata(reader);
    auto opMeta = ColumnSet::readMetadata(reader);
    // Deflated columns are inflated here, so `rewrite` works on plain encoded rows and need not
    // know how a column was stored.
    ColumnSet changeColumns = ColumnSet::readData(reader, changeMeta, ColumnSet::Deflate::Allow);
    ColumnSet opColumns = ColumnSet::readData(reader, opMeta, ColumnSet::Deflate::Allow);
    // What remains are the head indexes, one per head, which are copied unchanged to the end.
    ByteView rest = reader.rest();

    // The columns go through fresh encoders because a rewritten column may have another length,
    // and the metadata must state the new one.
    ColumnSetEncoder changes, ops;
    for (const auto& column : changeColumns.columns()) changes.add(column.spec, Bytes(column.data.begin(), column.data.end()));
    for (const auto& column : opColumns.columns()) {
        Bytes rewritten = rewrite(column.spec.raw(), column.data);
        if (!rewritten.empty()) ops.add(column.spec, std::move(rewritten));
    }
    // Extra columns are not checked against those already added, so a caller replacing a column
    // has to drop the old one through `rewrite`.
    for (auto& [spec, bytes] : extra) ops.add(ColumnSpec::fromRaw(spec), std::move(bytes));
    // The writing order mirrors the reading order above: both metadata blocks, then both data
    // blocks.
    Writer out;
    out.writeBytes(prefix);
    changes.writeMetadata(out);
    ops.writeMetadata(out);
    changes.writeData(out);
    ops.writeData(out);
    out.writeBytes(rest);
    // The new header carries a length and checksum for the rebuilt data, so callers need no
    // fixChecksum and the load gets as far as the altered columns.
    return encodeChunk(ChunkType::Document, out.bytes());
}

// Op columns whose row counts disagree are refused by name; a column spelled out where leaving
// it out would mean the same loads the same document.
TEST(DocumentInput, OpColumnsMustAgreeOnTheirRows) {
    Document source = sampleDocument();
    Bytes saved = source.save();
    // These are compared with specifications whose deflate bit is cleared, so none of them has
    // 0x08 set, whether or not the column was stored compressed.
    constexpr std::uint32_t objActor = 0x01, idActor = 0x21, action = 0x42, succGroup = 0x80, succActor = 0x81,
                            succCounter = 0x83, expand = 0x94;
    // Decodes a column, drops its last row (negative change) or repeats it (positive), and encodes
    // it again. The result is still a well-formed column, so the row count is the only thing wrong
    // with it. The column must have at least one row.
    auto uintRows = [](ByteView data, int change) {
        auto values = UintRleDecoder::decodeAll(data);
        if (change < 0) values.pop_back();
        if (change > 0) values.push_back(values.back());
        UintRleEncoder encoder;
        for (const auto& value : values) encoder.append(value);
        return encoder.finish();
    };
    // The same for a delta-encoded column, where the values have to be decoded to absolute numbers
    // before one can be dropped. It only shortens.
    auto deltaRows = [](ByteView data, int change) {
        auto values = DeltaDecoder::decodeAll(data);
        if (change < 0) values.pop_back();
        DeltaEncoder encoder;
        for (const auto& value : values) encoder.append(value);
        return encoder.finish();
    };
    struct Case {
        const char* name;
        std::uint32_t spec;
        std::function<Bytes(ByteView)> rewrite;
        const char* error;
    };
    // Most columns hold one row per op, and the error names the column that disagrees. Successor
    // actors and counters instead hold one row per successor, as many as the group column's counts
    // add up to, so they are refused with a message of their own.
    const std::vector<Case> cases{
        {"object actor one row short", objActor, [&](ByteView d) { return uintRows(d, -1); }, "column object actor has the wrong number of rows"},
        {"action one row too many", action, [&](ByteView d) { return uintRows(d, 1); }, "column action has the wrong number of rows"},
        {"id actor one row short", idActor, [&](ByteView d) { return uintRows(d, -1); }, "has the wrong number of rows"},
        {"successor counts one row short", succGroup, [&](ByteView d) { return uintRows(d, -1); }, "column successors has the wrong number of rows"},
        {"successor actors one short", succActor, [&](ByteView d) { return uintRows(d, -1); }, "successor columns too short"},
        {"successor counters one short", succCounter, [&](ByteView d) { return deltaRows(d, -1); }, "successor columns too short"},
    };
    for (const auto& c : cases) {
        bool found = false;
        Bytes bytes = withOpColumns(saved, [&](std::uint32_t spec, ByteView data) {
            // Columns other than the one under test pass through unchanged, which leaves a single
            // disagreement in the document.
            if (spec != c.spec) return Bytes(data.begin(), data.end());
            found = true;
            return c.rewrite(data);
        });
        // If the sample had no such column, nothing would have been altered and the missing load
        // error would be misleading. This stops with the real reason.
        ASSERT_TRUE(found) << c.name;
        std::string error = loadError(bytes);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }

    // The id actor column has one row per op, so its length is the number of ops. The rebuilt
    // document is thrown away here.
    std::uint64_t rows = 0;
    withOpColumns(saved, [&](std::uint32_t spec, ByteView data) {
        if (spec == idActor) rows = UintRleDecoder::decodeAll(data).size();
        return Bytes(data.begin(), data.end());
    });
    // One false for each op says the same as having no expand column at all.
    BooleanEncoder allFalse;
    allFalse.appendRepeated(false, rows);
    // An expand column already present is dropped by returning no bytes, so the added one cannot
    // be a second column with the same specification.
    Bytes spelledOut = withOpColumns(
        saved, [&](std::uint32_t spec, ByteView data) { return spec == expand ? Bytes{} : Bytes(data.begin(), data.end()); },
        {{expand, allFalse.finish()}});
    // Makes sure the explicit column did reach the bytes; otherwise the checks below would only
    // load the original again.
    ASSERT_NE(spelledOut, saved);
    Document loaded = Document::load(spelledOut);
    EXPECT_EQ(loaded.heads(), source.heads());
    // Saving leaves the redundant column out again, so the bytes return to the shortest form.
    EXPECT_EQ(loaded.save(), saved);
}

// A text typed by `authors` taking turns, 100 letters a turn, each turn also deleting a few.
Document typedBy(int authors, int turns) {
    // The text is created in a change of its own, so the document has one change more than it has
    // turns.
    Document doc(actor(1));
    ObjId text;
    {
        auto tx = doc.transaction();
        text = tx.putObject(ObjId::root(), "text", ObjType::Text);
        tx.commit(0);
    }
    for (int turn = 0; turn < turns; ++turn) {
        // Authors rotate from actor 1: with three of them, turns 0, 1, 2, 3 are written by actors
        // 1, 2, 3, 1.
        doc.setActorId(actor(static_cast<std::uint8_t>(1 + turn % authors)));
        auto tx = doc.transaction();
        // Deletes zero, one or two letters at the front, then types there. Turn 0 deletes none,
        // which it must, as the text is still empty. Four turns delete 0, 1, 2 and 0 letters and
        // leave 397 of the 400 typed.
        tx.splice(text, 0, turn % 3, std::string(100, static_cast<char>('a' + turn % 26)));
        tx.commit(turn);
    }
    return doc;
}

// Ops are put in change order by counter where each author's counters are dense, and sorted
// where they are not (authors taking turns); both ways load the same and refuse an id given twice.
TEST(DocumentInput, OpIdsGivenTwiceAreRefusedWhereverOpsArePlaced) {
    constexpr std::uint32_t idActor = 0x21, idCounter = 0x23;
    // Four turns for each author, so with three authors each one's ops are split into stretches
    // with the others' counters in between.
    for (int authors : {1, 3}) {
        SCOPED_TRACE(authors);
        Document source = typedBy(authors, 4 * authors);
        Bytes saved = source.save();
        // The untouched document has to load and save back first, so that a later refusal can be
        // put down to the repeated id.
        Document loaded = Document::load(saved);
        EXPECT_EQ(loaded.heads(), source.heads());
        EXPECT_EQ(loaded.save(), saved);

        // The author of each op, in the order the rows are stored, which need not be the order of
        // their counters.
        std::vector<std::uint64_t> actors;
        withOpColumns(saved, [&](std::uint32_t spec, ByteView data) {
            if (spec == idActor) {
                for (auto value : UintRleDecoder::decodeAll(data)) actors.push_back(value.value_or(0));
            }
            return Bytes(data.begin(), data.end());
        });
        // The last row takes the counter of the row before it by the same author.
        std::size_t last = actors.size() - 1, earlier = last - 1;
        while (actors[earlier] != actors[last]) --earlier;
        // An op id is an author and a counter, so giving two rows of one author the same counter
        // repeats an id. The backward search for the earlier row relies on the last row's author
        // having another op, which holds as each author types hundreds of letters. The actor
        // column is left as it is.
        Bytes twice = withOpColumns(saved, [&](std::uint32_t spec, ByteView data) {
            if (spec != idCounter) return Bytes(data.begin(), data.end());
            auto counters = DeltaDecoder::decodeAll(data);
            counters[last] = counters[earlier];
            DeltaEncoder encoder;
            for (const auto& counter : counters) encoder.append(counter);
            return encoder.finish();
        });
        EXPECT_EQ(loadError(twice), "duplicate op id in document");
    }
}

// A large document's structures are built while its change hashes are worked out; a fault
// found by either side fails the load, and a sound document loads the same as it was saved.
TEST(DocumentInput, FaultsInALargeDocumentFailItsLoad) {
    Document source = typedBy(2, 60);
    Bytes saved = source.save();
    // Sixty turns plus the change that creates the text make 61.
    ASSERT_GT(source.changes().size(), 60u);
    Document loaded = Document::load(saved);
    EXPECT_EQ(loaded.heads(), source.heads());
    // The text is looked up in each document separately, because object ids belong to the document
    // they were read from.
    EXPECT_EQ(loaded.text(std::get<ObjRef>(*loaded.get(ObjId::root(), "text")).id),
              source.text(std::get<ObjRef>(*source.get(ObjId::root(), "text")).id));
    EXPECT_EQ(loaded.save(), saved);

    constexpr std::uint32_t keyCounter = 0x13;
    Bytes unknownElement = withOpColumns(saved, [&](std::uint32_t spec, ByteView data) {
        if (spec != keyCounter) return Bytes(data.begin(), data.end());
        auto counters = DeltaDecoder::decodeAll(data);
        // The document has roughly 6,000 ops, so no element has a counter this high. The last row
        // is one of the text's ops, placed by reference to an element; a row without such a
        // reference would hold null, and dereferencing it would be undefined.
        counters.back() = *counters.back() + 100000;
        DeltaEncoder encoder;
        for (const auto& counter : counters) encoder.append(counter);
        return encoder.finish();
    });
    EXPECT_EQ(loadError(unknownElement), "op refers to an unknown list element");

    // The columns stay sound here and only the stored head is wrong, which shows up when it is
    // compared with the hashes worked out from the changes.
    Bytes otherHeads = saved;
    Reader reader(chunkData(saved));
    for (auto actors = reader.readUleb(); actors > 0; --actors) reader.readPrefixedBytes();
    reader.readUleb();
    // The reader's offset counts from the start of the data, so the header size is added to find
    // the first head's first byte in the whole chunk.
    otherHeads[headerSize(saved) + reader.offset()] ^= 0x01;
    fixChecksum(otherHeads);
    EXPECT_EQ(loadError(otherHeads), "mismatching heads");
}

TEST(DocumentInput, InvalidDeflateStreamIsAnError) {
    Document doc(actor(1));
    auto tx = doc.transaction();
    ObjId text = tx.putObject(ObjId::root(), "text", ObjType::Text);
    std::string long_text;
    // Steps of seven give a, h, o, v, c and so on, repeating after 26 letters. No two neighbours
    // are equal, so run-length encoding cannot shrink the text, while deflate gains from the
    // repetition.
    for (int i = 0; i < 400; ++i) long_text += static_cast<char>('a' + (i * 7) % 26);
    tx.splice(text, 0, 0, long_text);
    tx.commit(0);
    Bytes saved = doc.save();
    // Find a compressed column (deflate bit 0x08 in its spec) and overwrite its data.
    Reader reader(chunkData(saved));
    // One author and one head, so a single read steps over each list where other documents would
    // need a loop.
    reader.readUleb();
    reader.readPrefixedBytes();
    reader.readUleb();
    reader.readHash();
    auto changeMeta = ColumnSet::readMetadata(reader);
    auto opMeta = ColumnSet::readMetadata(reader);
    // Column data begins right after the second metadata block; from here the offset counts within
    // the whole chunk.
    std::size_t offset = headerSize(saved) + reader.offset();
    bool found = false;
    // Change columns come before op columns, the order in which their data is stored, so adding up
    // lengths keeps the offset right.
    for (const auto* meta : {&changeMeta, &opMeta}) {
        for (const auto& column : *meta) {
            if (column.spec.deflated() && !found) {
                // The length in the metadata is the stored, compressed one, so the overwrite stays
                // inside this column. A deflate block starting with 0xff asks for the reserved
                // block type 3.
                for (std::size_t i = 0; i < column.length; ++i) saved[offset + i] = 0xff;
                found = true;
            }
            // Added for every column, compressed or not, or the offset would fall behind the data.
            offset += column.length;
        }
    }
    ASSERT_TRUE(found);
    // With the old checksum the load would fail before inflating anything, and the test would pass
    // without reaching the broken stream.
    fixChecksum(saved);
    EXPECT_NE(loadError(saved), "");
}

// The encoded chunk of the change at `index` in history order, where dependencies come first. The
// index must be below the number of changes.
Bytes changeChunk(const Document& doc, std::size_t index) { return *doc.encodedChange(doc.changes()[index].hash); }

TEST(DocumentInput, ChangesMissingDependenciesWaitOrFailALoad) {
    Document source(actor(1));
    // Each change builds on the one before, so the third needs the second and the second needs the
    // first.
    for (int i = 0; i < 3; ++i) {
        auto tx = source.transaction();
        tx.put(ObjId::root(), "x", std::int64_t{i});
        tx.commit(i);
    }
    Bytes first = changeChunk(source, 0), second = changeChunk(source, 1), third = changeChunk(source, 2);

    // A load has nothing to wait for, so a change without its dependencies is an error here,
    // whereas applyChanges below holds it back.
    EXPECT_EQ(loadError(third), "missing deps");

    Document doc(actor(2));
    doc.applyChanges(ByteView(third));
    EXPECT_TRUE(doc.heads().empty());
    // Only the second change is reported: that the first is missing as well cannot be known until
    // the second arrives.
    EXPECT_EQ(doc.missingDeps({}), std::vector<ChangeHash>{source.changes()[1].hash});
    EXPECT_FALSE(doc.get(ObjId::root(), "x"));
    // Saved with the waiting change, and loads again holding it.
    Document reloaded = Document::load(doc.save());
    EXPECT_EQ(reloaded.missingDeps({}), doc.missingDeps({}));

    // The second change is put ahead of the first on purpose, so it too must wait within the call.
    // Once both are in, the held third change applies, and x reads 2.
    Bytes both = second;
    both.insert(both.end(), first.begin(), first.end());
    doc.applyChanges(ByteView(both));
    EXPECT_EQ(doc.heads(), source.heads());
    EXPECT_EQ(std::get<std::int64_t>(*doc.get(ObjId::root(), "x")), 2);
    EXPECT_TRUE(doc.missingDeps({}).empty());
}

TEST(DocumentInput, MalformedChangesAreRejected) {
    Document source(actor(1));
    {
        auto tx = source.transaction();
        tx.put(ObjId::root(), "x", std::int64_t{1});
        tx.commit(0);
    }
    Bytes valid = changeChunk(source, 0);
    // Case offsets count from the start of the change's data. Seq, for one, follows a one-byte
    // dependency count and a five-byte actor.
    std::size_t data = headerSize(valid);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> tamper;
    };
    std::vector<Case> cases{
        // The action column "7f 01" (a literal of one) rewritten as a run of one, "01 01".
        {"non-canonical run", [&](Bytes& b) {
             // 0x7f is -1 as a signed LEB128 number and announces one literal value; 0x01
             // announces a run of one. Both decode to the same row in the same number of bytes, so
             // only a check of the encoding itself can refuse the change.
             for (std::size_t i = b.size() - 8; i + 1 < b.size(); ++i) {
                 if (b[i] == 0x7f && b[i + 1] == 0x01) {
                     b[i] = 0x01;
                     break;
                 }
             }
         }},
        {"seq zero", [&](Bytes& b) { b[data + 1 + 5] = 0; }},
        {"action out of range", [&](Bytes& b) { b[b.size() - 8] = 0x09; }},
        {"column past the end", [&](Bytes& b) { b[data + 12] = 0x7f; }},
    };
    for (auto& c : cases) {
        Bytes bytes = valid;
        c.tamper(bytes);
        // The checksum has to match again, or each case would be refused for that instead of for
        // its own fault.
        fixChecksum(bytes);
        Document doc(actor(2));
        EXPECT_THROW(doc.applyChanges(ByteView(bytes)), CrdtError) << c.name;
        // A refused change must leave the document as it was, which here means without heads.
        EXPECT_TRUE(doc.heads().empty()) << c.name;
    }
}

// A long block of changes is decoded on several threads; it applies as it would one change
// at a time, and fails with the fault of its first damaged change.
TEST(DocumentInput, ALongBlockOfChangesFailsAtItsFirstDamagedChange) {
    constexpr std::size_t kChanges = 3000;
    Document source(actor(1));
    for (std::size_t i = 0; i < kChanges; ++i) {
        auto tx = source.transaction();
        tx.put(ObjId::root(), "x", static_cast<std::int64_t>(i));
        tx.commit(0);
    }
    std::vector<Bytes> chunks;
    for (std::size_t i = 0; i < kChanges; ++i) chunks.push_back(changeChunk(source, i));
    // Joins the chunks as they are at the time of the call, so damage done to `chunks` later shows
    // up in the next block.
    auto block = [&] {
        Bytes bytes;
        for (const auto& chunk : chunks) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        return bytes;
    };
    Document whole(actor(2));
    whole.applyChanges(ByteView(block()));
    EXPECT_EQ(whole.heads(), source.heads());
    EXPECT_EQ(whole.get(ObjId::root(), "x"), source.get(ObjId::root(), "x"));

    // The single op's action column, a literal of one ("7f 01"), rewritten as a run of one.
    auto nonCanonical = [](Bytes& b) {
        // Searches only the last eight bytes, as the same pair may also occur earlier in the
        // chunk.
        for (std::size_t i = b.size() - 8; i + 1 < b.size(); ++i) {
            if (b[i] == 0x7f && b[i + 1] == 0x01) {
                b[i] = 0x01;
                return;
            }
        }
        // FAIL returns from this lambda only; the test carries on, already marked as failed.
        FAIL() << "no action column found";
    };
    // Past one dependency hash and the 4-byte actor: the first byte of seq.
    auto seqZero = [](Bytes& b) { b[headerSize(b) + 1 + 32 + 1 + 4] = 0; };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> first, later;
        const char* error;
    };
    // The same two faults in swapped places, so the reported one must depend on position and not
    // on which kind is noticed sooner. The change at index 1000 has seq 1001, which takes two
    // bytes; a first byte of 0 ends the number at once, so seq reads as 0.
    const std::vector<Case> cases{
        {"not canonical, then seq zero", nonCanonical, seqZero, "change is not canonically encoded"},
        {"seq zero, then not canonical", seqZero, nonCanonical, "change seq must be at least 1"},
    };
    for (const auto& c : cases) {
        // The damage is done in place because `block` reads `chunks`; the copy restores them for
        // the next case.
        auto saved = chunks;
        c.first(chunks[1000]);
        c.later(chunks[2500]);
        for (auto index : {1000, 2500}) fixChecksum(chunks[index]);
        Document doc(actor(2));
        try {
            doc.applyChanges(ByteView(block()));
            ADD_FAILURE() << c.name << ": applied";
        } catch (const CrdtError& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.name;
        }
        // The thousand sound changes before the damaged one are not kept either: the block applies
        // as a whole or not at all.
        EXPECT_TRUE(doc.heads().empty()) << c.name;
        chunks = saved;
    }
}

TEST(DocumentInput, ConflictingSeqForOneActorIsAnError) {
    Document a(actor(1)), b(actor(1));
    for (auto* doc : {&a, &b}) {
        auto tx = doc->transaction();
        // The values differ so that the two changes do too. Were they the same, both documents
        // would hold one and the same change and there would be no conflict.
        tx.put(ObjId::root(), "x", doc == &a ? std::int64_t{1} : std::int64_t{2});
        tx.commit(0);
    }
    try {
        a.merge(b);
        FAIL() << "merge succeeded";
    } catch (const CrdtError& error) {
        EXPECT_NE(std::string(error.what()).find("duplicate seq 1"), std::string::npos) << error.what();
    }
}

TEST(DocumentInput, RandomCorruptionNeverCrashes) {
    Bytes saved = sampleDocument().save();
    // A fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 random(7);
    int loaded = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = saved;
        int flips = 1 + static_cast<int>(random() % 3);
        // The new byte may happen to equal the old one, so a round can leave the document intact
        // and load normally.
        for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        // Every other round gets a valid checksum, so its damage reaches the decoding behind that
        // check; the rest exercise the check itself.
        if (round % 2 == 0) {
            try {
                // The damage may have hit the length field, in which case no checksum can be
                // worked out and the bytes are tried as they are.
                fixChecksum(bytes);
            } catch (const CrdtError&) {
            }
        }
        try {
            Document doc = Document::load(bytes);
            Document again = Document::load(doc.save());
            EXPECT_EQ(again.heads(), doc.heads());
            ++loaded;
        } catch (const CrdtError&) {
        }
    }
    // At least one round has to be refused, or the damage had no effect on loading.
    EXPECT_LT(loaded, 3000);
}

// Inputs that once made a fuzzer fail are kept and replayed here.
TEST(DocumentInput, SavedFuzzInputsReplayCleanly) {
    std::filesystem::path root = std::filesystem::path(folivar::test::sourceDir()) / "tests/crdt/fixtures/fuzz";
    for (const char* target : {"fuzz_load", "fuzz_apply_changes"}) {
        // A target without stored inputs is skipped, so the folders need not exist.
        if (!std::filesystem::exists(root / target)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(root / target)) {
            std::ifstream file(entry.path(), std::ios::binary);
            // The extra parentheses around the first argument keep this from being parsed as a
            // function declaration.
            Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            try {
                Document doc = Document::load(bytes);
                EXPECT_EQ(Document::load(doc.save()).heads(), doc.heads()) << entry.path();
            } catch (const CrdtError&) {
            }
            // Inputs from both folders are given to load and to applyChanges, whichever of them
            // they were kept for.
            Document doc(actor(9));
            try {
                doc.applyChanges(ByteView(bytes));
            } catch (const CrdtError&) {
            }
            // Outside the try block on purpose: whether the changes were applied or refused, the
            // document must still save and load, and an error here fails the test.
            EXPECT_EQ(Document::load(doc.save()).heads(), doc.heads()) << entry.path();
        }
    }
}

}  // namespace
}  // namespace crdt
