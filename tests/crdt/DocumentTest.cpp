// The engine's own contract beyond byte compatibility (which the interop tests check): history
// listing, reading as of heads, and what reads and writes do with objects that are not there.
#include "crdt/Document.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace crdt {
namespace {

Bytes twoByteActor(std::uint8_t byte) { return Bytes(2, byte); }

std::int64_t intAt(const std::optional<Value>& value) { return std::get<std::int64_t>(*value); }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count (GCC ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the program has allocated and not freed.
std::int64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);  // hblkhd: large blocks of their own
#endif
}

TEST(Document, HistoryListsChangesAfterTheirDependencies) {
    Document a(twoByteActor(1));
    for (int i = 0; i < 3; ++i) {
        auto tx = a.transaction();
        tx.put(ObjId::root(), "n", std::int64_t{i});
        tx.commit(100 + i);
    }
    Document b = a;
    b.setActorId(twoByteActor(2));
    {
        auto tx = b.transaction();
        tx.put(ObjId::root(), "n", std::int64_t{10});
        tx.commit(200);
    }
    {
        auto tx = a.transaction();
        tx.put(ObjId::root(), "m", std::int64_t{20});
        tx.commit(300);
    }
    a.merge(b);

    auto history = a.changes();
    ASSERT_EQ(history.size(), 5u);
    for (std::size_t i = 0; i < history.size(); ++i) {
        EXPECT_FALSE(history[i].message);
        for (const auto& dep : history[i].deps) {
            bool earlier = false;
            for (std::size_t j = 0; j < i; ++j) earlier = earlier || history[j].hash == dep;
            EXPECT_TRUE(earlier) << "change " << i << " listed before a dependency";
        }
    }
    EXPECT_EQ(history[0].time, 100);
    EXPECT_EQ(history[0].seq, 1u);
    EXPECT_TRUE(history[0].deps.empty());
    auto heads = a.heads();
    EXPECT_EQ(heads.size(), 2u);
    EXPECT_TRUE(std::is_sorted(heads.begin(), heads.end()));
    EXPECT_EQ(a.changeHashesSince(heads).size(), 0u);
    EXPECT_EQ(a.changeHashesSince(std::vector<ChangeHash>{history[2].hash}).size(), 2u);
    EXPECT_EQ(a.dependenciesOf(history[1].hash), std::vector<ChangeHash>{history[0].hash});
}

TEST(Document, ViewsReadTheStateAtTheirHeads) {
    Document doc(twoByteActor(1));
    std::vector<ChangeHash> hashes;
    ObjId list;
    {
        auto tx = doc.transaction();
        list = tx.putObject(ObjId::root(), "list", ObjType::List);
        tx.insert(list, 0, std::int64_t{1});
        tx.put(ObjId::root(), "count", Counter{5});
        hashes.push_back(*tx.commit(0));
    }
    {
        auto tx = doc.transaction();
        tx.insert(list, 1, std::int64_t{2});
        tx.increment(ObjId::root(), "count", 3);
        tx.remove(list, 0);
        tx.put(ObjId::root(), "late", true);
        hashes.push_back(*tx.commit(0));
    }
    View first = doc.view(std::vector<ChangeHash>{hashes[0]});
    EXPECT_EQ(first.length(list), 1u);
    EXPECT_EQ(intAt(first.get(list, 0)), 1);
    EXPECT_EQ(std::get<Counter>(*first.get(ObjId::root(), "count")).value, 5);
    EXPECT_EQ(first.keys(ObjId::root()), (std::vector<std::string>{"count", "list"}));
    EXPECT_EQ(doc.length(list), 1u);
    EXPECT_EQ(intAt(doc.get(list, 0)), 2);
    EXPECT_EQ(std::get<Counter>(*doc.get(ObjId::root(), "count")).value, 8);
    // Unknown heads are ignored: nothing is visible.
    ChangeHash unknown;
    unknown.bytes.fill(0xab);
    EXPECT_TRUE(doc.view(std::vector<ChangeHash>{unknown}).keys(ObjId::root()).empty());
}

