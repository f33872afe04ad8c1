/*
 * Checks that a store keeps a key's three forms in step: the document in memory, its .automerge
 * file under objects, and its row in index.sqlite. Most cases write through the store, reopen the
 * same folder, and compare values, heads, history and rows. StoreTest supplies the folder and
 * short wrappers, TwoStores adds a second store that plays the sync peer, and FailedWrite puts the
 * store on a small file system whose writes can be made to fail. The crash case forks a writer
 * process and kills it. One store is destroyed before the next opens on its folder, so what the
 * new one shows came from disk.
 */
#include "core/storage/DocumentError.h"
#include "core/storage/Store.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "platform/Log.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <limits>

#include <sys/wait.h>
#include <unistd.h>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

// Converts a plain int, string, array or object to JSONValue and wraps it, so an expectation
// compares directly with what get returns. some(nullptr) is a stored JSON null, which differs from
// std::nullopt, the result for an absent key.
std::optional<JSONValue> some(JSONValue value) { return value; }

// Members are built in the order declared and destroyed in reverse: directory needs root, store
// needs both metadata and directory, and the store is gone before its temporary folder is. Keep
// that order when adding members.
struct StoreTest : ::testing::Test {
    test::TempDir root;
    fs::path directory = root / "stores" / "S1";
    // The tags are given out of order on purpose. They are held in a std::set, so the _meta
    // document written from this record lists a before b.
    StoreMetadata metadata{"S1", "Work", {"b", "a"}, false, Timestamp(std::chrono::seconds(1'700'000'000)), {}};
    std::unique_ptr<Store> store = std::make_unique<Store>(metadata, directory);

    fs::path objects() const { return directory / "objects"; }
    // Closes the current store before opening the folder again, so two stores are not open on it
    // at once. The member is null until the caller assigns the result, hence the form store =
    // reopen(); if the constructor throws, store stays null.
    std::unique_ptr<Store> reopen() {
        store.reset();
        return std::make_unique<Store>(metadata, directory);
    }
    // Reads the index row directly, without going through the document, so a test can tell the two
    // apart when they differ.
    std::optional<IndexedObject> row(const std::string& key) { return store->indexManager().get(key); }
    // Keeps the order in which the scan returned its pairs. The expectations below list keys in
    // sorted order even where they were written in another, so they check the order too.
    Keys scanKeys(ScanQuery query = {}) {
        Keys keys;
        for (const auto& [key, value] : runSync(store->scan(query))) keys.push_back(key);
        return keys;
    }
    void set(const std::string& key, JSONValue value) { runSync(store->set(key, std::move(value))); }
    std::optional<JSONValue> get(const std::string& key) { return runSync(store->get(key)); }
};

TEST_F(StoreTest, OpeningCreatesTheFolderLayout) {
    EXPECT_TRUE(fs::is_directory(objects()));
    EXPECT_TRUE(fs::is_regular_file(directory / "index.sqlite"));
    // The metadata record is handed to the constructor and stays in memory; opening a store writes
    // no file for it.
    EXPECT_FALSE(fs::exists(directory / "metadata.json"));
    EXPECT_TRUE(store->documents().empty());
    EXPECT_EQ(store->metadata().name, "Work");
}

TEST_F(StoreTest, DocumentFileNames) {
    // Slash and colon each become one underscore and the extension is appended, so different keys
    // can share a name: a/b and a:b both give a_b.automerge. Dots are kept, and the key of two
    // dots ends up as an ordinary file name, not the parent folder.
    const std::pair<const char*, const char*> cases[] = {
        {"notes/2024:01", "notes_2024_01.automerge"},
        {"_meta", "_meta.automerge"},
        {"", ".automerge"},
        {"a/b:c_d", "a_b_c_d.automerge"},
        {"..", "...automerge"},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(Store::documentFileName(key), name) << key;
}

TEST_F(StoreTest, SetWritesDocumentFileThenIndexRow) {
    set("notes/1", JSONObject{{"a", 1}});
    EXPECT_TRUE(fs::is_regular_file(objects() / "notes_1.automerge"));
    auto indexed = row("notes/1");
    ASSERT_TRUE(indexed);
    // The row holds the value as compact JSON text, which is what scans parse; the history lives
    // in the document file.
    EXPECT_EQ(indexed->data, R"({"a":1})");
    EXPECT_EQ(get("notes/1"), some(JSONObject{{"a", 1}}));
    EXPECT_EQ(get("notes_1"), std::nullopt);  // the fallback only goes from a key to its file-safe form
}

TEST_F(StoreTest, ReopenedStoreHasTheSameValuesHeadsAndHistory) {
    set("k", JSONObject{{"v", 1}});
    set("k", JSONObject{{"v", 2}});
    set("list", JSONArray{1, "two", JSONObject{{"three", 3.5}}});
    set("_meta", JSONObject{{"name", "x"}});
    auto heads = runSync(store->getHeadsMap());
    auto history = runSync(store->getHistory("k"));
    // Two writes to one key make two changes in one document, and the loop further down compares
    // them hash by hash.
    ASSERT_EQ(history.size(), 2u);

    // The capture has to exist before reopening, because the loading line is logged while the
    // store is being constructed.
    test::LogCapture capture;
    store = reopen();
    // Three documents for four writes: k was written twice but has one file, and _meta counts
    // although scans leave it out.
    EXPECT_TRUE(capture.contains("[Store] Loaded 3 documents"));
    EXPECT_EQ(get("k"), some(JSONObject{{"v", 2}}));
    EXPECT_EQ(get("list"), some(JSONArray{1, "two", JSONObject{{"three", 3.5}}}));
    EXPECT_EQ(runSync(store->getHeadsMap()), heads);
    auto reopenedHistory = runSync(store->getHistory("k"));
    ASSERT_EQ(reopenedHistory.size(), history.size());
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(reopenedHistory[i].hash, history[i].hash);
    // History runs from oldest to newest, so entry 0 is the first write and its hash brings back v
    // = 1 although the current value is v = 2.
    EXPECT_EQ(runSync(store->getValueAt("k", history[0].hash)), some(JSONObject{{"v", 1}}));
    // Writing after reopening continues the same history.
    set("k", 3);
    EXPECT_EQ(runSync(store->getHistory("k")).size(), 3u);
}

TEST_F(StoreTest, GetFallsBackToTheFileSafeFormAndDeleteSparesItsFile) {
    set("a_b", 1);
    // No document is held under a/b. The lookup then tries the file-safe form, a_b, and finds the
    // value there; a:b takes the same path.
    EXPECT_EQ(get("a/b"), some(1));
    EXPECT_EQ(get("a:b"), some(1));
    test::LogCapture capture;
    // Deletion does not follow the fallback that get uses. If it did, deleting a/b would take away
    // the document, file and row of a_b, a key the caller did not name.
    runSync(store->delete_("a/b"));
    EXPECT_TRUE(capture.contains("[Store] Deleted key: a/b"));
    EXPECT_EQ(get("a_b"), some(1));
    EXPECT_TRUE(fs::exists(objects() / "a_b.automerge"));
    EXPECT_TRUE(row("a_b"));
}

TEST_F(StoreTest, SecondKeyOfOneDocumentFileIsRefusedBeforeAnythingIsWritten) {
    set("a_b", JSONObject{{"first", true}});
    // The file is kept as bytes and not as a value, so even a rewrite that leaves the value alike
    // would show up as a difference.
    const auto fileBefore = test::readFileBytes(objects() / "a_b.automerge");
    // Both candidates map to a_b.automerge, which belongs to a_b already. Accepting either would
    // let two documents overwrite each other in one file.
    for (const std::string other : {"a/b", "a:b"}) {
        try {
            set(other, JSONObject{{"second", true}});
            ADD_FAILURE() << "accepted " << other;
        } catch (const StoreKeyError& error) {
            EXPECT_EQ(error.kind(), StoreKeyError::Kind::invalidKey);
            EXPECT_EQ(error.message(),
                      "Invalid parameter 'key': the key " + other + " would use the document file of the existing key a_b");
        }
        // The key is checked before the data: an empty change list is refused just as a local
        // write is. Keys that arrive from a peer therefore obey the same rule.
        EXPECT_THROW(runSync(store->applyEncodedChanges(other, {})), StoreKeyError);
        EXPECT_FALSE(store->documents().contains(other));
        EXPECT_FALSE(row(other));
    }
    EXPECT_EQ(test::readFileBytes(objects() / "a_b.automerge"), fileBefore);
    EXPECT_EQ(get("a_b"), some(JSONObject{{"first", true}}));

    // Also after reopening, and once the first key is gone the other may take the file.
    store = reopen();
    // The claim on the file name is found again from disk, since the reopened store remembers
    // nothing of the earlier refusals.
    EXPECT_THROW(set("a/b", 2), StoreKeyError);
    // Deleting a_b removes its file and row together, which frees the name. From then on a/b may
    // own a_b.automerge, and it still does after the next opening.
    runSync(store->delete_("a_b"));
    set("a/b", 2);
    EXPECT_EQ(get("a/b"), some(2));
    store = reopen();
    EXPECT_EQ(get("a/b"), some(2));
}

TEST_F(StoreTest, IndexedKeyKeepsItsFileNameEvenWhenItsDocumentDidNotLoad) {
    set("a:b", 1);
    fs::remove(objects() / "a_b.automerge");
    // With the file gone, the index row for a:b is the one remaining sign that a_b.automerge is
    // taken. The name must stay reserved, or a_b could take over the file name of a key that is
    // still listed.
    store = reopen();
    EXPECT_THROW(set("a_b", 2), StoreKeyError);
}

TEST_F(StoreTest, KeysWithNulNameNoFile) {
    set("k", 1);
    // The NUL is appended as a character because a literal containing it would end there when
    // converted to std::string. The key is 13 characters long, while a C string made from it would
    // read just k.automerge.
    const std::string sneaky = std::string("k.automerge") + '\0' + "x";
    EXPECT_THROW(set(sneaky, 2), StoreKeyError);
    // Its file name would be cut at the NUL and name k's file; delete must not remove it.
    runSync(store->delete_(sneaky));
    EXPECT_TRUE(fs::exists(objects() / "k.automerge"));
    store = reopen();
    EXPECT_EQ(get("k"), some(1));
}

// Every key whose document file name the file system accepts (up to 255 bytes here: 245
// bytes of key plus ".automerge") is saved, reloaded and deleted like any other; one byte
// more is refused before anything is written, with a message that does not name the
// user's data folder.
TEST_F(StoreTest, KeyLengthIsLimitedOnlyByTheDocumentFileName) {
    // The extension takes 10 of the 255 bytes, which leaves 245 for the key.
    const std::size_t longestKey = 255 - std::string(".automerge").size();
    for (std::size_t length : {std::size_t(200), std::size_t(204), std::size_t(230), longestKey}) {
        // The prefix uses two of the bytes, so the key is exactly length long. Its slash turns
        // into a single underscore, so the file name is length + 10: a key of 245 gives 255.
        const std::string key = "n/" + std::string(length - 2, 'k');
        set(key, JSONObject{{"length", static_cast<std::int64_t>(length)}});
        EXPECT_TRUE(fs::is_regular_file(objects() / Store::documentFileName(key))) << length;
    }
    // The first length is one past the limit, 246 + 10 = 256 bytes, and the second is far beyond
    // it; both must give the same message.
    for (std::size_t length : {longestKey + 1, std::size_t(400)}) {
        const std::string key(length, 'k');
        try {
            set(key, 1);
            ADD_FAILURE() << "accepted a key of " << length << " bytes";
        } catch (const StoreKeyError& error) {
            EXPECT_EQ(error.message(),
                      "Invalid parameter 'key': the key is too long: its document file name would exceed 255 bytes");
            EXPECT_EQ(error.message().find(root.path().string()), std::string::npos);
        }
        // The length limit covers changes from a peer as well, even when there are none to apply.
        EXPECT_THROW(runSync(store->applyEncodedChanges(key, {})), StoreKeyError);
        EXPECT_FALSE(store->documents().contains(key));
        EXPECT_FALSE(row(key));
    }
    // Nothing but the documents: no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(objects()), fs::directory_iterator()), 4);

    store = reopen();
    for (std::size_t length : {std::size_t(200), std::size_t(204), std::size_t(230), longestKey}) {
        const std::string key = "n/" + std::string(length - 2, 'k');
        EXPECT_EQ(get(key), some(JSONObject{{"length", static_cast<std::int64_t>(length)}})) << length;
        runSync(store->delete_(key));
        EXPECT_FALSE(fs::exists(objects() / Store::documentFileName(key))) << length;
    }
}

// Reading an unknown key gives an empty result and not an error, and starting its sync state is
// allowed. Reverting is the exception: it needs an existing document and throws.
TEST_F(StoreTest, NeverWrittenKey) {
    EXPECT_EQ(get("nope"), std::nullopt);
    EXPECT_TRUE(runSync(store->getHistory("nope")).empty());
    // The hash has the right form, 64 hexadecimal digits, so the empty result comes from the
    // missing key and not from a malformed hash.
    EXPECT_EQ(runSync(store->getValueAt("nope", std::string(64, 'a'))), std::nullopt);
    EXPECT_EQ(runSync(store->generateSyncMessage("nope")), std::nullopt);
    EXPECT_EQ(runSync(store->getDocumentData("nope")), std::nullopt);
    runSync(store->initSyncState("nope"));
    try {
        runSync(store->revertTo("nope", std::string(64, 'a')));
        ADD_FAILURE();
    } catch (const StoreKeyError& error) {
        EXPECT_EQ(error.message(), "Document not found: nope");
    }
    test::LogCapture capture;
    runSync(store->delete_("nope"));
    // The whole log is compared, so deleting an absent key must give its usual line and no warning
    // about a missing file or row.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Store] Deleted key: nope"});
}

TEST_F(StoreTest, DeleteRemovesDocumentFileAndRow) {
    set("k", 1);
    set("other", 2);
    runSync(store->delete_("k"));
    EXPECT_EQ(get("k"), std::nullopt);
    EXPECT_FALSE(fs::exists(objects() / "k.automerge"));
    EXPECT_FALSE(row("k"));
    EXPECT_TRUE(runSync(store->getHistory("k")).empty());
    // The checks above could pass on memory alone. Opening the folder again shows that neither the
    // file nor the row brings k back.
    store = reopen();
    EXPECT_EQ(get("k"), std::nullopt);
    EXPECT_EQ(get("other"), some(2));
}

TEST_F(StoreTest, ScanReturnsObjectsAndArraysFromTheIndexSkippingUnderscoreKeys) {
    set("_meta", JSONObject{{"name", "n"}});
    set("a", JSONObject{{"type", "task"}, {"n", 1}});
    set("b", JSONArray{1, 2});
    set("c1", 5);
    set("c2", "text");
    set("c3", true);
    set("c4", nullptr);
    // Plain values such as 5, "text", true and null are stored and readable by get, but a scan
    // offers just objects and arrays. _meta is an object and is left out because of its
    // underscore.
    EXPECT_EQ(scanKeys(), (Keys{"a", "b"}));
    EXPECT_EQ(get("c1"), some(5));
    EXPECT_EQ(get("c4"), some(nullptr));
    EXPECT_EQ(get("b"), some(JSONArray{1, 2}));
    // The query's second field is an object whose members must match; b is an array and has no
    // type member, so a remains.
    EXPECT_EQ(scanKeys({std::nullopt, JSONObject{{"type", "task"}}}), (Keys{"a"}));
    // Asking for the underscore prefix by name does not bring _meta back: the exclusion holds
    // whatever the prefix.
    EXPECT_EQ(scanKeys({"_", std::nullopt}), Keys{});
    auto results = runSync(store->scan({"a", std::nullopt}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second, (JSONValue(JSONObject{{"type", "task"}, {"n", 1}})));
}

TEST_F(StoreTest, ScanSkipsRowsThatDoNotParse) {
    set("a", JSONObject{{"x", 1}});
    {
        // A second connection plants a row that the store itself would not write, with JSON text
        // cut off after the colon. The block closes the connection before the scan, which must
        // pass over the row and still return a.
        SQLite::Database raw((directory / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        raw.exec("INSERT INTO objects (key, type, data, updatedAt) VALUES ('broken', NULL, '{\"x\":', 0)");
    }
    EXPECT_EQ(scanKeys(), (Keys{"a"}));
}

TEST_F(StoreTest, CountLeavesOutUnderscoreKeys) {
    set("_meta", JSONObject{});
    set("a", 1);
    set("b", 2);
    // Unlike a scan, the count includes plain values: a and b hold numbers and both count, while
    // _meta does not.
    EXPECT_EQ(store->countItems(), 2);
}

TEST_F(StoreTest, NonFiniteValueIsRefusedAndLeavesRowFileAndDocument) {
    set("k", JSONObject{{"n", 1}});
    const auto fileBefore = test::readFileBytes(objects() / "k.automerge");
    const auto rowBefore = row("k");
    // JSON has no text for NaN or either infinity, so the index could not hold such a value. The
    // refusal has to come before the document takes the change, or history and file would move
    // ahead of the row.
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        EXPECT_THROW(set("k", JSONObject{{"n", bad}}), JSONEncodingError);
        // The same refusal for a key that does not exist yet: no empty document and no file may be
        // left for it.
        EXPECT_THROW(set("fresh", JSONArray{bad}), JSONEncodingError);
    }
    EXPECT_EQ(test::readFileBytes(objects() / "k.automerge"), fileBefore);
    EXPECT_EQ(row("k"), rowBefore);
    EXPECT_EQ(get("k"), some(JSONObject{{"n", 1}}));
    // Three refused writes to k added nothing to its history.
    EXPECT_EQ(runSync(store->getHistory("k")).size(), 1u);
    EXPECT_FALSE(store->documents().contains("fresh"));
    EXPECT_FALSE(fs::exists(objects() / "fresh.automerge"));
}

TEST_F(StoreTest, IndexedKeyWithoutFileIsWarnedAboutWhenFirstNeeded) {
    set("k", 1);
    fs::remove(objects() / "k.automerge");
    test::LogCapture capture;
    // Opening reports one loaded document even though its file is gone, so the count follows the
    // known keys and not the files that could be read.
    store = reopen();
    EXPECT_EQ(get("k"), std::nullopt);
    // The second read is there for the log: the warning comes at the first need and is not
    // repeated.
    EXPECT_EQ(get("k"), std::nullopt);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[Store] Loaded 1 documents",
                                   "[Store] Warning: indexed key k has no document file",
                               }));
    EXPECT_TRUE(row("k"));  // the row stays
}

// Every read of a damaged key names it; nothing rewrites its file but a write of the key,
// which first sets it aside under a name that keeps it; the other keys work on. Alike whether
// the index kept its rows or was rebuilt from the files.
TEST_F(StoreTest, DamagedDocumentFilesAreKeptAndEveryReadNamesTheirKey) {
    for (const bool indexLost : {false, true}) {
        SCOPED_TRACE(indexLost ? "index lost" : "index kept");
        // Each pass starts from an empty folder. The store is closed before its folder is removed,
        // and reopen then works from a null pointer, which reset accepts.
        store.reset();
        fs::remove_all(directory);
        store = reopen();
        set("good", JSONObject{{"ok", true}});
        set("notes/truncated", JSONObject{{"long", std::string(500, 'x')}});
        set("garbage", JSONObject{{"n", 1}});
        set("flipped", JSONObject{{"a", "some text to damage"}});
        // The files are read and overwritten from here on, so the store must be closed first and
        // must not hold the good documents in memory.
        store.reset();
        std::map<std::string, crdt::Bytes> damaged;
        damaged["notes/truncated"] = test::readFileBytes(objects() / "notes_truncated.automerge");
        // Keeps the first half of the file, as if a copy had stopped midway.
        damaged["notes/truncated"].resize(damaged["notes/truncated"].size() / 2);
        damaged["garbage"] = crdt::Bytes{0x85, 0x6f, 0x4a, 0x83, 0xde, 0xad, 0xbe, 0xef};
        damaged["flipped"] = test::readFileBytes(objects() / "flipped.automerge");
        // Inverts one byte near the end. The length stays the same, so size alone cannot show the
        // damage.
        damaged["flipped"][damaged["flipped"].size() - 3] ^= 0xFF;
        for (const auto& [key, bytes] : damaged) test::writeFileBytes(objects() / Store::documentFileName(key), bytes);
        // Without the index, the keys of the damaged files have to be found from the files, and
        // the reads below must still name them exactly, notes/truncated with its slash included.
        if (indexLost) fs::remove(directory / "index.sqlite");

        test::LogCapture capture;
        store = reopen();
        // Passes when the read throws StoreKeyError with the damaged kind and a message naming the
        // key. A read that returns is recorded as a failure, and an exception of another type
        // leaves the helper and fails the test.
        auto expectDamaged = [&](const std::string& key, const std::function<void()>& read) {
            try {
                read();
                ADD_FAILURE() << key << " read without an error";
            } catch (const StoreKeyError& error) {
                EXPECT_EQ(error.kind(), StoreKeyError::Kind::documentDamaged);
                EXPECT_EQ(error.message(), "Operation failed: the document file of " + key + " is damaged");
            }
        };
        for (const auto& [key, bytes] : damaged) {
            expectDamaged(key, [&] { runSync(store->get(key)); });
            expectDamaged(key, [&] { runSync(store->getHistory(key)); });
            expectDamaged(key, [&] { runSync(store->getValueAt(key, std::string(64, '0'))); });
            expectDamaged(key, [&] { runSync(store->generateSyncMessage(key)); });
            expectDamaged(key, [&] { runSync(store->getDocumentData(key)); });
            EXPECT_TRUE(capture.containsFragment("[Store] Error loading document for " + key + ": ")) << key;
            // Five failed reads later the file still has the bytes written above, so reading
            // neither repairs nor removes it.
            EXPECT_EQ(test::readFileBytes(objects() / Store::documentFileName(key)), bytes) << key;
        }
        // Scans, counts and heads agree with get: they offer the good key alone.
        EXPECT_EQ(runSync(store->scan({})), (std::vector<Store::KeyValue>{{"good", JSONObject{{"ok", true}}}}));
        EXPECT_EQ(store->countItems(), 1);
        const auto heads = runSync(store->getHeadsMap());
        EXPECT_EQ(heads.size(), 1u);
        EXPECT_TRUE(heads.contains("good"));
        set("other", 2);
        EXPECT_EQ(get("good"), some(JSONObject{{"ok", true}}));

        // A write of the key keeps the damaged file aside, with one line, and starts anew.
        test::LogCapture written;
        set("notes/truncated", 3);
        const auto lines = written.lines();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        const std::string start = "[Store] Set aside the damaged document file of notes/truncated as ";
        ASSERT_TRUE(lines[0].starts_with(start)) << lines[0];
        // The log line ends with the new file name, so cutting off the fixed start gives the path
        // to check. The bytes set aside must be exactly the damaged ones.
        EXPECT_EQ(test::readFileBytes(objects() / lines[0].substr(start.size())), damaged["notes/truncated"]);
        EXPECT_EQ(get("notes/truncated"), some(3));
        // The new document starts with a single change; nothing is salvaged from the damaged
        // history.
        EXPECT_EQ(runSync(store->getHistory("notes/truncated")).size(), 1u);
        // So does a peer's copy of the document.
        Document peer("garbage", objects() / "peer");
        runSync(peer.setValue(JSONObject{{"n", 1}}));
        EXPECT_TRUE(runSync(store->applyRemoteDocument("garbage", runSync(peer.getData()))));
        EXPECT_EQ(get("garbage"), some(JSONObject{{"n", 1}}));

        store = reopen();
        EXPECT_EQ(get("notes/truncated"), some(3));
        EXPECT_EQ(get("garbage"), some(JSONObject{{"n", 1}}));
        // flipped was not written in this pass, so it must still be refused after another opening,
        // with its file unchanged.
        expectDamaged("flipped", [&] { runSync(store->get("flipped")); });
        EXPECT_EQ(test::readFileBytes(objects() / "flipped.automerge"), damaged["flipped"]);
    }
}

TEST_F(StoreTest, EveryTruncationOfADocumentFileOpensWithoutCrashing) {
    set("k", JSONObject{{"list", JSONArray{1, 2.5, "three", nullptr, JSONObject{{"x", false}}}}});
    set("k", JSONObject{{"second", "write"}});
    const auto whole = test::readFileBytes(objects() / "k.automerge");
    store.reset();
    // Tries each proper prefix, from 0 bytes to one byte short of the whole, so every possible cut
    // is opened once. The complete file is not among them.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        test::writeFileBytes(objects() / "k.automerge", crdt::Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
        test::LogCapture capture;
        // A local store, so it is closed at the end of each pass before the next one overwrites
        // the file.
        Store reopened(metadata, directory);
        // An empty file is an empty document; any other cut is refused.
        if (length > 0) {
            EXPECT_THROW(runSync(reopened.get("k")), StoreKeyError) << length;
            EXPECT_TRUE(capture.containsFragment("Error loading document for k")) << length;
        } else {
            EXPECT_NO_THROW(runSync(reopened.get("k")));
        }
    }
}

TEST_F(StoreTest, DocumentFileWithoutIndexRowIsIndexedAtOpeningAndKeepsItsHistory) {
    set("k", JSONObject{{"old", 1}});
    set("k", JSONObject{{"old", 2}});
    // Removes the row alone and leaves the document file, which gives a file that the index does
    // not know.
    store->indexManager().delete_("k");
    store = reopen();
    EXPECT_EQ(get("k"), some(JSONObject{{"old", 2}}));
    // Opening has put the row back with the latest value, not the first one in the history.
    EXPECT_EQ(row("k")->data, R"({"old":2})");
    set("k", JSONObject{{"new", 1}});
    store = reopen();
    // Two old changes plus the new one make three. A count of 1 would mean the write had started a
    // fresh document over the existing file.
    EXPECT_EQ(runSync(store->getHistory("k")).size(), 3u);
    EXPECT_EQ(get("k"), some(JSONObject{{"new", 1}}));
}

TEST_F(StoreTest, RevertWritesTheOldValueAsANewChange) {
    set("k", "first");
    set("k", "second");
    auto history = runSync(store->getHistory("k"));
    // Reverting appends and does not rewind: the history grows from two to three entries, the
    // newest holding the first value again, and the second stays reachable.
    runSync(store->revertTo("k", history[0].hash));
    EXPECT_EQ(get("k"), some("first"));
    EXPECT_EQ(row("k")->data, "\"first\"");
    EXPECT_EQ(runSync(store->getHistory("k")).size(), 3u);
    store = reopen();
    EXPECT_EQ(get("k"), some("first"));
    // The key exists here and the hash does not, so the error comes from the document and differs
    // in type from the one for an unknown key.
    EXPECT_THROW(runSync(store->revertTo("k", std::string(64, 'f'))), DocumentError);
}

TEST_F(StoreTest, MetaDocumentIsWrittenFromTheRecordAndNeverCallsBack) {
    int calls = 0;
    // Counts callbacks. Both writes of _meta below are local, and the count must stay 0; changes
    // that arrive from a peer do call back, as a later test shows.
    store->setOnMetadataChange([&](const SyncedStoreMetadata&) { ++calls; });
    runSync(store->writeMetaDocument());
    EXPECT_EQ(get("_meta"), some(JSONObject{{"name", "Work"}, {"tags", JSONArray{"a", "b"}}}));
    EXPECT_EQ(row("_meta")->type, std::nullopt);
    set("_meta", JSONObject{{"name", "Local"}, {"tags", JSONArray{}}});
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(store->countItems(), 0);
    EXPECT_TRUE(scanKeys().empty());
}

// The encoded changes of everything `source` holds under `key`.
crdt::Bytes allChanges(Store& source, const std::string& key) {
    // The key must exist, since at throws otherwise. The reference belongs to source, but the
    // returned bytes are a copy and may outlive it.
    const auto& doc = source.documents().at(key)->doc();
    crdt::Bytes bytes;
    for (const auto& change : doc.changes()) {
        auto chunk = doc.encodedChange(change.hash);
        // The chunks are joined in the order in which the document lists its changes, giving one
        // buffer that applyEncodedChanges accepts.
        bytes.insert(bytes.end(), chunk->begin(), chunk->end());
    }
    return bytes;
}

// Both stores carry the id S1 but live in separate folders, like one store on two devices.
// otherRoot is declared before other, so the second store is gone before its folder.
struct TwoStores : StoreTest {
    test::TempDir otherRoot;
    Store other{StoreMetadata{"S1", "Work", {}, false, {}, {}}, otherRoot / "S1"};
};

TEST_F(TwoStores, EncodedChangesAreSavedAndIndexedOnce) {
    runSync(other.set("k", JSONObject{{"x", 1}}));
    const auto changes = allChanges(other, "k");
    EXPECT_TRUE(runSync(store->applyEncodedChanges("k", changes)));
    EXPECT_TRUE(fs::exists(objects() / "k.automerge"));
    EXPECT_EQ(row("k")->data, R"({"x":1})");
    // The same bytes a second time bring no change that is not already held, so the answer is
    // false and not an error.
    EXPECT_FALSE(runSync(store->applyEncodedChanges("k", changes)));
    store = reopen();
    EXPECT_EQ(get("k"), some(JSONObject{{"x", 1}}));
}

TEST_F(TwoStores, RemoteDocumentMergesAndSyncMessagesConverge) {
    runSync(other.set("k", JSONObject{{"from", "other"}}));
    EXPECT_TRUE(runSync(store->applyRemoteDocument("k", *runSync(other.getDocumentData("k")))));
    EXPECT_EQ(get("k"), some(JSONObject{{"from", "other"}}));

    runSync(other.set("k", JSONObject{{"from", "other"}, {"round", 2}}));
    // A key that is not part of the exchange, present so that syncing k runs beside other data.
    runSync(store->set("j", JSONArray{1}));
    // Run the protocol for k until both sides are quiet.
    for (int round = 0; round < 10; ++round) {
        auto toStore = runSync(other.generateSyncMessage("k"));
        if (toStore) runSync(store->receiveSyncMessage("k", *toStore));
        auto toOther = runSync(store->generateSyncMessage("k"));
        if (toOther) runSync(other.receiveSyncMessage("k", *toOther));
        // Silence from one side is not enough, since its last message may still draw an answer;
        // the loop ends when neither has anything to send. Ten rounds bound it, and if they were
        // too few the comparisons below would fail.
        if (!toStore && !toOther) break;
    }
    EXPECT_EQ(get("k"), some(JSONObject{{"from", "other"}, {"round", 2}}));
    EXPECT_EQ(row("k")->data, R"({"from":"other","round":2})");
    // Equal values could come from separate histories; equal heads show that both sides hold the
    // same changes.
    EXPECT_EQ(runSync(store->getHeadsMap()).at("k"), runSync(other.getHeadsMap()).at("k"));
}

// Runs the sync protocol from `other` to the store for `keys` until both sides are quiet, each
// of the other side's turns reaching the store as one frame (with `extra` added to the first).
// Returns how often each key was reported changed and every failure by key.
struct FrameResults {
    std::map<std::string, int> changes;
    std::map<std::string, std::string> failures;
};
// Uses EXPECT and not ASSERT inside, because a fatal assertion returns without a value and this
// function has a result to give.
FrameResults exchangeInFrames(Store& other, Store& store, const Keys& keys, std::vector<Store::RemoteMessage> extra = {}) {
    FrameResults results;
    for (int round = 0; round < 10; ++round) {
        std::vector<Store::RemoteMessage> frame = std::move(extra);
        // extra was moved from, which leaves its contents unspecified; clearing it makes sure
        // later rounds start with an empty frame.
        extra.clear();
        for (const auto& key : keys) {
            if (auto message = runSync(other.generateSyncMessage(key))) frame.push_back({key, std::move(*message)});
        }
        // Ends when the other side has nothing left to send for these keys, after the store's
        // replies of the round before have reached it.
        if (frame.empty()) break;
        std::vector<std::string> frameKeys;
        // The keys are copied out first because the frame is moved into the store on the next
        // call. Outcomes carry no key and are matched to these by position.
        for (const auto& message : frame) frameKeys.push_back(message.key);
        const auto outcomes = runSync(store.applyRemoteMessages(std::move(frame)));
        EXPECT_EQ(outcomes.size(), frameKeys.size());
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            // Adds 0 or 1, and also creates the entry, so a key that was sent but not changed is
            // present with 0.
            results.changes[frameKeys[i]] += outcomes[i].changed;
            if (!outcomes[i].failure) continue;
            try {
                // The failure is stored as an exception pointer; rethrowing it is how its text is
                // reached. Keeping it by key lets a test see that one message failed alone.
                std::rethrow_exception(outcomes[i].failure);
            } catch (const std::exception& error) {
                results.failures[frameKeys[i]] = error.what();
            }
        }
        for (const auto& key : keys) {
            // Replies go back key by key, so the frame is tested in the direction towards the
            // store.
            if (auto reply = runSync(store.generateSyncMessage(key))) runSync(other.receiveSyncMessage(key, *reply));
        }
    }
    return results;
}

TEST_F(TwoStores, AFrameOfSyncMessagesEndsAsOneAtATimeWouldAndIsOnDisk) {
    const std::vector<std::pair<std::string, JSONValue>> values = {
        {"task:1", JSONObject{{"type", "task"}, {"n", 1}}}, {"list", JSONArray{1, 2, 3}}, {"text", JSONValue("plain")}};
    Keys keys;
    for (const auto& [key, value] : values) {
        runSync(other.set(key, value));
        keys.push_back(key);
    }
    set("local", JSONObject{{"mine", true}});
    // Damaged bytes among the others fail alone.
    const auto results = exchangeInFrames(other, *store, keys, {{"bad", crdt::Bytes{1, 2, 3}}});

    EXPECT_EQ(results.failures.size(), 1u);
    EXPECT_TRUE(results.failures.contains("bad"));
    for (const auto& [key, value] : values) {
        SCOPED_TRACE(key);
        // A key takes several messages to sync, but just one of them may bring new content, so its
        // change is reported once.
        EXPECT_EQ(results.changes.at(key), 1);
        EXPECT_EQ(get(key), some(value));
        EXPECT_EQ(row(key)->data, value.encode());
        EXPECT_EQ(runSync(store->getHeadsMap()).at(key), runSync(other.getHeadsMap()).at(key));
    }
    EXPECT_FALSE(row("bad"));
    EXPECT_FALSE(fs::exists(objects() / "bad.automerge"));

    // Written files, not memory: a reopened store has the same.
    store = reopen();
    for (const auto& [key, value] : values) EXPECT_EQ(get(key), some(value)) << key;
    EXPECT_EQ(get("local"), some(JSONObject{{"mine", true}}));
    // text was synced and reads back, but it is a plain string and so missing from the scan.
    EXPECT_EQ(scanKeys(), (Keys{"list", "local", "task:1"}));
}

TEST_F(TwoStores, AFrameOfDocumentsAndChangesAppliesEachByItsOperation) {
    using Operation = Store::RemoteOperation;
    runSync(other.set("merged", JSONObject{{"from", "document"}}));
    runSync(other.set("changed", JSONObject{{"from", "changes"}}));
    runSync(other.set("again", JSONArray{1}));
    const auto mergedData = *runSync(other.getDocumentData("merged"));
    std::vector<Store::RemoteMessage> frame = {
        {"merged", mergedData, Operation::merge},
        {"changed", allChanges(other, "changed"), Operation::applyEncodedChanges},
        {"broken", crdt::Bytes{1, 2, 3}, Operation::merge},
        {"again", allChanges(other, "again"), Operation::applyEncodedChanges},
        // Already held by the time it is applied: no change.
        {"merged", mergedData, Operation::merge},
    };
    const auto outcomes = runSync(store->applyRemoteMessages(std::move(frame)));

    ASSERT_EQ(outcomes.size(), 5u);
    // Expected results in frame order. The third message is unreadable and the fifth repeats the
    // first, so neither changes anything, but the check below expects a failure for the third
    // alone.
    const bool changed[] = {true, true, false, true, false};
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].changed, changed[i]) << i;
        EXPECT_EQ(static_cast<bool>(outcomes[i].failure), i == 2) << i;
    }
    store = reopen();
    EXPECT_EQ(get("merged"), some(JSONObject{{"from", "document"}}));
    EXPECT_EQ(get("changed"), some(JSONObject{{"from", "changes"}}));
    EXPECT_EQ(get("again"), some(JSONArray{1}));
    EXPECT_FALSE(get("broken"));
    EXPECT_EQ(scanKeys(), (Keys{"again", "changed", "merged"}));
}

