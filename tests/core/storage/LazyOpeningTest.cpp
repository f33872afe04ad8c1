/*
 * Checks that a store opened from the stamps in its index behaves like one that reads every
 * document while opening. The fixture builds one store folder per test; a test then damages,
 * removes or rewrites document files or index rows in it while no store has it open, and opens it
 * again. What is loaded is seen through documents(), what was noticed through the captured log,
 * and what was repaired through the index rows. Results of different types are turned into
 * strings, so that one table of operations can be run against both kinds of store and compared.
 */
#include "StoreUnderTest.h"
#include "core/storage/Store.h"
#include "core/storage/StoreKeyError.h"
#include "crdt/sync/Sync.h"
#include "platform/Base64.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <functional>

namespace folivar {
namespace {

namespace fs = std::filesystem;

// The overloads of text give each result type a form that can be joined and compared. "(nothing)"
// cannot be mistaken for a value, since neither JSON nor Base64 starts with a parenthesis.
std::string text(const std::optional<JSONValue>& value) { return value ? value->encode() : "(nothing)"; }

std::string text(const std::optional<crdt::Bytes>& bytes) {
    return bytes ? Base64::encode(std::span<const std::uint8_t>(*bytes)) : "(nothing)";
}

std::string text(const std::vector<Store::KeyValue>& rows) {
    std::string result;
    // Rows are joined in the order the store returned them, so a scan with the same rows in
    // another order counts as different.
    for (const auto& [key, value] : rows) result += key + "=" + value.encode() + ";";
    return result;
}

std::string text(const std::map<std::string, std::vector<std::string>>& heads) {
    std::string result;
    // The map iterates by key, so only the order of heads within a key can vary between two equal
    // sets of heads.
    for (const auto& [key, list] : heads) {
        result += key + ":";
        for (const auto& head : list) result += head + ",";
        result += ";";
    }
    return result;
}

std::string text(const std::vector<Document::HistoryEntry>& history) {
    std::string result;
    for (const auto& entry : history) {
        // Uses the raw tick count, so two entries match only if their times agree to the clock's
        // full precision.
        result += entry.hash + "@" + std::to_string(entry.timestamp.time_since_epoch().count()) + ";";
    }
    return result;
}

// Drops the stamps of every row, so the store opens as it did before they were kept: every
// document is read while opening.
void forgetStamps(const fs::path& storeFolder) {
    // Opened without the create flag: a wrong folder throws here instead of leaving an empty new
    // index behind.
    SQLite::Database index((storeFolder / "index.sqlite").string(), SQLite::OPEN_READWRITE);
    index.exec("UPDATE objects SET heads = NULL, fileId = NULL");
}

// Puts the index back in the form it had before it kept stamps: the table without their columns.
void makeOldIndex(const fs::path& storeFolder) {
    SQLite::Database index((storeFolder / "index.sqlite").string(), SQLite::OPEN_READWRITE);
    // SQLite drops a table's indexes with it, so idx_objects_type can be created anew once the old
    // table is gone. user_version goes back to 0, the value of a database that never set one.
    index.exec(
        "CREATE TABLE old (key TEXT PRIMARY KEY, type TEXT, data TEXT NOT NULL, updatedAt INTEGER NOT NULL);"
        "INSERT INTO old SELECT key, type, data, updatedAt FROM objects;"
        "DROP TABLE objects;"
        "ALTER TABLE old RENAME TO objects;"
        "CREATE INDEX idx_objects_type ON objects(type);"
        "PRAGMA user_version = 0;");
}

int stampedRows(Store& store) {
    int count = 0;
    // has_value() adds 1 for a row with a stamp and 0 for one without.
    for (const auto& [key, stamp] : store.indexManager().documentStamps()) count += stamp.has_value();
    return count;
}

// A store with objects, arrays, scalars, history, "_meta" and a key under its file-safe form.
struct LazyOpening : ::testing::Test {
    // Must stay declared before fixture, whose path is built from it; members are initialised in
    // declaration order.
    test::TempDir root;
    StoreMetadata metadata{"S1", "Work", {"a"}, false, {}, {}};
    fs::path fixture = root / "fixture";
    std::string firstHashOfK;

