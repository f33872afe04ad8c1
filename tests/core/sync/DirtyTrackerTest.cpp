/*
 * Checks the record of unsynced work: for each store a set of changed keys and a set of deletions
 * awaiting confirmation, both mirrored in dirty-tracker.json. A tracker loads that file when it is
 * constructed, marks change its sets in memory, and a save writes them back if something changed
 * since the last one. The tests seed the file first, then build the tracker, then compare its
 * sets, its dirty flag, its log lines and the bytes on disk. A second tracker opened on the same
 * folder serves as the independent reader of what was really saved. The last tests cover callers
 * that share one save and temporary files left by killed processes.
 */
#include "core/sync/DirtyTracker.h"

#include "platform/AtomicFile.h"

#include "support/KilledSaves.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <unistd.h>

namespace folivar {
namespace {

using Keys = std::set<std::string>;

// Each test gets its own dir_, so file() starts out missing unless the test writes it. Seeding
// must come before the tracker is constructed, because the constructor is what reads the file.
class DirtyTrackerTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_ / "dirty-tracker.json"; }

    // The stream is a temporary, so it is flushed and closed at the end of the statement and a
    // tracker built on the next line sees the whole text. Opening truncates, which lets a loop
    // reuse the same path.
    void writeFile(const std::string& text) const { std::ofstream(file()) << text; }

    std::string readFile() const {
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The file as sets, so that the order of the written arrays does not matter.
    std::map<std::string, std::map<std::string, Keys>> fileContent() const {
        std::map<std::string, std::map<std::string, Keys>> content;
        // Text that is not JSON throws here and fails the calling test, so a broken save cannot
        // pass for an empty one.
        const boost::json::value root = boost::json::parse(readFile());
        for (const auto& [member, stores] : root.as_object())
            for (const auto& [store, keys] : stores.as_object()) {
                // The lookup creates the entry before any key is added. Without it a store with an
                // empty array would vanish from the result, and the tests could not see that such
                // entries are kept.
                Keys& set = content[member][store];  // empty arrays give empty entries
                for (const auto& key : keys.as_array()) set.emplace(key.as_string());
            }
        return content;
    }

    test::TempDir dir_;
};

TEST_F(DirtyTrackerTest, WithoutAFileStartsEmpty) {
    // The capture has to exist before the tracker, since the line under test is logged by the
    // constructor.
    test::LogCapture capture;
    DirtyTracker tracker(dir_.path());

    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[DirtyTracker] No existing state file"});
    EXPECT_TRUE(tracker.getDirtyStores().empty());
    EXPECT_FALSE(tracker.hasPendingChanges());
    EXPECT_FALSE(tracker.isDirty());
    EXPECT_EQ(tracker.fileURL(), file());
}

TEST_F(DirtyTrackerTest, LoadsSetsAndCountsKeysAfterDuplicatesCollapse) {
    // Dirty keys: S collapses to a and b, T adds none, so 2. Deletions: old in S plus x and y in
    // U, so 3. The unknown member "extra" does not make the load fail.
    writeFile(R"({"dirtyDocs": {"S": ["a", "a", "b"], "T": []}, "pendingDeletions": {"S": ["old"], "U": ["x", "y"]}, "extra": 1})");
    test::LogCapture capture;
    DirtyTracker tracker(dir_.path());

    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[DirtyTracker] Loaded state: 2 dirty docs, 3 pending deletions"});
    EXPECT_EQ(tracker.getDirtyDocs("S"), (Keys{"a", "b"}));
    EXPECT_EQ(tracker.getPendingDeletions("U"), (Keys{"x", "y"}));
    // T has an entry but no keys, so it does not count as dirty, while U counts through its
    // deletions alone.
    EXPECT_EQ(tracker.getDirtyStores(), (Keys{"S", "U"}));
    EXPECT_EQ(tracker.dirtyDocs().count("T"), 1u);  // the empty entry is kept
    EXPECT_FALSE(tracker.isDirty());
}

TEST_F(DirtyTrackerTest, UndecodableFilesGiveAnEmptyStateAndStayUntouched) {
    const std::string cases[] = {
        R"({"dirtyDocs": {"S": ["a"]}})",                            // member missing
        R"({"dirtyDocs": {"S": "a"}, "pendingDeletions": {}})",       // not an array
        R"({"dirtyDocs": {"S": [1]}, "pendingDeletions": {}})",       // not strings
        R"({"dirtyDocs": [], "pendingDeletions": {}})",               // not an object
        R"({"dirtyDocs": null, "pendingDeletions": {}})",             // null
        R"([])",                                                      // not an object at the top
        R"({"dirtyDocs": {)",                                         // not JSON
        "",
    };
    // The same path is rewritten for each text and read by a new tracker, so no round sees the
    // state of the one before.
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        writeFile(text);
        test::LogCapture capture;
        DirtyTracker tracker(dir_.path());

        ASSERT_EQ(capture.lines().size(), 1u);
        // rfind with start position 0 can match only at the front of the line, so this is a prefix
        // test: 0 when the line starts with the text, npos otherwise.
        EXPECT_EQ(capture.lines()[0].rfind("[DirtyTracker] Failed to load state: ", 0), 0u) << capture.lines()[0];
        // Something must follow the prefix: the reason for the failure belongs in the log line.
        EXPECT_GT(capture.lines()[0].size(), std::string("[DirtyTracker] Failed to load state: ").size());
        EXPECT_FALSE(tracker.hasPendingChanges());
        EXPECT_TRUE(tracker.dirtyDocs().empty());
        EXPECT_FALSE(tracker.isDirty());
        // A failed load must not write the empty state back, or the keys in a damaged file would
        // be lost for good.
        EXPECT_EQ(readFile(), text);
    }
}