TEST_F(TwoStores, ADocumentWhoseFileCannotBeReplacedFailsAloneInItsFrame) {
    for (const char* key : {"a", "b", "c"}) runSync(other.set(key, JSONObject{{"key", key}}));
    // A folder where b's file goes: the rename over it fails.
    fs::create_directories(objects() / "b.automerge" / "inside");
    const auto results = exchangeInFrames(other, *store, {"a", "b", "c"});

    // The failure of b, which sits in the middle of the frame, must stop neither a before it nor c
    // after it.
    ASSERT_EQ(results.failures.size(), 1u);
    EXPECT_TRUE(results.failures.contains("b"));
    EXPECT_FALSE(row("b"));
    EXPECT_TRUE(fs::is_directory(objects() / "b.automerge" / "inside"));
    for (const char* key : {"a", "c"}) {
        // The row is read before the store is reopened, so it must have been written with the
        // frame and not rebuilt at opening.
        EXPECT_EQ(row(key)->data, JSONValue(JSONObject{{"key", key}}).encode()) << key;
        store = reopen();
        EXPECT_EQ(get(key), some(JSONObject{{"key", key}})) << key;
    }
    // No temporary file stays behind.
    for (const auto& entry : fs::directory_iterator(objects())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
    }
}

// Only a peer can write a number the index has no text for (a local set refuses it first); the
// document holding it fails alone, and the others of its frame are written and indexed.
TEST_F(TwoStores, APeersNonFiniteNumberFailsItsDocumentAloneInItsFrame) {
    runSync(other.set("fine", JSONObject{{"n", 1}}));
    // Built directly on the CRDT layer because a store's set would refuse the infinity.
    crdt::Document peer;
    {
        auto tx = peer.transaction();
        // The list goes under the root's value entry, where a document keeps its content, so the
        // store reads the infinity as part of the key's value.
        auto list = tx.putObject(crdt::ObjId::root(), "value", crdt::ObjType::List);
        tx.insert(list, 0, std::numeric_limits<double>::infinity());
        tx.commit();
    }
    std::vector<Store::RemoteMessage> frame = {
        {"infinite", peer.save(), Store::RemoteOperation::merge},
        {"fine", *runSync(other.getDocumentData("fine")), Store::RemoteOperation::merge},
    };
    const auto outcomes = runSync(store->applyRemoteMessages(std::move(frame)));

    ASSERT_EQ(outcomes.size(), 2u);
    // The failing document comes first in the frame, so the good one behind it proves that the
    // rest still goes through.
    EXPECT_TRUE(outcomes[0].failure);
    EXPECT_FALSE(outcomes[1].failure);
    EXPECT_TRUE(outcomes[1].changed);
    EXPECT_FALSE(row("infinite"));
    EXPECT_EQ(row("fine")->data, R"({"n":1})");
    store = reopen();
    EXPECT_EQ(get("fine"), some(JSONObject{{"n", 1}}));
    EXPECT_EQ(scanKeys(), (Keys{"fine"}));
}

