#include "core/storage/Store.h"
#include "StoreUnderTest.h"
#include "support/LogCapture.h"
#include "support/RunTogether.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>

namespace folivar {
namespace {

namespace fs = std::filesystem;

std::optional<JSONValue> some(JSONValue value) { return value; }

using test::runTogether;

using test::StoreUnderTest;

// A group of writes and the state it starts from.
struct Scenario {
    const char* name;
    std::function<void(StoreUnderTest&)> prepare;
    std::function<std::vector<Task<void>>(Store&)> writes;
    std::vector<std::string> keys;  // the keys whose end state is compared
    // Where the group's writes may fail otherwise than one after another: a write the group
    // never stores (a deletion after it wins) returns as that deletion does.
    std::optional<std::vector<bool>> failedTogether = std::nullopt;
};

// What the writes leave behind: each write's failure, the store's log lines, and each key as
// read before and after reopening.
struct Outcome {
    std::vector<bool> failed;
    std::vector<std::string> logLines;
    std::vector<std::string> keys;
    bool operator==(const Outcome&) const = default;
};

Outcome run(const Scenario& scenario, const fs::path& folder, bool together) {
    StoreUnderTest subject(folder);
    scenario.prepare(subject);
    Outcome outcome;
    test::LogCapture logs;
    auto writes = scenario.writes(*subject.store);
    if (together) {
        outcome.failed = runTogether(std::move(writes));
    } else {
        for (auto& write : writes) {
            std::vector<Task<void>> alone;
            alone.push_back(std::move(write));
            outcome.failed.push_back(runTogether(std::move(alone)).front());
        }
    }
    outcome.logLines = logs.lines();
    for (bool reopened : {false, true}) {
        if (reopened) subject.reopen();
        for (const auto& key : scenario.keys) outcome.keys.push_back(subject.describe(key));
    }
    return outcome;
}

void put(StoreUnderTest& subject, const std::string& key, JSONValue value) {
    runSync(subject.store->set(key, std::move(value)));
}

// A non-empty folder in the key's file place: deleting the key cannot remove it and writing the
// key cannot rename a file over it.
void blockFile(StoreUnderTest& subject, const std::string& key) {
    fs::remove(subject.file(key));
    fs::create_directories(subject.file(key) / "inside");
}

TEST(GroupCommit, WritesThatArriveTogetherEndAsOneAfterAnotherWould) {
    const Scenario scenarios[] = {
        {"sets, repeated sets, deletions, a set then its deletion, a deletion then a new set",
         [](StoreUnderTest& s) {
             put(s, "old", 1);
             put(s, "again", 2);
         },
         [](Store& store) {
             std::vector<Task<void>> writes;
             writes.push_back(store.set("a", 1));
             writes.push_back(store.set("b", JSONObject{{"x", 1}}));
             writes.push_back(store.set("a", 2));
             writes.push_back(store.delete_("old"));
             writes.push_back(store.set("brief", 3));
             writes.push_back(store.delete_("brief"));
             writes.push_back(store.delete_("again"));
             writes.push_back(store.set("again", 4));
             writes.push_back(store.delete_("never-there"));
             return writes;
         },
         {"a", "b", "old", "brief", "again", "never-there"}},
        {"a file that cannot be replaced fails only the writes of its key",
         [](StoreUnderTest& s) {
             put(s, "blocked", 1);
             blockFile(s, "blocked");
         },
         [](Store& store) {
             std::vector<Task<void>> writes;
             writes.push_back(store.set("first", 1));
             writes.push_back(store.set("blocked", 2));
             writes.push_back(store.set("last", 3));
             writes.push_back(store.set("blocked", 4));
             return writes;
         },
         {"first", "blocked", "last"}},
        {"a key deleted and set again whose new file fails: the deletion stands, the set fails",
         [](StoreUnderTest& s) {
             put(s, "again", 1);
             blockFile(s, "again");
         },
         [](Store& store) {
             std::vector<Task<void>> writes;
             writes.push_back(store.set("other", 1));
             writes.push_back(store.delete_("again"));
             writes.push_back(store.set("again", 2));
             return writes;
         },
         {"other", "again"}},
        {"the same, alone in its group",
         [](StoreUnderTest& s) {
             put(s, "again", 1);
             blockFile(s, "again");
         },
         [](Store& store) {
             std::vector<Task<void>> writes;
             writes.push_back(store.delete_("again"));
             writes.push_back(store.set("again", 2));
             return writes;
         },
         {"again"}},
        {"a set whose file fails, then the key's deletion",
         [](StoreUnderTest& s) {
             put(s, "gone", 1);
             blockFile(s, "gone");
         },
         [](Store& store) {
             std::vector<Task<void>> writes;
             writes.push_back(store.set("gone", 2));
             writes.push_back(store.delete_("gone"));
             writes.push_back(store.set("kept", 3));
             return writes;
         },
         {"gone", "kept"},
         std::vector<bool>{false, false, false}},
    };
    test::TempDir root;
    int n = 0;
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const auto oneAfterAnother = run(scenario, root / std::to_string(n++), false);
        const auto together = run(scenario, root / std::to_string(n++), true);
        EXPECT_EQ(together.failed, scenario.failedTogether.value_or(oneAfterAnother.failed));
        EXPECT_EQ(together.logLines, oneAfterAnother.logLines);
        EXPECT_EQ(together.keys, oneAfterAnother.keys);
    }
}

// The end state of the first scenario spelled out, so that the comparison above compares
// something that works.
TEST(GroupCommit, AGroupOfMixedWritesLeavesEachKeyAsItsLastWrite) {
    test::TempDir root;
    StoreUnderTest s(root / "S");
    put(s, "old", 1);
    put(s, "again", 2);
    test::LogCapture logs;
    std::vector<Task<void>> writes;
    writes.push_back(s.store->set("a", 1));
    writes.push_back(s.store->set("a", 2));
    writes.push_back(s.store->delete_("old"));
    writes.push_back(s.store->delete_("again"));
    writes.push_back(s.store->set("again", 4));
    EXPECT_EQ(runTogether(std::move(writes)), std::vector<bool>(5, false));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[Store] Deleted key: old", "[Store] Deleted key: again"}));
    for (bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "after reopening" : "before reopening");
        if (reopened) s.reopen();
        EXPECT_EQ(s.describe("a"), "a: value 2, row 2, file yes, history 2");
        EXPECT_EQ(s.describe("old"), "old: value none, row none, file no, history 0");
        EXPECT_EQ(s.describe("again"), "again: value 4, row 4, file yes, history 1")
            << "a new document, not the deleted one's history";
    }
}