TEST_F(DirtyTrackerTest, AnUnreadableFileGivesAnEmptyState) {
    // A directory in place of the file fails to read for root as well, which removing read
    // permission would not achieve.
    std::filesystem::create_directory(file());  // exists, but cannot be read as a file
    test::LogCapture capture;
    DirtyTracker tracker(dir_.path());

    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].rfind("[DirtyTracker] Failed to load state: ", 0), 0u) << capture.lines()[0];
    EXPECT_FALSE(tracker.hasPendingChanges());
}

TEST_F(DirtyTrackerTest, MarksLogAndSetIsDirty) {
    DirtyTracker tracker(dir_.path());
    // Created after the tracker, so the constructor's line is not part of the list compared at the
    // end.
    test::LogCapture capture;

    tracker.markDirty("S", "a");
    EXPECT_TRUE(tracker.isDirty());
    // Deleting a dirty key moves it: it leaves the dirty set and enters the pending one. The count
    // is the sum of both sets, so it stays at 1.
    tracker.markPendingDeletion("S", "a");
    EXPECT_EQ(tracker.getDirtyDocs("S"), Keys{});
    EXPECT_EQ(tracker.getPendingDeletions("S"), Keys{"a"});
    EXPECT_EQ(tracker.getDirtyCount("S"), 1u);
    EXPECT_EQ(tracker.getDirtyStores(), Keys{"S"});

    tracker.markDirty("S", "a");  // a pending deletion is left alone
    EXPECT_EQ(tracker.getDirtyDocs("S"), Keys{"a"});
    EXPECT_EQ(tracker.getPendingDeletions("S"), Keys{"a"});
    // The same key now sits in both sets and is counted once in each, giving 2.
    EXPECT_EQ(tracker.getDirtyCount("S"), 2u);

    tracker.markClean("S", "a");
    tracker.markDeletionConfirmed("S", "a");
    EXPECT_EQ(tracker.getDirtyCount("S"), 0u);
    EXPECT_FALSE(tracker.hasPendingChanges());
    EXPECT_EQ(tracker.getDirtyCount("never-marked"), 0u);

    // One line per call, in call order. Moving the key out of the dirty set during the deletion
    // logs no "Marked clean" line of its own.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[DirtyTracker] Marked dirty: S/a",
                                   "[DirtyTracker] Marked pending deletion: S/a",
                                   "[DirtyTracker] Marked dirty: S/a",
                                   "[DirtyTracker] Marked clean: S/a",
                                   "[DirtyTracker] Deletion confirmed: S/a",
                               }));
}