TEST_F(StoreTest, SyncMessageThatBringsNothingLeavesOnlyAnEmptyDocumentInMemory) {
    Document peer("unknown", root / "peer.automerge");
    // An empty document still opens the conversation with a message, although it has no change to
    // offer.
    auto nothing = runSync(peer.generateSyncMessage());
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(runSync(store->receiveSyncMessage("unknown", *nothing)));
    EXPECT_FALSE(fs::exists(objects() / "unknown.automerge"));
    EXPECT_FALSE(row("unknown"));
    auto heads = runSync(store->getHeadsMap());
    // Receiving it did create a document for the key. It shows up in the heads map with no heads,
    // while disk and index know nothing of it until real content arrives.
    ASSERT_TRUE(heads.contains("unknown"));
    EXPECT_TRUE(heads.at("unknown").empty());
}

TEST_F(TwoStores, BadRemoteDataFailsAndWritesNothing) {
    // The CRDT error reaches the caller unchanged, and since the document took nothing, neither
    // file nor row appears.
    EXPECT_THROW(runSync(store->applyEncodedChanges("k", crdt::Bytes{0x85, 0x6f, 0x4a, 0x83, 1})), crdt::CrdtError);
    EXPECT_THROW(runSync(store->applyRemoteDocument("k", crdt::Bytes{1, 2, 3})), crdt::CrdtError);
    EXPECT_FALSE(fs::exists(objects() / "k.automerge"));
    EXPECT_FALSE(row("k"));
}