    void SetUp() override {
        // The store is local, so it is closed when SetUp ends and each test opens the folder
        // afresh.
        Store store(metadata, fixture);
        runSync(store.set("k", JSONObject{{"type", "note"}, {"v", 1}}));
        // A second change to k, so that its history has more than one entry to look up and revert
        // to.
        runSync(store.set("k", JSONObject{{"type", "note"}, {"v", 2}}));
        runSync(store.set("list", JSONArray{1, "two"}));
        runSync(store.set("n", 5));
        runSync(store.set("a_b", JSONObject{{"safe", true}}));
        runSync(store.set("task:1", JSONObject{{"type", "task"}, {"owner", "me"}}));
        runSync(store.set("task:2", JSONObject{{"type", "task"}, {"owner", "you"}}));
        runSync(store.writeMetaDocument());
        firstHashOfK = runSync(store.getHistory("k")).at(0).hash;
    }

    // A copy of the fixture, opened from its stamps (lazily) or with them dropped (every
    // document read at opening, as before stamps were kept).
    std::unique_ptr<Store> open(const std::string& name, bool lazily) {
        const fs::path folder = root / name;
        test::copyWithAttributes(fixture, folder);
        // Has to happen on the copy and before the store is constructed: the fixture keeps its
        // stamps for the next lazy copy, and the opening is what reads them.
        if (!lazily) forgetStamps(folder);
        return std::make_unique<Store>(metadata, folder);
    }
};

TEST_F(LazyOpening, ALazilyOpenedStoreAnswersAsAnEagerlyOpenedOne) {
    // A peer's copy of k with one more change, for the remote operations.
    crdt::Bytes remoteK;
    {
        test::TempDir peerRoot;
        Store peer(metadata, peerRoot / "peer");
        // The peer starts from the fixture's own k, so its change builds on the same history
        // instead of being an unrelated document.
        runSync(peer.applyRemoteDocument("k", test::readFileBytes(fixture / "objects" / "k.automerge")));
        runSync(peer.set("k", JSONObject{{"type", "note"}, {"v", 3}}));
        // The bytes are taken out here because the peer and its folder are gone at the end of this
        // block.
        remoteK = *runSync(peer.getDocumentData("k"));
    }
    using Operation = std::function<std::string(Store&)>;
    // Each entry reduces what it sees to one string. Entries that make a change inside the store
    // compare history sizes or the number of heads, not hashes: the two stores each make their own
    // change, and its hash need not be the same in both.
    const std::pair<const char*, Operation> operations[] = {
        {"get", [](Store& s) { return text(runSync(s.get("k"))) + text(runSync(s.get("list"))) + text(runSync(s.get("n"))); }},
        {"get of a missing key", [](Store& s) { return text(runSync(s.get("missing"))); }},
        {"get through the file-safe form", [](Store& s) { return text(runSync(s.get("a/b"))); }},
        {"get of _meta", [](Store& s) { return text(runSync(s.get("_meta"))); }},
        {"scan", [](Store& s) { return text(runSync(s.scan({}))); }},
        {"filtered scan", [](Store& s) { return text(runSync(s.scan(ScanQuery{"task:", JSONObject{{"owner", "me"}}}))); }},
        {"count", [](Store& s) { return std::to_string(s.countItems()); }},
        {"history", [](Store& s) { return text(runSync(s.getHistory("k"))) + text(runSync(s.getHistory("missing"))); }},
        {"value at a change", [&](Store& s) { return text(runSync(s.getValueAt("k", firstHashOfK))); }},
        {"heads", [](Store& s) { return text(runSync(s.getHeadsMap())); }},
        {"all keys", [](Store& s) {
             std::string keys;
             for (const auto& key : s.getAllKeys()) keys += key + ";";
             return keys;
         }},
        {"document data", [](Store& s) { return text(runSync(s.getDocumentData("k"))); }},
        {"first sync message", [](Store& s) { return text(runSync(s.generateSyncMessage("k"))); }},
        {"sync message after a reset", [](Store& s) {
             runSync(s.initSyncState("list"));
             return text(runSync(s.generateSyncMessage("list"))) + text(runSync(s.generateSyncMessage("missing")));
         }},
        {"has a document", [](Store& s) {
             // A bool becomes "1" or "0", so a store that has k but not the missing key gives
             // "10".
             return std::to_string(s.hasDocument("k")) + std::to_string(s.hasDocument("missing"));
         }},
        {"set, then read", [](Store& s) {
             runSync(s.set("k", JSONObject{{"v", 9}}));
             return text(runSync(s.get("k"))) + std::to_string(runSync(s.getHistory("k")).size()) +
                    text(runSync(s.scan({})));
         }},
        {"set of a new key", [](Store& s) {
             runSync(s.set("fresh", 1));
             return text(runSync(s.get("fresh"))) + std::to_string(runSync(s.getHeadsMap()).size());
         }},
        {"set of a key sharing a file", [](Store& s) {
             // Either outcome becomes a string, so the stores must agree on whether the write is
             // refused and also on the error's message.
             try {
                 runSync(s.set("a/b", 1));
                 return std::string("written");
             } catch (const StoreKeyError& error) {
                 return error.message();
             }
         }},
        {"delete, then read", [](Store& s) {
             runSync(s.delete_("k"));
             // Heads can be compared in full here, because a deletion adds no change of the
             // store's own to the remaining keys.
             return text(runSync(s.get("k"))) + text(runSync(s.getHeadsMap())) + text(runSync(s.scan({}))) +
                    std::to_string(runSync(s.getHistory("k")).size());
         }},
        {"revert", [&](Store& s) {
             runSync(s.revertTo("k", firstHashOfK));
             return text(runSync(s.get("k"))) + std::to_string(runSync(s.getHistory("k")).size());
         }},
        {"revert of a missing key", [&](Store& s) {
             try {
                 runSync(s.revertTo("missing", firstHashOfK));
                 return std::string("reverted");
             } catch (const StoreKeyError& error) {
                 return error.message();
             }
         }},
        {"merge of a remote document", [&](Store& s) {
             // Both stores merge the same remoteK bytes, so the resulting heads are comparable as
             // well as the value.
             const bool changed = runSync(s.applyRemoteDocument("k", remoteK));
             return std::to_string(changed) + text(runSync(s.get("k"))) + text(runSync(s.getHeadsMap())) +
                    text(runSync(s.scan({})));
         }},
        {"merge of what is already there", [&](Store& s) {
             return std::to_string(runSync(s.applyRemoteDocument("k", test::readFileBytes(fixture / "objects" / "k.automerge"))));
         }},
        {"received sync messages", [&](Store& s) {
             // A fresh peer's first message asks for everything; the store's answer carries k.
             crdt::Document peer;
             crdt::SyncState peerState;
             auto request = crdt::generateSyncMessage(peer, peerState);
             auto outcomes = runSync(s.applyRemoteMessages({{"k", *request}}));
             return std::to_string(outcomes.at(0).changed) + text(runSync(s.generateSyncMessage("k")));
         }},
        {"metadata callback on a remote _meta", [&](Store& s) {
             // Keeps "none" if the callback does not run, which makes a missed call in one store
             // show up as a difference.
             std::string seen = "none";
             s.setOnMetadataChange([&](const SyncedStoreMetadata& meta) { seen = meta.name; });
             test::TempDir peerRoot;
             Store peer(metadata, peerRoot / "peer");
             // The peer takes over the fixture's _meta first, so the renaming is a later change to
             // that document and not a rival one.
             runSync(peer.applyRemoteDocument("_meta", test::readFileBytes(fixture / "objects" / "_meta.automerge")));
             runSync(peer.set("_meta", JSONObject{{"name", "Renamed"}, {"tags", JSONArray{}}}));
             runSync(s.applyRemoteDocument("_meta", *runSync(peer.getDocumentData("_meta"))));
             return seen;
         }},
    };
    // Numbers the folders (eager0 and lazy0, then eager1 and lazy1), so each operation gets a
    // fresh pair and no write reaches the next one.
    int copies = 0;
    for (const auto& [name, operation] : operations) {
        auto eager = open("eager" + std::to_string(copies), false);
        auto lazy = open("lazy" + std::to_string(copies), true);
        ++copies;
        // Seven are the six keys set by the fixture and "_meta".
        EXPECT_EQ(eager->documents().size(), 7u) << name;
        // Checked before the operation runs, as the operation may load documents. Without it the
        // test could pass by comparing two eager stores.
        EXPECT_TRUE(lazy->documents().empty()) << name;
        // C++ leaves open which of the two calls runs first; it makes no difference, as each store
        // has its own folder.
        EXPECT_EQ(operation(*lazy), operation(*eager)) << name;
    }
}

TEST_F(LazyOpening, ReadsOnlyTheIndexAndLoadsEachDocumentWhenFirstNeeded) {
    // The capture has to exist before the store, since the line it looks for is logged while
    // opening.
    test::LogCapture capture;
    Store store(metadata, fixture);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Store] Loaded 7 documents"});
    EXPECT_TRUE(store.documents().empty());
    EXPECT_EQ(runSync(store.scan({})).size(), 5u);
    EXPECT_TRUE(store.documents().empty());
    // Seven heads with nothing loaded: they came from the rows.
    EXPECT_EQ(runSync(store.getHeadsMap()).size(), 7u);
    EXPECT_TRUE(store.documents().empty());
    runSync(store.get("k"));
    EXPECT_EQ(store.documents().size(), 1u);
    EXPECT_TRUE(store.documents().contains("k"));
}

TEST_F(LazyOpening, ADamagedFileIsLoggedWhenFirstNeededAndKept) {
    auto damaged = test::readFileBytes(fixture / "objects" / "k.automerge");
    // Flipping all bits of one byte near the end is sure to change it, while the file keeps its
    // length.
    damaged[damaged.size() - 3] ^= 0xFF;
    test::writeFileBytes(fixture / "objects" / "k.automerge", damaged);
    // A second kind of loss beside the damaged k: the row of list stays but its file is gone.
    // Reading k throws, whereas reading list gives no value.
    fs::remove(fixture / "objects" / "list.automerge");

    test::LogCapture capture;
    Store store(metadata, fixture);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Store] Loaded 7 documents"});
    EXPECT_THROW(runSync(store.get("k")), StoreKeyError);
    EXPECT_EQ(runSync(store.get("list")), std::nullopt);
    EXPECT_THROW(runSync(store.getHistory("k")), StoreKeyError);
    EXPECT_THROW(runSync(store.generateSyncMessage("k")), StoreKeyError);
    const auto lines = capture.lines();
    // Must be an ASSERT, as the lines are indexed below. The three are the opening's line, one
    // error for k although it is asked for three times, and the warning for list.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("[Store] Error loading document for k: ")) << lines[1];
    EXPECT_EQ(lines[2], "[Store] Warning: indexed key list has no document file");
    // Nothing was deleted or rewritten, rows included.
    EXPECT_EQ(test::readFileBytes(fixture / "objects" / "k.automerge"), damaged);
    EXPECT_TRUE(store.indexManager().get("k"));
    EXPECT_TRUE(store.indexManager().get("list"));
    // A write starts a new document; the damaged file is kept aside.
    runSync(store.set("k", 7));
    EXPECT_EQ(runSync(store.get("k")), std::optional<JSONValue>(7));
    // One entry means that the write did not continue the two changes k had before the damage.
    EXPECT_EQ(runSync(store.getHistory("k")).size(), 1u);
}