TEST_F(DirtyTrackerTest, CleaningAKeyThatIsNotMarkedChangesNothing) {
    writeFile(R"({"dirtyDocs": {"S": ["a"]}, "pendingDeletions": {"S": ["d"]}})");
    DirtyTracker tracker(dir_.path());
    test::LogCapture capture;

    // Four ways to miss: an unknown key in a known store, an unknown store, and for deletions a
    // key that is merely dirty and a store without an entry. None may log or set the dirty flag.
    tracker.markClean("S", "other");
    tracker.markClean("T", "a");
    tracker.markDeletionConfirmed("S", "a");
    tracker.markDeletionConfirmed("T", "d");

    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(tracker.isDirty());
    // A miss must not create an entry for the store either, as operator[] on a map would; the next
    // save would then write it out.
    EXPECT_FALSE(tracker.dirtyDocs().contains("T"));
    EXPECT_EQ(tracker.getDirtyCount("S"), 2u);
}

TEST_F(DirtyTrackerTest, MarkAllCleanEmptiesBothSetsButKeepsTheEntries) {
    writeFile(R"({"dirtyDocs": {"S": ["a", "b"]}, "pendingDeletions": {"S": ["d"], "P": ["e"]}})");
    DirtyTracker tracker(dir_.path());
    test::LogCapture capture;

    tracker.markAllClean("S");
    EXPECT_EQ(tracker.getDirtyCount("S"), 0u);
    EXPECT_TRUE(tracker.isDirty());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[DirtyTracker] Marked all clean for store: S"});

    // The first tracker never saved, so the file still has the seeded content and this one starts
    // with e pending in P.
    DirtyTracker fresh(dir_.path());
    test::LogCapture second;
    fresh.markAllClean("P");  // only a pending entry: no log line, still dirty
    EXPECT_TRUE(second.lines().empty());
    EXPECT_TRUE(fresh.isDirty());
    EXPECT_TRUE(fresh.pendingDeletions().contains("P"));
    // An unknown store gets no entry, unlike S and P, whose emptied entries stay.
    fresh.markAllClean("none");
    EXPECT_FALSE(fresh.dirtyDocs().contains("none"));
}

TEST_F(DirtyTrackerTest, SavesOnlyWhenDirtyAndKeepsEmptyEntries) {
    {
        DirtyTracker tracker(dir_.path());
        tracker.markDirty("S", "k1");
        tracker.markDirty("S", "k2");
        tracker.markDirty("_system", "view:1");
        tracker.markPendingDeletion("S", "old");
        // This leaves _system with an empty set, which the save below must write as an empty
        // array.
        tracker.markClean("_system", "view:1");

        test::LogCapture capture;
        tracker.saveIfNeeded();
        // The first call cleared the dirty flag, so this one neither writes nor logs; hence a
        // single line.
        tracker.saveIfNeeded();
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[DirtyTracker] Saved state"});
        EXPECT_FALSE(tracker.isDirty());
    }
    // No key or store name used here contains a space or a line break, so finding one would mean
    // the JSON was formatted.
    EXPECT_EQ(readFile().find_first_of("\n "), std::string::npos) << "compact JSON expected: " << readFile();
    using Content = std::map<std::string, std::map<std::string, Keys>>;
    EXPECT_EQ(fileContent(), (Content{{"dirtyDocs", {{"S", {"k1", "k2"}}, {"_system", {}}}},
                                      {"pendingDeletions", {{"S", {"old"}}}}}));

    DirtyTracker reloaded(dir_.path());
    EXPECT_EQ(reloaded.getDirtyStores(), Keys{"S"});
    // k1 and k2 plus the deletion of old make 3. The empty _system entry came back from disk
    // without making that store dirty.
    EXPECT_EQ(reloaded.getDirtyCount("S"), 3u);
}