TEST_F(TwoStores, RemoteMetaChangeCallsTheCallbackWithSortedStringTags) {
    std::vector<SyncedStoreMetadata> received;
    store->setOnMetadataChange([&](const SyncedStoreMetadata& synced) { received.push_back(synced); });

    // Untidy on purpose: the tags are out of order, one is doubled and one is a number. The
    // callback must receive a and b, sorted, once each, without the 3.
    runSync(other.set("_meta", JSONObject{{"name", "Work"}, {"tags", JSONArray{"b", "a", "b", 3}}}));
    EXPECT_TRUE(runSync(store->applyEncodedChanges("_meta", allChanges(other, "_meta"))));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "Work");
    EXPECT_EQ(received[0].tags, (std::vector<std::string>{"a", "b"}));

    // Malformed _meta values, and other keys, call nothing.
    for (const JSONValue& value : {JSONValue(JSONObject{{"name", "NoTags"}}),
                                   JSONValue(JSONObject{{"name", 5}, {"tags", JSONArray{}}}),
                                   JSONValue(JSONArray{"Work"})}) {
        runSync(other.set("_meta", value));
        // The malformed value is still merged and reported as a change; what is withheld is the
        // callback. Each call sends the full history again, and the part already held does no
        // harm.
        EXPECT_TRUE(runSync(store->applyEncodedChanges("_meta", allChanges(other, "_meta"))));
    }
    // The key lacks the underscore. Its value is well formed, so the missing callback shows that
    // the key decides.
    runSync(other.set("meta", JSONObject{{"name", "n"}, {"tags", JSONArray{}}}));
    EXPECT_TRUE(runSync(store->applyEncodedChanges("meta", allChanges(other, "meta"))));
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(StoreTest, MetadataUpdatesStayInMemory) {
    store->updateName("Renamed");
    store->updateTags({"z"});
    store->updateOfflineOnly(true);
    EXPECT_EQ(store->metadata().name, "Renamed");
    EXPECT_EQ(store->metadata().tags, std::set<std::string>{"z"});
    EXPECT_TRUE(store->metadata().isOfflineOnly);
    EXPECT_EQ(store->metadata().id, "S1");
    // A copy of the fixture's record, which still says Work. updateMetadata replaces the whole
    // record, so the earlier single updates are gone afterwards.
    auto replaced = metadata;
    replaced.name = "Whole";
    store->updateMetadata(replaced);
    EXPECT_EQ(store->metadata().name, "Whole");
    EXPECT_FALSE(fs::exists(directory / "metadata.json"));
    // Changing the record does not write the _meta document; that takes writeMetaDocument.
    EXPECT_FALSE(fs::exists(objects() / "_meta.automerge"));
}

