#include "core/storage/Store.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <memory>

namespace folivar {
namespace {

namespace fs = std::filesystem;

std::optional<JSONValue> some(JSONValue value) { return value; }

// Starts every write at once, as requests of several pages arriving together do, and runs them
// all to their end. Returns whether each write failed.
std::vector<bool> runTogether(std::vector<Task<void>> writes) {
    auto& context = threadContext();
    std::vector<bool> failed(writes.size());
    std::size_t finished = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        asio::co_spawn(context, std::move(writes[i]), [&failed, &finished, i](std::exception_ptr failure) {
            failed[i] = failure != nullptr;
            ++finished;
        });
    }
    while (finished < failed.size()) {
        if (context.stopped()) context.restart();
        context.run_one();
    }
    return failed;
}

// One store folder and what a test reads of it.
struct StoreUnderTest {
    fs::path directory;
    StoreMetadata metadata{"S", "S", {}, false, {}, {}};
    std::unique_ptr<Store> store = std::make_unique<Store>(metadata, directory);

    explicit StoreUnderTest(fs::path folder) : directory(std::move(folder)) {}

    void reopen() {
        store.reset();
        store = std::make_unique<Store>(metadata, directory);
    }
    std::optional<JSONValue> get(const std::string& key) { return runSync(store->get(key)); }
    std::optional<JSONValue> row(const std::string& key) {
        auto found = store->indexManager().get(key);
        if (!found) return std::nullopt;
        return JSONValue::decode(found->data);
    }
    fs::path file(const std::string& key) const { return directory / "objects" / Store::documentFileName(key); }
    std::size_t historySize(const std::string& key) { return runSync(store->getHistory(key)).size(); }
    void runIndexSQL(const std::string& sql) {
        SQLite::Database database((directory / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        database.exec(sql);
    }
    // What a reader can see of the key, in one line.
    std::string describe(const std::string& key) {
        auto text = [](const std::optional<JSONValue>& value) { return value ? value->encode() : std::string("none"); };
        return key + ": value " + text(get(key)) + ", row " + text(row(key)) + ", file " +
               (fs::is_regular_file(file(key)) ? "yes" : "no") + ", history " + std::to_string(historySize(key));
    }
};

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