TEST_F(DirtyTrackerTest, NothingIsWrittenWithoutASave) {
    DirtyTracker tracker(dir_.path());
    // A mark changes memory alone, and a process that ends before a save loses it.
    tracker.markDirty("S", "a");
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(DirtyTrackerTest, AFailedSaveKeepsTheStateAndRetriesOnTheNextCall) {
    // A vanished namespace folder makes the write fail for any user, root included.
    const std::filesystem::path folder = dir_ / "namespace";
    std::filesystem::create_directory(folder);
    // The folder still exists at this point, so construction succeeds and the save is the first
    // step to fail.
    DirtyTracker tracker(folder);
    tracker.markDirty("S", "a");

    // Works because nothing was saved yet: remove() refuses a folder that is not empty.
    std::filesystem::remove(folder);
    {
        test::LogCapture capture;
        tracker.saveIfNeeded();
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].rfind("[DirtyTracker] Failed to save state: ", 0), 0u) << capture.lines()[0];
    }
    // The flag may be cleared only after a successful write. Cleared earlier, the next
    // saveIfNeeded() would do nothing and the key would never reach the disk.
    EXPECT_TRUE(tracker.isDirty());
    EXPECT_EQ(tracker.getDirtyDocs("S"), Keys{"a"});

    std::filesystem::create_directory(folder);
    test::LogCapture capture;
    tracker.saveIfNeeded();
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[DirtyTracker] Saved state"});
    EXPECT_FALSE(tracker.isDirty());
    EXPECT_EQ(DirtyTracker(folder).getDirtyDocs("S"), Keys{"a"});
}

TEST_F(DirtyTrackerTest, MarkingWhatIsAlreadyMarkedAsksForNoSave) {
    DirtyTracker tracker(dir_.path());
    tracker.markDirty("S", "a");
    tracker.markPendingDeletion("S", "gone");
    tracker.saveIfNeeded();

    test::LogCapture capture;
    // Both calls still log, but the sets do not change, so the flag stays clear and the save below
    // adds no line.
    tracker.markDirty("S", "a");
    tracker.markPendingDeletion("S", "gone");
    EXPECT_FALSE(tracker.isDirty());
    tracker.saveIfNeeded();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[DirtyTracker] Marked dirty: S/a",
                                                         "[DirtyTracker] Marked pending deletion: S/gone"}));

    // A deletion of a dirty key changes the dirty set even when the deletion was pending.
    tracker.markDirty("S", "gone");
    tracker.saveIfNeeded();
    // Before this call the saved file lists gone in both sets. The pending set already has it, so
    // the one change is its removal from the dirty set; if that did not set the flag, the file
    // would go on listing gone as dirty.
    tracker.markPendingDeletion("S", "gone");
    EXPECT_TRUE(tracker.isDirty());
    tracker.saveIfNeeded();
    EXPECT_EQ(DirtyTracker(dir_.path()).getDirtyDocs("S"), Keys{"a"});
}

// Marks the key and saves as the sync engine does before a write is answered; notes the key
// when the file holds it at the return.
Task<void> markAndSave(DirtyTracker& tracker, std::string key, std::vector<std::string>& seenOnDisk) {
    // The key is taken by value because the coroutine starts after the spawning loop has moved on.
    // The tracker and the list are references and must outlive it.
    tracker.markDirty("S", key);
    co_await tracker.saveTogether();
    // A new tracker reads the file itself, so this proves what is on disk and not what the shared
    // tracker holds in memory.
    if (DirtyTracker(tracker.fileURL().parent_path()).getDirtyDocs("S").contains(key)) seenOnDisk.push_back(key);
}