TEST_F(StoreTest, SaveAllKeysAndData) {
    set("a", 1);
    set("b", 2);
    runSync(store->saveAll());
    EXPECT_EQ(store->getAllKeys(), (Keys{"a", "b"}));
    // What the store hands out for a document is byte for byte what it saved.
    EXPECT_EQ(*runSync(store->getDocumentData("a")), test::readFileBytes(objects() / "a.automerge"));
}

TEST_F(StoreTest, AnIndexThatIsNotADatabaseIsSetAsideAndTheFolderOneIsNotFailsTheOpening) {
    set("k", 1);
    store.reset();
    // Replaces the whole database with 200 bytes of text. The store is closed first, so no open
    // connection writes over it.
    std::ofstream(directory / "index.sqlite", std::ios::trunc) << std::string(200, 'x');
    store = reopen();
    // The row can come from nowhere but the document file, since the old index is unreadable.
    EXPECT_EQ(row("k")->data, "1");
    // The unusable file is renamed and kept, its 200 bytes intact, not overwritten.
    EXPECT_EQ(fs::file_size(directory / "index.sqlite.damaged"), 200u);
    // A file where the folder should be.
    std::ofstream(root / "stores" / "file") << "x";
    // Here there is nothing to rebuild from: the path is a file, the folder cannot be made, and
    // the constructor passes the file system's error on.
    EXPECT_THROW(Store(metadata, root / "stores" / "file"), fs::filesystem_error);
}

}  // namespace
}  // namespace folivar