TEST(GroupCommit, AnIndexThatRefusesOneRowFailsTheWholeGroupAndUndoesIt) {
    test::TempDir root;
    StoreUnderTest s(root / "S");
    put(s, "kept", JSONObject{{"v", "old"}});
    put(s, "deleted", 1);
    s.runIndexSQL(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON objects WHEN NEW.key = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    test::LogCapture logs;
    std::vector<Task<void>> writes;
    writes.push_back(s.store->set("kept", JSONObject{{"v", "new"}}));
    writes.push_back(s.store->set("refused", 1));
    writes.push_back(s.store->set("fresh", 2));
    writes.push_back(s.store->delete_("deleted"));
    EXPECT_EQ(runTogether(std::move(writes)), std::vector<bool>(4, true));
    EXPECT_FALSE(logs.containsFragment("Deleted key")) << "a deletion that failed is not announced";

    for (bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "after reopening" : "before reopening");
        if (reopened) s.reopen();
        EXPECT_EQ(s.describe("kept"), R"(kept: value {"v":"old"}, row {"v":"old"}, file yes, history 1)");
        EXPECT_EQ(s.describe("refused"), "refused: value none, row none, file no, history 0");
        EXPECT_EQ(s.describe("fresh"), "fresh: value none, row none, file no, history 0");
        // As when a deletion alone fails: its file is gone, its row stays.
        EXPECT_EQ(s.row("deleted"), some(1));
    }

    // Writes that come afterwards form a group of their own and work.
    s.runIndexSQL("DROP TRIGGER refuse_insert;");
    put(s, "fresh", 5);
    EXPECT_EQ(s.row("fresh"), some(5));
}

// A peer's change to a key arrives while a local write of the key waits for its group's flush,
// and the flush fails: the undo takes back the local write alone.
TEST(GroupCommit, AFailedFlushKeepsAPeersChangeThatArrivedMeanwhile) {
    test::TempDir root;
    StoreUnderTest s(root / "S");
    put(s, "k", JSONObject{{"v", "base"}});
    // The peer starts from the same document and makes its own change.
    Document peer("k", root / "peer.automerge", *runSync(s.store->getDocumentData("k")));
    runSync(peer.setValue(JSONObject{{"v", "peer"}}));
    const auto peerChange = *peer.doc().encodedChange(peer.doc().heads().front());
    s.runIndexSQL(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON objects WHEN NEW.key = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    std::vector<Task<void>> writes;
    writes.push_back(s.store->set("k", JSONObject{{"v", "local"}}));
    writes.push_back(s.store->set("refused", 1));
    // Runs before the group's flush, as a live message handled meanwhile does.
    auto applying = [](Store& store, crdt::Bytes change) -> Task<void> {
        const bool changed = co_await store.applyEncodedChanges("k", std::move(change));
        if (!changed) throw std::runtime_error("the peer's change changed nothing");
    };
    writes.push_back(applying(*s.store, peerChange));
    EXPECT_EQ(runTogether(std::move(writes)), (std::vector<bool>{true, true, false}));

    for (bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "after reopening" : "before reopening");
        if (reopened) s.reopen();
        EXPECT_EQ(s.describe("k"), R"(k: value {"v":"peer"}, row {"v":"peer"}, file yes, history 2)");
        auto heads = runSync(s.store->getHeadsMap()).at("k");
        EXPECT_EQ(heads, std::vector<std::string>{peer.doc().heads().front().hex()});
    }
}

}  // namespace
}  // namespace folivar