TEST_F(DirtyTrackerTest, CallersQueuedTogetherShareOneSaveAndEachReturnsAfterIt) {
    DirtyTracker tracker(dir_.path());
    test::LogCapture capture;
    auto& context = threadContext();
    std::vector<std::string> seenOnDisk;
    int finished = 0;
    // co_spawn queues the coroutines here; none runs until the loop below drives the context, so
    // all three are waiting together.
    for (const char* key : {"a", "b", "c"}) {
        asio::co_spawn(context, markAndSave(tracker, key, seenOnDisk), [&finished](std::exception_ptr failure) {
            // Rethrowing inside the handler carries a coroutine's failure out of run_one() and
            // into the test.
            if (failure) std::rethrow_exception(failure);
            ++finished;
        });
    }
    while (finished < 3) {
        // A context that ran out of work is stopped, and run_one() would return at once until it
        // is restarted.
        if (context.stopped()) context.restart();
        context.run_one();
    }

    EXPECT_EQ(seenOnDisk, (std::vector<std::string>{"a", "b", "c"}));
    const auto lines = capture.lines();
    // Only the save lines are counted, since the marks and the trackers that markAndSave opens for
    // reading log lines too.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[DirtyTracker] Saved state"), 1) << ::testing::PrintToString(lines);
    EXPECT_FALSE(tracker.isDirty());

    // A later caller saves again.
    tracker.markDirty("S", "d");
    runSync(tracker.saveTogether());
    EXPECT_EQ(DirtyTracker(dir_.path()).getDirtyDocs("S"), (Keys{"a", "b", "c", "d"}));
}

TEST_F(DirtyTrackerTest, TheTemporaryFilesOfItsSavesThatAKillLeftGoWhenATrackerOpens) {
    // Held in an optional so that it can be ended before the second capture starts; until then it
    // takes in the log lines of the kill rounds.
    std::optional<test::LogCapture> quiet(std::in_place);
    // Another file of the folder whose name begins with the tracker's, written the same way, and
    // one written with a temporary file of any name: their temporary files are not the tracker's.
    const auto others = test::killSavesUntilOneIsLeft(dir_.path(), [&](int n) {
        AtomicFile::writeOwned(dir_ / "dirty-tracker.json-copy", std::to_string(n));
        AtomicFile::write(dir_ / "settings.json", std::to_string(n));
    });
    const auto trackers = test::killSavesUntilOneIsLeft(dir_.path(), [&](int n) {
        // A key no earlier round marked (each round is a process of its own), so each save
        // writes: a key already dirty leaves nothing to save.
        DirtyTracker tracker(dir_.path());
        tracker.markDirty("S", "k" + std::to_string(::getpid()) + "-" + std::to_string(n));
        tracker.saveIfNeeded();
    });
    quiet.reset();
    // Without leftovers of both kinds the checks below would pass with nothing to clean up or to
    // spare.
    ASSERT_FALSE(others.empty()) << "no kill left a temporary file of the other files";
    ASSERT_FALSE(trackers.empty()) << "no kill left a temporary file of the tracker";

    test::LogCapture capture;
    DirtyTracker tracker(dir_.path());
    // Equality tests both directions: the tracker's leftovers are gone, and the temporary files of
    // the two other files are still there.
    EXPECT_EQ(test::temporaryFiles(dir_.path()), others);
    EXPECT_TRUE(capture.contains("[DirtyTracker] Removed " + std::to_string(trackers.size()) +
                                 " temporary files of interrupted saves"));
    // A save still works, and leaves nothing behind.
    tracker.markDirty("S", "after");
    tracker.saveIfNeeded();
    EXPECT_EQ(test::temporaryFiles(dir_.path()), others);
    EXPECT_TRUE(DirtyTracker(dir_.path()).getDirtyDocs("S").contains("after"));
}

}  // namespace
}  // namespace folivar