// The visitors walk what the element-by-element and key-by-key reads find, for the current
// state and as of earlier heads: deleted and overwritten elements and members included.
template <class Reader>
void expectVisitorsMatchIndexedReads(const Reader& reader, const ObjId& list, const ObjId& map) {
    std::vector<Value> indexed;
    for (std::size_t i = 0; i < reader.length(list); ++i) indexed.push_back(*reader.get(list, i));
    std::vector<Value> visited;
    reader.forEachValue(list, [&](const Value& value) { visited.push_back(value); });
    EXPECT_EQ(visited, indexed);

    std::vector<std::pair<std::string, Value>> byKey;
    for (const auto& key : reader.keys(map)) byKey.emplace_back(key, *reader.get(map, key));
    std::vector<std::pair<std::string, Value>> entries;
    reader.forEachEntry(map, [&](const std::string& key, const Value& value) { entries.emplace_back(key, value); });
    EXPECT_EQ(entries, byKey);

    // Each visitor reads only its own kind of object; a missing one gives nothing.
    int calls = 0;
    reader.forEachValue(map, [&](const Value&) { ++calls; });
    reader.forEachEntry(list, [&](const std::string&, const Value&) { ++calls; });
    reader.forEachValue(ObjId{999, 0}, [&](const Value&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(Document, VisitorsReadWhatIndexedReadsDo) {
    constexpr int kItems = 500;  // several leaves of the sequence tree
    Document doc(twoByteActor(1));
    ObjId list, map;
    ChangeHash first;
    {
        auto tx = doc.transaction();
        list = tx.putObject(ObjId::root(), "list", ObjType::List);
        map = tx.putObject(ObjId::root(), "map", ObjType::Map);
        for (int i = 0; i < kItems; ++i) tx.insert(list, static_cast<std::size_t>(i), std::int64_t{i});
        tx.insertObject(list, 3, ObjType::Text);
        tx.insert(list, 4, Counter{7});
        for (const char* key : {"b", "a", "\xC3\xA9", "c"}) tx.put(map, key, std::string(key));
        first = *tx.commit(0);
    }
    {
        auto tx = doc.transaction();
        tx.increment(list, 4, 2);  // the counter reads 7 as of the first change, 9 now
        for (int i = 0; i < 100; ++i) tx.remove(list, static_cast<std::size_t>(i * 3));
        tx.put(list, 10, std::string("overwritten"));
        tx.insert(list, 200, Bytes{1, 2});
        tx.remove(map, "a");
        tx.put(map, "c", Timestamp{1500});
        tx.commit(0);
    }
    {
        SCOPED_TRACE("current state");
        expectVisitorsMatchIndexedReads(doc, list, map);
    }
    {
        SCOPED_TRACE("as of the first change");
        expectVisitorsMatchIndexedReads(doc.view(std::vector<ChangeHash>{first}), list, map);
    }
}

TEST(Document, MissingObjectsReadAsNothingAndRefuseWrites) {
    Document doc(twoByteActor(1));
    ObjId missing{42, 0};
    EXPECT_FALSE(doc.get(missing, "x"));
    EXPECT_FALSE(doc.get(missing, std::size_t{0}));
    EXPECT_FALSE(doc.get(ObjId::root(), std::size_t{0}));
    EXPECT_TRUE(doc.keys(missing).empty());
    EXPECT_EQ(doc.length(missing), 0u);
    EXPECT_EQ(doc.text(missing), "");
    EXPECT_FALSE(doc.objectType(missing));
    auto tx = doc.transaction();
    EXPECT_THROW(tx.put(missing, "x", std::int64_t{1}), CrdtError);
    EXPECT_THROW(tx.insert(ObjId::root(), 0, std::int64_t{1}), CrdtError);
    ObjId list = tx.putObject(ObjId::root(), "list", ObjType::List);
    EXPECT_THROW(tx.insert(list, 1, std::int64_t{1}), CrdtError);
    EXPECT_THROW(tx.remove(list, 0), CrdtError);
    EXPECT_THROW(tx.put(ObjId::root(), "bad", std::string("\xff")), CrdtError);
    EXPECT_THROW(tx.increment(ObjId::root(), "list", 1), CrdtError);
    EXPECT_TRUE(tx.commit(0));
    EXPECT_EQ(doc.objectType(list), ObjType::List);
}

TEST(Document, EmptyTransactionsMakeNoChangeAndSaveDoesNotModify) {
    Document doc(twoByteActor(1));
    EXPECT_FALSE(doc.transaction().commit(0));
    {
        auto tx = doc.transaction();
        tx.put(ObjId::root(), "x", std::int64_t{1});
        tx.commit(0);
    }
    {
        auto tx = doc.transaction();
        tx.put(ObjId::root(), "x", std::int64_t{1});  // the same value: nothing to record
        EXPECT_FALSE(tx.commit(0));
    }
    Bytes first = doc.save();
    EXPECT_EQ(doc.save(), first);
    EXPECT_EQ(doc.changeCount(), 1u);
    // A transaction left without commit still records its writes.
    { doc.transaction().put(ObjId::root(), "y", std::int64_t{2}); }
    EXPECT_EQ(doc.changeCount(), 2u);
    EXPECT_EQ(Document::load(doc.save()).heads(), doc.heads());
}

// Map entries live in memory their op set owns; a copy must hold its own, so it can be read,
// written and saved after the original is gone (enough keys that the entries span many blocks).
TEST(Document, ACopyOutlivesItsOriginal) {
    constexpr int kObjects = 3000;
    auto original = std::make_unique<Document>(twoByteActor(1));
    {
        auto tx = original->transaction();
        ObjId objects = tx.putObject(ObjId::root(), "objects", ObjType::Map);
        for (int i = 0; i < kObjects; ++i) {
            ObjId object = tx.putObject(objects, "object " + std::to_string(i), ObjType::Map);
            tx.put(object, "n", std::int64_t{i});
        }
        tx.commit(100);
    }
    Document copy = *original;
    Bytes savedBefore = original->save();
    original.reset();

    auto objectAt = [](const Document& doc, int i) {
        ObjId objects = std::get<ObjRef>(*doc.get(ObjId::root(), "objects")).id;
        return std::get<ObjRef>(*doc.get(objects, "object " + std::to_string(i))).id;
    };
    for (int i = 0; i < kObjects; i += 7) EXPECT_EQ(intAt(copy.get(objectAt(copy, i), "n")), i);
    EXPECT_EQ(copy.save(), savedBefore);
    std::vector<ObjId> evenObjects;
    for (int i = 0; i < kObjects; i += 2) evenObjects.push_back(objectAt(copy, i));
    {
        auto tx = copy.transaction();
        for (std::size_t n = 0; n < evenObjects.size(); ++n) tx.put(evenObjects[n], "m", -2 * static_cast<std::int64_t>(n));
        tx.commit(200);
    }
    Document reloaded = Document::load(copy.save());
    EXPECT_EQ(reloaded.keys(objectAt(reloaded, 10)), (std::vector<std::string>{"m", "n"}));
    EXPECT_EQ(intAt(reloaded.get(objectAt(reloaded, 10), "m")), -10);
    EXPECT_EQ(reloaded.keys(objectAt(reloaded, 11)), (std::vector<std::string>{"n"}));
}

// A change that names another author's ops lists that author, whether its document was loaded
// from one author's save or not: a change encoded without it cannot be applied elsewhere.
TEST(Document, AChangeNamingAnotherAuthorsOpsEncodesThatAuthorAfterAOneAuthorLoad) {
    Document first(twoByteActor(1));
    {
        auto tx = first.transaction();
        ObjId text = tx.putObject(ObjId::root(), "text", ObjType::Text);
        tx.splice(text, 0, 0, "abc");
        tx.commit(1);
    }
    auto textOf = [](const Document& doc) { return std::get<ObjRef>(*doc.get(ObjId::root(), "text")).id; };
    Bytes saved = first.save();
    Document mine = Document::load(saved, twoByteActor(1));
    Document theirs = Document::load(saved, twoByteActor(2));
    {
        auto tx = theirs.transaction();
        tx.splice(textOf(theirs), 1, 0, "X");
        tx.commit(2);
    }
    auto theirChange = theirs.encodedChange(theirs.heads().front());
    ASSERT_TRUE(theirChange.has_value());
    mine.applyChanges(std::span<const Bytes>(&*theirChange, 1));
    {
        auto tx = mine.transaction();
        tx.splice(textOf(mine), 2, 0, "Y");  // after their X
        tx.commit(3);
    }
    auto myChange = mine.encodedChange(mine.heads().front());
    ASSERT_TRUE(myChange.has_value());
    theirs.applyChanges(std::span<const Bytes>(&*myChange, 1));
    EXPECT_EQ(theirs.heads(), mine.heads());
    EXPECT_EQ(theirs.text(textOf(theirs)), "aXYbc");

    Document reloaded = Document::load(mine.save(), twoByteActor(1));
    EXPECT_EQ(reloaded.encodedChange(mine.heads().front()), myChange);
}

// Long enough that a save encodes the change columns beside the op columns, and a load keeps
// the ops in document order: the bytes stay the same, and every change (loaded, or made after
// the load) encodes as it did where it was made.
TEST(Document, ALongHistorySavesTheSameBytesAndItsChangesReload) {
    Document doc(twoByteActor(1));
    ObjId text;
    {
        auto tx = doc.transaction();
        text = tx.putObject(ObjId::root(), "text", ObjType::Text);
        tx.commit(1);
    }
    for (int i = 0; i < 6000; ++i) {
        doc.setActorId(twoByteActor(static_cast<std::uint8_t>(1 + (i / 50) % 2)));
        auto tx = doc.transaction();
        std::size_t position = (static_cast<std::size_t>(i) * 7919) % (doc.length(text) + 1);
        tx.splice(text, position, i % 4 == 0 && position < doc.length(text) ? 1 : 0, "ab");
        tx.commit(i);
    }
    Bytes saved = doc.save();
    EXPECT_EQ(doc.save(), saved);
    Document loaded = Document::load(saved, twoByteActor(3));
    ObjId loadedText = std::get<ObjRef>(*loaded.get(ObjId::root(), "text")).id;  // ids are per document
    EXPECT_EQ(loaded.heads(), doc.heads());
    EXPECT_EQ(loaded.text(loadedText), doc.text(text));
    EXPECT_EQ(loaded.save(), saved);
    auto changes = doc.changes();
    for (std::size_t i = 0; i < changes.size(); i += 97) {
        EXPECT_EQ(loaded.encodedChange(changes[i].hash), doc.encodedChange(changes[i].hash)) << "change " << i;
    }
    {
        auto tx = loaded.transaction();
        tx.splice(loadedText, 3, 2, "typed after the load");
        tx.commit(7000);
    }
    auto made = loaded.encodedChange(loaded.heads().front());
    ASSERT_TRUE(made.has_value());
    doc.applyChanges(std::span<const Bytes>(&*made, 1));
    EXPECT_EQ(doc.heads(), loaded.heads());
    EXPECT_EQ(doc.text(text), loaded.text(loadedText));
    EXPECT_EQ(Document::load(loaded.save()).save(), doc.save());
}

// The buffers that encode changes are kept from one change to the next; those a change of a
// large value needed must not stay once its document is gone.
TEST(Document, ALargeValueLeavesNothingBehindItsDocument) {
    auto writeAndSave = [](std::size_t size) {
        Document document(twoByteActor(1));
        auto tx = document.transaction();
        tx.put(ObjId::root(), "value", std::string(size, 'x'));
        tx.commit(1);
        const Bytes saved = document.save();
        const auto loaded = Document::load(saved).get(ObjId::root(), "value");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(std::get<std::string>(*loaded).size(), size);
    };
    writeAndSave(16);  // the thread's buffers exist before the count
    const std::int64_t before = heapInUse();
    writeAndSave(std::size_t{32} << 20);
    EXPECT_LT(heapInUse() - before, std::int64_t{1} << 20);
}

}  // namespace
}  // namespace crdt