namespace folivar {
namespace {

// A writer killed at a random point: every write that had returned is there on the next
// opening, and every document file loads.
TEST(StoreCrash, KilledWriterLosesNoWriteThatReturned) {
    test::TempDir root;
    const auto directory = root / "S";
    const StoreMetadata metadata{"S", "S", {}, false, {}, {}};
    { Store create(metadata, directory); }

    // Carries the number of each finished write from child to parent. A number sent means that set
    // had returned, so the parent may demand that value later.
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    // The store that made the folder is already closed, so the child inherits no open database
    // connection across the fork; it opens its own store below.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child just writes to the pipe, so it gives up its reading end.
        close(progress[0]);
        Log::setSink([](const std::string&) {});
        Store store(metadata, directory);
        // Runs until killed, which is why there is no way out for the normal case. Keys repeat
        // every 120 writes: i = 130 writes k10 again.
        for (std::int32_t i = 0;; ++i) {
            // Rewrites of earlier keys too, so some writes replace existing files and rows.
            runSync(store.set("k" + std::to_string(i % 120), JSONObject{{"i", i}}));
            // _exit leaves without destructors or the test framework's own exit work, which in a
            // forked copy would act on the parent's state.
            if (write(progress[1], &i, sizeof i) != sizeof i) _exit(1);
        }
    }
    // The parent must drop its writing end, or its last read would wait for ever: end of file
    // comes once no process holds that end open.
    close(progress[1]);
    std::map<std::string, std::int32_t> acknowledged;
    std::int32_t done = 0;
    // Stops after 200 has been recorded. By then k0 to k80 have been written twice, since 200 %
    // 120 = 80, so the kill falls among rewrites. The pipe keeps order, so the map ends with the
    // latest number for each key.
    while (done < 200 && read(progress[0], &done, sizeof done) == sizeof done) {
        acknowledged["k" + std::to_string(done % 120)] = done;
    }
    kill(child, SIGKILL);
    // Writes that returned before the kill but were not read yet.
    while (read(progress[0], &done, sizeof done) == sizeof done) acknowledged["k" + std::to_string(done % 120)] = done;
    close(progress[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // True when a signal ended the child, so the writer was still at work and had not left through
    // its own exit.
    ASSERT_TRUE(WIFSIGNALED(status));

    test::LogCapture capture;
    Store reopened(metadata, directory);
    EXPECT_FALSE(capture.containsFragment("Error loading"));
    EXPECT_FALSE(capture.containsFragment("has no document file"));
    // Checks the keys whose writes were acknowledged; a key first written just before the kill may
    // exist without being listed here.
    for (const auto& [key, i] : acknowledged) {
        auto value = runSync(reopened.get(key));
        ASSERT_TRUE(value) << key;
        // The write in flight at the kill may have landed too, so the value is this one or later.
        ASSERT_TRUE((*value)["i"] && (*value)["i"]->intValue());
        EXPECT_GE(*(*value)["i"]->intValue(), i) << key;
        // The row may lag behind the file for the write in flight, never behind a returned write.
        auto row = JSONValue::decode(reopened.indexManager().get(key)->data);
        EXPECT_GE(*row["i"]->intValue(), i) << key;
    }
}

}  // namespace
}  // namespace folivar

namespace folivar {
namespace {

TEST(StoreOpening, AFolderInPlaceOfADocumentFileIsLoggedAndSkipped) {
    test::TempDir root;
    const StoreMetadata metadata{"S", "S", {}, false, {}, {}};
    {
        // The block closes this store before its files are tampered with.
        Store store(metadata, root / "S");
        runSync(store.set("k", 1));
        runSync(store.set("j", 2));
    }
    std::filesystem::remove(root / "S" / "objects" / "k.automerge");
    // The path exists under the expected name but cannot be read as a file, unlike a damaged or a
    // missing document.
    std::filesystem::create_directory(root / "S" / "objects" / "k.automerge");
    test::LogCapture capture;
    Store store(metadata, root / "S");
    // The key reads as absent and does not raise the error for a damaged file, while the cause
    // goes to the log at opening.
    EXPECT_EQ(runSync(store.get("k")), std::nullopt);
    EXPECT_TRUE(capture.containsFragment("[Store] Error loading document for k: "));
    // k is included in the count although it could not be read, and its trouble does not keep j
    // from loading.
    EXPECT_TRUE(capture.contains("[Store] Loaded 2 documents"));
    EXPECT_EQ(runSync(store.get("j")), std::optional<JSONValue>(2));
}

}  // namespace
}  // namespace folivar

namespace folivar {
namespace {

namespace fs = std::filesystem;

// A store on a file system whose writes the test makes fail, the way a full disk or a refusing
// index database does, after the document has already taken the new value.
struct FailedWrite : ::testing::Test {
    // Declared first so that it is destroyed last, after the store that has its files there.
    test::SmallFileSystem disk;
    fs::path directory = disk / "stores" / "S1";
    StoreMetadata metadata{"S1", "Work", {}, false, {}, {}};
    std::unique_ptr<Store> store = std::make_unique<Store>(metadata, directory);