// A file damaged where it lies keeps its inode, which is all the heads map checks: its row's
// heads go out until something reads the key. Once read, the key offers none, also to every
// later opening, so a synced store gets its peers' copy.
TEST_F(LazyOpening, AFileDamagedInPlaceOffersNoHeadsOnceFoundAlsoAfterReopening) {
    auto damaged = test::readFileBytes(fixture / "objects" / "k.automerge");
    damaged[0] ^= 0xFF;
    test::writeFileBytes(fixture / "objects" / "k.automerge", damaged);
    {
        // The block closes this store before the folder is opened again, so the later openings
        // depend on what was left on disk.
        Store store(metadata, fixture);
        std::vector<std::string> told;
        store.setOnDamageFound([&](const std::string& key) { told.push_back(key); });
        // Has to come before the first get, which is what finds the damage.
        EXPECT_TRUE(runSync(store.getHeadsMap()).contains("k"));
        EXPECT_THROW(runSync(store.get("k")), StoreKeyError);
        EXPECT_EQ(told, std::vector<std::string>{"k"});
        EXPECT_FALSE(runSync(store.getHeadsMap()).contains("k"));
    }
    // The second round shows that a reopening does not bring the heads back either.
    for (int opening = 0; opening < 2; ++opening) {
        Store reopened(metadata, fixture);
        const auto heads = runSync(reopened.getHeadsMap());
        EXPECT_FALSE(heads.contains("k")) << text(heads);
        // Six of the seven documents: only k is left out.
        EXPECT_EQ(heads.size(), 6u) << text(heads);
    }
    EXPECT_EQ(test::readFileBytes(fixture / "objects" / "k.automerge"), damaged);
}