namespace folivar {
namespace {

namespace fs = std::filesystem;

JSONValue numbered(const std::string& text, int n) { return JSONObject{{"v", text}, {"n", n}}; }

// Room left on a small file system before a write, from none to more than a group of 50 small
// documents needs: somewhere between, the new files fit and the index's log does not, so the
// files are already in place when the group's transaction fails.
const std::uint64_t kRoomLevels[] = {0, 4096, 8192, 12288, 16384, 24576, 32768, 49152, 65536,
                                     98304, 131072, 196608, 229376, 262144, 327680};

TEST(FullDisk, AFailedSetOrGroupOf50LeavesTheOldValuesForGood) {
    test::SmallFileSystem disk;
    SCOPED_TRACE("writes fail through the " + disk.kind());
    int failedSingles = 0;
    int failedInGroups = 0;
    int level = 0;
    for (const std::uint64_t room : kRoomLevels) {
        SCOPED_TRACE(std::to_string(room) + " bytes of room");
        StoreUnderTest s(disk / std::to_string(level++));
        std::vector<std::string> keys{"single"};
        for (int i = 0; i < 50; ++i) keys.push_back("g" + std::to_string(i));
        std::vector<Task<void>> seeds;
        for (int i = 0; i < 51; ++i) seeds.push_back(s.store->set(keys[i], numbered("old", i)));
        ASSERT_EQ(runTogether(std::move(seeds)), std::vector<bool>(51, false));
        std::map<std::string, std::string> before;
        for (const auto& key : keys) before[key] = s.describe(key);

        disk.fill(room);
        std::vector<Task<void>> single;
        single.push_back(s.store->set("single", numbered("refused", 0)));
        std::vector<bool> failed = runTogether(std::move(single));
        std::vector<Task<void>> group;
        for (int i = 1; i < 51; ++i) group.push_back(s.store->set(keys[i], numbered("refused", i)));
        const std::vector<bool> groupFailed = runTogether(std::move(group));
        failed.insert(failed.end(), groupFailed.begin(), groupFailed.end());
        disk.release();
        failedSingles += failed[0];
        failedInGroups += static_cast<int>(std::count(groupFailed.begin(), groupFailed.end(), true));

        for (bool reopened : {false, true}) {
            SCOPED_TRACE(reopened ? "after reopening" : "before reopening");
            if (reopened) s.reopen();
            for (int i = 0; i < 51; ++i) {
                if (failed[i]) {
                    EXPECT_EQ(s.describe(keys[i]), before[keys[i]]);
                } else {
                    EXPECT_EQ(s.get(keys[i]), some(numbered("refused", i))) << keys[i];
                    EXPECT_EQ(s.row(keys[i]), some(numbered("refused", i))) << keys[i];
                }
            }
        }
        s.store.reset();
        fs::remove_all(s.directory);
    }
    EXPECT_GT(failedSingles, 0);
    EXPECT_GT(failedInGroups, 0);
}

// Reads that run while a set waits for its group's flush, as requests of a page that does not
// wait for its set do.
TEST(FullDisk, ReadsQueuedBehindASetSeeOnlyWhatStays) {
    test::SmallFileSystem disk;
    SCOPED_TRACE("writes fail through the " + disk.kind());
    StoreUnderTest s(disk / "S");
    put(s, "k", numbered("old", 0));
    const auto oldHeads = runSync(s.store->getHeadsMap()).at("k");
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "the set fails" : "the set works");
        const JSONValue expected = fails ? numbered("old", 0) : numbered("new", 1);
        std::optional<JSONValue> value;
        std::size_t historySize = 0;
        std::map<std::string, std::vector<std::string>> heads;
        std::optional<crdt::Bytes> message;
        auto reading = [&]() -> Task<void> {
            value = co_await s.store->get("k");
            const auto history = co_await s.store->getHistory("k");
            historySize = history.size();
        };
        auto readingHeads = [&]() -> Task<void> { heads = co_await s.store->getHeadsMap(); };
        auto generating = [&]() -> Task<void> {
            co_await s.store->initSyncState("k");
            message = co_await s.store->generateSyncMessage("k");
        };
        if (fails) disk.fill();
        std::vector<Task<void>> requests;
        requests.push_back(s.store->set("k", numbered("new", 1)));
        requests.push_back(reading());
        requests.push_back(readingHeads());
        requests.push_back(generating());
        EXPECT_EQ(runTogether(std::move(requests)), (std::vector<bool>{fails, false, false, false}));
        disk.release();

        EXPECT_EQ(value, some(expected));
        EXPECT_EQ(historySize, fails ? 1u : 2u);
        if (fails) {
            EXPECT_EQ(heads.at("k"), oldHeads);
        }
        EXPECT_EQ(heads.at("k"), runSync(s.store->getHeadsMap()).at("k"));
        // The message a peer would get now, from a fresh start, is the one it got then.
        runSync(s.store->initSyncState("k"));
        EXPECT_EQ(message, runSync(s.store->generateSyncMessage("k")));
    }
}

}  // namespace
}  // namespace folivar