    // How writes are made to fail, and made to work again.
    struct Failure {
        const char* name;
        // Plain function pointers suffice because the lambdas in the table capture nothing; the
        // fixture they act on comes as the argument.
        void (*arm)(FailedWrite&);
        void (*repair)(FailedWrite&);
    };

    // Opens a connection of its own for one call and closes it again, so the schema changes while
    // the store keeps its connection open.
    void runIndexSQL(const std::string& sql) {
        SQLite::Database database((directory / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        database.exec(sql);
    }

    // Everything a reader or the sync engine could see of a key.
    struct KeyState {
        std::optional<JSONValue> value;
        std::optional<std::string> row;
        std::vector<std::string> heads;
        std::size_t historySize = 0;
        // Compares every field, so one check covers value, row, heads and history length.
        bool operator==(const KeyState&) const = default;
    };
    KeyState state(Store& of, const std::string& key) {
        KeyState state;
        state.value = runSync(of.get(key));
        if (auto row = of.indexManager().get(key)) state.row = row->data;
        auto heads = runSync(of.getHeadsMap());
        // A key without a document leaves the list of heads empty, the same as a document without
        // changes.
        if (heads.contains(key)) {
            state.heads = heads[key];
            // The order of heads has no meaning, so they are sorted to keep the comparison from
            // failing on order alone.
            std::sort(state.heads.begin(), state.heads.end());
        }
        state.historySize = runSync(of.getHistory(key)).size();
        return state;
    }
};

const FailedWrite::Failure kFailures[] = {
    {"full disk", [](FailedWrite& t) { t.disk.fill(); }, [](FailedWrite& t) { t.disk.release(); }},
    // The document file is saved, then the index row cannot be written.
    {"index refuses the row",
     [](FailedWrite& t) {
         // Both kinds of statement are refused, so it does not matter whether the store writes its
         // row as an insert or an update. The file has been saved by then, so the store must also
         // bring the old file back.
         t.runIndexSQL("CREATE TRIGGER refuse_update BEFORE UPDATE ON objects BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
                       "CREATE TRIGGER refuse_insert BEFORE INSERT ON objects BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
     },
     [](FailedWrite& t) { t.runIndexSQL("DROP TRIGGER refuse_update; DROP TRIGGER refuse_insert;"); }},
};

TEST_F(FailedWrite, LeavesTheOldValueInMemoryFileIndexAndHistory) {
    SCOPED_TRACE("writes fail through the " + disk.kind());
    for (const auto& failure : kFailures) {
        SCOPED_TRACE(failure.name);
        // Two writes give k a past: an older value whose hash revertTo can aim at, and a current
        // one that must survive the failures.
        runSync(store->set("k", JSONObject{{"v", "first"}}));
        runSync(store->set("k", JSONObject{{"v", "old"}}));
        const auto before = state(*store, "k");
        const auto firstHash = runSync(store->getHistory("k")).front().hash;
        const auto scanned = runSync(store->scan({}));

        failure.arm(*this);
        // Three ways into a failing write: over an existing document, for a new key, and through a
        // revert. The exception type is left open because a full disk and a refusing index report
        // differently.
        EXPECT_ANY_THROW(runSync(store->set("k", JSONObject{{"v", "failed"}})));
        EXPECT_ANY_THROW(runSync(store->set("fresh", JSONObject{{"v", "failed"}})));
        EXPECT_ANY_THROW(runSync(store->revertTo("k", firstHash)));
        failure.repair(*this);

        // Compared after the repair, so the store had no later write that could have put things
        // right.
        EXPECT_EQ(state(*store, "k"), before);
        EXPECT_EQ(runSync(store->scan({})), scanned);
        EXPECT_FALSE(store->documents().contains("fresh"));
        EXPECT_FALSE(fs::exists(directory / "objects" / "fresh.automerge"));
        EXPECT_FALSE(store->indexManager().get("fresh"));
        // Memory is dropped here, so the same state must now come from the file and the row.
        store.reset();
        store = std::make_unique<Store>(metadata, directory);
        EXPECT_EQ(state(*store, "k"), before) << "the file holds the old document too";

        // The next write builds on the old history, with no trace of the failed one.
        runSync(store->set("k", JSONObject{{"v", "after"}}));
        // Exactly one more entry: had the failed set or revert stayed in the document, this write
        // would have carried it along.
        EXPECT_EQ(state(*store, "k").historySize, before.historySize + 1);
        // Clears k so that the next kind of failure starts without a document or history.
        runSync(store->delete_("k"));
    }
}

TEST(FailedWriteOfANewKey, ANameTheFileSystemRefusesLeavesNoTrace) {
    test::TempDir root;
    Store store({"S", "S", {}, false, {}, {}}, root / "S");
    // With the extension the name comes to 310 bytes.
    const std::string key(300, 'n');  // its file name is longer than a file system allows
    EXPECT_ANY_THROW(runSync(store.set(key, JSONObject{{"v", 1}})));
    EXPECT_EQ(runSync(store.get(key)), std::nullopt);
    EXPECT_FALSE(store.documents().contains(key));
    EXPECT_FALSE(runSync(store.getHeadsMap()).contains(key));
    EXPECT_FALSE(store.indexManager().get(key));
    EXPECT_TRUE(runSync(store.getHistory(key)).empty());
    // The store remains usable after the refusal: an ordinary key can be written and read at once.
    runSync(store.set("short", 1));
    EXPECT_EQ(runSync(store.get("short")), std::optional<JSONValue>(1));
}

}  // namespace
}  // namespace folivar