TEST_F(LazyOpening, HeadsLeaveOutAMissingFileAsAnEagerOpeningDoes) {
    fs::remove(fixture / "objects" / "list.automerge");
    fs::remove(fixture / "objects" / "n.automerge");
    // A folder in the file's place: the path exists, but no document can be read from it, unlike
    // list, whose path is missing.
    fs::create_directory(fixture / "objects" / "n.automerge");
    // Opened before the capture starts, so that what the eager opening logs cannot satisfy the log
    // checks meant for the lazy store.
    auto eager = open("eager", false);
    test::LogCapture capture;
    auto lazy = open("lazy", true);
    const auto heads = runSync(lazy->getHeadsMap());
    EXPECT_EQ(heads, runSync(eager->getHeadsMap()));
    EXPECT_FALSE(heads.contains("list"));
    EXPECT_FALSE(heads.contains("n"));
    EXPECT_TRUE(capture.contains("[Store] Warning: indexed key list has no document file"));
    EXPECT_TRUE(capture.containsFragment("[Store] Error loading document for n: "));
}

TEST_F(LazyOpening, AnIndexFromBeforeStampsGainsThemOnce) {
    makeOldIndex(fixture);
    auto damaged = test::readFileBytes(fixture / "objects" / "n.automerge");
    // Half a file, so the opening that reads every document has one it cannot load.
    damaged.resize(damaged.size() / 2);
    test::writeFileBytes(fixture / "objects" / "n.automerge", damaged);
    {
        test::LogCapture capture;
        Store store(metadata, fixture);
        EXPECT_TRUE(capture.containsFragment("[Store] Error loading document for n: "));
        EXPECT_TRUE(capture.contains("[Store] Loaded 6 documents"));
        EXPECT_EQ(store.documents().size(), 6u);
        // The row of n gets no stamp, which is why the next opening reads that file again.
        EXPECT_EQ(stampedRows(store), 6);
        EXPECT_EQ(runSync(store.get("k")), std::optional<JSONValue>(JSONObject{{"type", "note"}, {"v", 2}}));
        EXPECT_EQ(runSync(store.scan({})).size(), 5u);
    }
    {
        // The stamped keys open lazily; the damaged one is read (and logged) again.
        test::LogCapture capture;
        Store store(metadata, fixture);
        EXPECT_TRUE(capture.containsFragment("[Store] Error loading document for n: "));
        EXPECT_TRUE(capture.contains("[Store] Loaded 6 documents"));
        // The log counts 6 documents as in the first opening, yet this time none is held in
        // memory.
        EXPECT_TRUE(store.documents().empty());
        EXPECT_EQ(runSync(store.getHistory("k")).at(0).hash, firstHashOfK);
        EXPECT_EQ(test::readFileBytes(fixture / "objects" / "n.automerge"), damaged);
    }
}

TEST_F(LazyOpening, AFileWrittenAfterItsRowIsFoundAndTheRowRepaired) {
    // What a crash between a save and its row leaves: the file has a change the row lacks.
    const fs::path file = fixture / "objects" / "k.automerge";
    std::vector<std::string> fileHeads;
    {
        // Works on the file directly, past the store, so the save leaves the index row with the
        // old value and heads.
        Document k("k", file, test::readFileBytes(file));
        runSync(k.setValue(JSONObject{{"type", "note"}, {"v", 3}}));
        runSync(k.save());
        fileHeads = runSync(k.getHeads());
    }
    const auto expected = std::optional<JSONValue>(JSONObject{{"type", "note"}, {"v", 3}});
    {
        Store store(metadata, fixture);
        // Asked before any get, so the heads call itself must notice that the file is no longer
        // the one the row describes.
        EXPECT_EQ(runSync(store.getHeadsMap()).at("k"), fileHeads);
        EXPECT_EQ(runSync(store.get("k")), expected);
        // The row holds the encoded value, so this shows that the repair reached the index and not
        // only the loaded document.
        EXPECT_EQ(store.indexManager().get("k")->data, expected->encode());
        EXPECT_EQ(store.documents().size(), 1u);  // only k had to be read
    }
    {
        // Repaired: nothing is read at opening or for the heads any more.
        Store store(metadata, fixture);
        EXPECT_EQ(runSync(store.getHeadsMap()).at("k"), fileHeads);
        EXPECT_TRUE(store.documents().empty());
        // Comes after the check that nothing is loaded.
        EXPECT_EQ(runSync(store.scan(ScanQuery{"k", std::nullopt})).at(0).second, *expected);
    }
}

TEST_F(LazyOpening, ARowWhoseFileChangedWithoutANewInodeIsRepairedWhenLoaded) {
    // The file is overwritten in place (no rename), so only loading the document shows it.
    const fs::path file = fixture / "objects" / "list.automerge";
    crdt::Bytes newer;
    {
        test::TempDir scratch;
        // Given a scratch path, so the fixture's file stays untouched until its bytes are
        // overwritten below.
        Document list("list", scratch / "list.automerge", test::readFileBytes(file));
        runSync(list.setValue(JSONArray{3}));
        newer = runSync(list.getData());
    }
    test::writeFileBytes(file, newer);
    Store store(metadata, fixture);
    // This read must come first: it loads the document, and with it the difference from the row is
    // found.
    EXPECT_EQ(runSync(store.get("list")), std::optional<JSONValue>(JSONArray{3}));
    EXPECT_EQ(store.indexManager().get("list")->data, "[3]");
    Store reopened(metadata, fixture);
    // The new store takes its heads from the folder, so equal heads mean the repair was written
    // down and is not just held by the first store.
    EXPECT_EQ(runSync(reopened.getHeadsMap()).at("list"), runSync(store.getHeadsMap()).at("list"));
}

}  // namespace
}  // namespace folivar
