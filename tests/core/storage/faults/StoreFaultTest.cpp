// Stores under injected file-system errors (support/FailPoint.h): a transient failed read, a
// failed removal, a failed commit followed by a failed put-back, hard links refused. Each case
// ends with every acknowledged write present and no refused value readable, also after the
// store is opened again.

#include "../IndexDamage.h"
#include "../StoreUnderTest.h"
#include "core/storage/Store.h"
#include "platform/ExtendedAttribute.h"
#include "support/FailPoint.h"
#include "support/LogCapture.h"
#include "support/RunTogether.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>

#include <sys/xattr.h>

#include <sys/wait.h>
#include <unistd.h>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::FailPoint;

// Large enough that a row's value spills to overflow pages, which opening does not read.
JSONValue valueOf(int n) { return JSONObject{{"n", n}, {"padding", std::string(8000, 'p')}}; }

std::optional<JSONValue> some(int n) { return valueOf(n); }

using test::StoreUnderTest;

// The key's value after each change of its history, oldest first.
std::vector<int> historyValues(StoreUnderTest& s, const std::string& key) {
    std::vector<int> values;
    for (const auto& entry : runSync(s.store->getHistory(key))) {
        const auto value = runSync(s.store->getValueAt(key, entry.hash));
        const auto* n = value ? (*value)["n"] : nullptr;
        values.push_back(n && n->intValue() ? static_cast<int>(*n->intValue()) : -1);
    }
    return values;
}

std::vector<std::string> objectsNotDocuments(const StoreUnderTest& s) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(s.directory / "objects")) {
        if (!entry.path().filename().string().ends_with(".automerge")) names.push_back(entry.path().filename());
    }
    return names;
}

struct ExpectedKey {
    std::string key;
    int value;
    std::vector<int> history;  // the values of its changes, oldest first
};

// The end state a case must show, read now, after opening again, and after a second opening,
// which finds nothing left to do: each key's value and history, the scan, the keys offered to
// sync, the refused keys read as absent, and no file left beside the documents.
void expectKeys(StoreUnderTest& s, const std::vector<ExpectedKey>& keys, const std::vector<std::string>& absent = {}) {
    for (const char* when : {"now", "after opening again", "after a second opening"}) {
        SCOPED_TRACE(when);
        if (std::string_view(when) != "now") s.reopen();
        std::vector<Store::KeyValue> rows;
        for (const auto& expected : keys) {
            EXPECT_EQ(s.get(expected.key), some(expected.value)) << expected.key;
            EXPECT_EQ(historyValues(s, expected.key), expected.history) << expected.key;
            rows.emplace_back(expected.key, valueOf(expected.value));
        }
        for (const auto& key : absent) EXPECT_EQ(s.get(key), std::nullopt) << key;
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        EXPECT_EQ(runSync(s.store->scan({})), rows);
        // Only these keys are offered to sync.
        std::vector<std::string> synced;
        for (const auto& [key, heads] : runSync(s.store->getHeadsMap())) synced.push_back(key);
        std::vector<std::string> keysExpected;
        for (const auto& row : rows) keysExpected.push_back(row.first);
        EXPECT_EQ(synced, keysExpected);
    }
    EXPECT_EQ(objectsNotDocuments(s), std::vector<std::string>{});
}

void expectKey(StoreUnderTest& s, const std::string& key, int value, const std::vector<int>& history) {
    expectKeys(s, {{key, value, history}});
}

// A read of the index or of the document file that fails while the key first loads decides
// nothing: that operation fails (or, where SQLite takes the failed read for a damaged page, the
// index is rebuilt from the files and the value answered), the key loads at the next one, and a
// set keeps its history.
TEST(StoreFaults, AReadThatFailsWhileAKeyLoadsLeavesItUnloaded) {
    struct Case {
        const char* file;
        bool operationFails;
    };
    for (const auto& [file, operationFails] : {Case{"index.sqlite", false}, Case{"k.automerge", true}}) {
        SCOPED_TRACE(file);
        test::TempDir root;
        StoreUnderTest s(root / "store");
        for (int n = 1; n <= 4; ++n) runSync(s.store->set("k", valueOf(n)));
        s.reopen();
        {
            FailPoint failure(FailPoint::Call::read, file);
            std::optional<JSONValue> answer;
            bool failed = false;
            try {
                answer = s.get("k");
            } catch (const std::exception&) {
                failed = true;
            }
            EXPECT_EQ(FailPoint::failedCalls(), 1);
            if (operationFails) {
                EXPECT_TRUE(failed);
            } else if (!failed) {
                EXPECT_EQ(answer, some(4));
            }
        }
        EXPECT_EQ(s.get("k"), some(4));
        runSync(s.store->set("k", valueOf(5)));
        expectKey(s, "k", 5, {1, 2, 3, 4, 5});
    }
}

// A cached statement whose read failed answers its next use, which reads again.
TEST(StoreFaults, AnIndexReadThatFailedDoesNotFailTheNextOne) {
    test::TempDir root;
    const DocumentStamp stamp{"aa", 7, 8, 9};
    IndexManager(root / "index.sqlite").upsert("k", valueOf(1), stamp);
    IndexManager index(root / "index.sqlite");
    {
        FailPoint failure(FailPoint::Call::read, "index.sqlite");
        EXPECT_ANY_THROW(index.stamp("k"));
        EXPECT_EQ(FailPoint::failedCalls(), 1);
    }
    EXPECT_EQ(index.stamp("k"), std::optional<DocumentStamp>(stamp));
}

// The same for every other operation that loads a key: it fails, and a set that follows keeps
// the key's history.
TEST(StoreFaults, EveryOperationThatLoadsAKeyFailsWithTheRead) {
    const std::vector<std::pair<const char*, std::function<void(Store&)>>> operations = {
        {"getHistory", [](Store& store) { runSync(store.getHistory("k")); }},
        {"getValueAt", [](Store& store) { runSync(store.getValueAt("k", std::string(64, '0'))); }},
        {"generateSyncMessage", [](Store& store) { runSync(store.generateSyncMessage("k")); }},
        {"set", [](Store& store) { runSync(store.set("k", valueOf(9))); }},
        {"applyEncodedChanges", [](Store& store) { runSync(store.applyEncodedChanges("k", {})); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        test::TempDir root;
        StoreUnderTest s(root / "store");
        for (int n = 1; n <= 2; ++n) runSync(s.store->set("k", valueOf(n)));
        s.reopen();
        {
            FailPoint failure(FailPoint::Call::read, "k.automerge");
            EXPECT_ANY_THROW(operation(*s.store));
            EXPECT_EQ(FailPoint::failedCalls(), 1);
        }
        runSync(s.store->set("k", valueOf(3)));
        expectKey(s, "k", 3, {1, 2, 3});
    }
}

// Runs `work` in a forked child and returns its wait status.
int statusOfForkedChild(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return status;
}

// A deletion whose set-aside file cannot be removed is acknowledged all the same; that file
// must never come back over the key's later values, even when a later session is killed with a
// write half done.
TEST(StoreFaults, ASetAsideFileThatCouldNotBeRemovedNeverComesBack) {
    test::TempDir root;
    const fs::path folder = root / "store";
    {
        StoreUnderTest s(folder);
        runSync(s.store->set("other", valueOf(7)));
        runSync(s.store->set("k", valueOf(1)));
        FailPoint failure(FailPoint::Call::unlink, Store::setAsideFileName("k.automerge"));
        runSync(s.store->delete_("k"));
        EXPECT_EQ(FailPoint::failedCalls(), 1);
    }
    // The session's marker stays with the file it could not remove, for the next opening.
    EXPECT_TRUE(fs::exists(folder / "objects" / Store::setAsideFileName("k.automerge")));
    EXPECT_EQ(std::count_if(fs::directory_iterator(folder), fs::directory_iterator(), [](const auto& entry) {
                  return entry.path().filename().string().starts_with(Store::writesMarkerPrefix);
              }),
              1);
    const fs::path acknowledged = root / "acknowledged";
    const int status = statusOfForkedChild([&] {
        StoreUnderTest s(folder);
        runSync(s.store->set("k", valueOf(2)));
        runSync(s.store->set("k", valueOf(3)));
        std::ofstream{acknowledged};
        ::setenv("FOLIVAR_KILL_AT_FOLDER_FLUSH", "1", 1);
        runSync(s.store->set("k", valueOf(4)));
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(fs::exists(acknowledged));

    StoreUnderTest s(folder);
    // The set of 4 had no answer: it may have landed or not, but 1 is gone with its deletion.
    const auto value = s.get("k");
    ASSERT_TRUE(value == some(3) || value == some(4)) << (value ? (*value)["n"]->encode() : "none");
    const int last = value == some(3) ? 3 : 4;
    const std::vector<int> history = last == 3 ? std::vector<int>{2, 3} : std::vector<int>{2, 3, 4};
    expectKeys(s, {{"k", last, history}, {"other", 7, {7}}});
}

// The index transaction of a group fails and then putting one key's previous state back fails
// too: for a key that had a value, the rename of its kept file; for a new key, the removal of
// its new file. Either way the refused value stays refused, in this session, after opening
// again and after a second opening, and is never offered to sync; only that key is logged.
TEST(StoreFaults, ARefusedValueWhosePreviousStateCouldNotBePutBackStaysRefused) {
    struct Case {
        const char* name;
        const char* key;
        std::optional<int> previous;  // the key's value before the refused set, if it had one
        FailPoint::Call putBack;
        int nth;  // which call of that kind on the key's file puts its previous state back
        bool writtenAgain;  // the key is set to 3 afterwards, in the same session
        bool indexDamaged;  // then a page of the index is damaged, and rebuilt in the session
    };
    const Case cases[] = {
        // The first rename onto k's file finds it there, the second places the new file, the
        // third would put the old back.
        {"existing key", "k", 1, FailPoint::Call::rename, 3, false, false},
        {"new key", "n", std::nullopt, FailPoint::Call::unlink, 1, false, false},
        {"new key written again", "n", std::nullopt, FailPoint::Call::unlink, 1, true, false},
        {"new key, index rebuilt in the session", "n", std::nullopt, FailPoint::Call::unlink, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        StoreUnderTest s(root / "store");
        if (c.previous) runSync(s.store->set(c.key, valueOf(*c.previous)));
        runSync(s.store->set("j", valueOf(10)));
        s.reopen();
        test::LogCapture capture;
        {
            // Every write to the index log while the group runs fails, its transaction among them.
            FailPoint commit(FailPoint::Call::write, "index.sqlite-wal", 1, EIO, 1000);
            FailPoint putBack(c.putBack, std::string("/") + c.key + ".automerge", c.nth);
            std::vector<Task<void>> writes;
            writes.push_back(s.store->set(c.key, valueOf(2)));
            writes.push_back(s.store->set("j", valueOf(20)));
            EXPECT_EQ(test::runTogether(std::move(writes)), (std::vector<bool>{true, true}));
            EXPECT_GE(FailPoint::failedCalls(), 2);
        }
        EXPECT_TRUE(capture.contains(std::string("[Store] Error putting back the previous file of ") + c.key));
        EXPECT_FALSE(capture.containsFragment("previous file of j"));
        EXPECT_EQ(s.get(c.key), c.previous ? some(*c.previous) : std::nullopt);
        if (c.indexDamaged) {
            const int page = test::rootPageOf(s.directory, "objects");
            test::damagePages(s.directory, page, page);
        }
        // The index works on after its failed transaction (rebuilt from the files first when
        // damaged).
        runSync(s.store->set("j", valueOf(30)));
        EXPECT_EQ(fs::exists(s.directory / "index.sqlite.damaged"), c.indexDamaged);
        if (c.writtenAgain) {
            runSync(s.store->set(c.key, valueOf(3)));
            expectKeys(s, {{"j", 30, {10, 30}}, {c.key, 3, {3}}});
        } else if (c.previous) {
            expectKeys(s, {{"j", 30, {10, 30}}, {c.key, *c.previous, {*c.previous}}});
        } else {
            expectKeys(s, {{"j", 30, {10, 30}}}, {c.key});
        }
    }
}

// A third fault: the writes marker cannot take the note of the refused file (a folder stands in
// its place). The session still never reads the refused value, and the log says what the next
// opening may do.
TEST(StoreFaults, ARefusedFileThatCannotBeNotedIsLoggedAndStaysUnreadInItsSession) {
    test::TempDir root;
    StoreUnderTest s(root / "store");
    runSync(s.store->set("j", valueOf(10)));
    std::vector<fs::path> markers;
    for (const auto& entry : fs::directory_iterator(s.directory)) {
        if (entry.path().filename().string().starts_with(Store::writesMarkerPrefix)) markers.push_back(entry.path());
    }
    ASSERT_EQ(markers.size(), 1u);
    fs::remove(markers[0]);
    fs::create_directory(markers[0]);
    test::LogCapture capture;
    {
        FailPoint commit(FailPoint::Call::write, "index.sqlite-wal", 1, EIO, 1000);
        FailPoint removal(FailPoint::Call::unlink, "/n.automerge");
        EXPECT_EQ(test::runTogether([&] {
                      std::vector<Task<void>> writes;
                      writes.push_back(s.store->set("n", valueOf(2)));
                      return writes;
                  }()),
                  std::vector<bool>{true});
    }
    EXPECT_TRUE(capture.contains("[Store] Error noting the refused document file of n; the next opening may read it back"))
        << ::testing::PrintToString(capture.lines());
    EXPECT_TRUE(fs::exists(s.file("n")));
    EXPECT_EQ(s.get("n"), std::nullopt);
    EXPECT_EQ(runSync(s.store->getHeadsMap()).count("n"), 0u);
}

// Where the file system refuses hard links, the previous file of an update is kept by a copy:
// updates work, and a refused update still leaves the previous value and its file's key record.
TEST(StoreFaults, WithoutHardLinksAnUpdateKeepsThePreviousFileByACopy) {
    for (const int error : {EPERM, ENOTSUP, EXDEV, EMLINK}) {
        for (const bool commitFails : {false, true}) {
            SCOPED_TRACE(std::string(strerror(error)) + (commitFails ? ", commit fails" : ""));
            test::TempDir root;
            StoreUnderTest s(root / "store");
            runSync(s.store->set("k", valueOf(1)));
            {
                FailPoint noLinks(FailPoint::Call::link, "/k.automerge", 1, error, 1000);
                runSync(s.store->set("k", valueOf(2)));
                s.reopen();
                std::optional<FailPoint> commit;
                if (commitFails) commit.emplace(FailPoint::Call::write, "index.sqlite-wal");
                EXPECT_EQ(test::runTogether([&] {
                              std::vector<Task<void>> writes;
                              writes.push_back(s.store->set("k", valueOf(3)));
                              return writes;
                          }()),
                          std::vector<bool>{commitFails});
                EXPECT_GE(FailPoint::failedCalls(), 2);
            }
            if (commitFails) {
                expectKey(s, "k", 2, {1, 2});
            } else {
                expectKey(s, "k", 3, {1, 2, 3});
            }
            // The copy put back carries the key record as the file it stands for did.
            EXPECT_EQ(ExtendedAttribute::get(s.file("k"), Document::keyAttributeName), std::optional<std::string>("k"));
        }
    }
}

// Where the file system keeps no extended attributes, a document file cannot carry its key, and
// its name does not tell whether a "_" stood for "/" or ":": the keys are noted in the index
// before the files change, so a write killed before its rows comes back under its own key.
TEST(StoreFaults, WithoutAttributesAWriteKilledBeforeItsRowsComesBackUnderItsOwnKey) {
    test::TempDir root;
    const fs::path folder = root / "store";
    const int status = statusOfForkedChild([&] {
        FailPoint noAttributes(FailPoint::Call::attribute, "", 1, ENOTSUP, 1000000);
        StoreUnderTest s(folder);
        runSync(s.store->set("plain", valueOf(1)));
        ::setenv("FOLIVAR_KILL_AT_FOLDER_FLUSH", "1", 1);
        runSync(s.store->set("a:b/c", valueOf(2)));
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    test::LogCapture capture;
    StoreUnderTest s(folder);
    EXPECT_EQ(s.store->getAllKeys(), (std::vector<std::string>{"a:b/c", "plain"}));
    for (const auto& line : capture.lines()) EXPECT_FALSE(line.starts_with("[Store] Warning")) << line;
    expectKeys(s, {{"a:b/c", 2, {2}}, {"plain", 1, {1}}});
}

// Files written before they carried their keys get them once, from the rows; a file system that
// refuses a record part way leaves the rest to the next opening, so a later loss of the index
// still finds every key under its own name.
TEST(StoreFaults, KeyRecordsRefusedPartWayAreWrittenAtTheNextOpening) {
    test::TempDir root;
    const fs::path folder = root / "store";
    constexpr int kKeys = 300;
    {
        StoreUnderTest s(folder);
        for (int i = 0; i < kKeys; ++i) runSync(s.store->set("n/" + std::to_string(i), valueOf(i)));
    }
    for (const auto& entry : fs::directory_iterator(folder / "objects")) {
        ::removexattr(entry.path().c_str(), Document::keyAttributeName);
    }
    ::removexattr((folder / "objects").c_str(), "user.folivar.generation");
    SQLite::Database((folder / "index.sqlite").string(), SQLite::OPEN_READWRITE).exec("DELETE FROM storeState");
    {
        FailPoint refused(FailPoint::Call::attribute, ".automerge", 101, EIO, 1000000);
        StoreUnderTest s(folder);
        EXPECT_FALSE(s.store->indexManager().keysRecorded());
    }
    {
        StoreUnderTest s(folder);
        EXPECT_TRUE(s.store->indexManager().keysRecorded());
    }
    for (const char* name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) fs::remove(folder / name);
    StoreUnderTest s(folder);
    EXPECT_EQ(s.store->getAllKeys().size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(runSync(s.store->scan({})).size(), static_cast<std::size_t>(kKeys));
}

// An index found damaged while the store runs is made again from the files. Where a write of
// that fails (each of them in turn, from the first on: the fresh file, its rows, the write that
// found the damage), the operation fails, no answer comes from an index without its rows, and
// the next use makes the index whole.
TEST(StoreFaults, AnIndexThatCouldNotBeMadeAgainIsMadeWholeAtTheNextUse) {
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("the writes of the fresh index fail from the " + std::to_string(nth) + "th on");
        test::TempDir root;
        StoreUnderTest s(root / "store");
        runSync(s.store->set("k", valueOf(1)));
        runSync(s.store->set("other", valueOf(2)));
        s.reopen();
        const int page = test::rootPageOf(s.directory, "objects");
        test::damagePages(s.directory, page, page);
        bool setFailed = false;
        {
            FailPoint fullDisk(FailPoint::Call::write, "index.sqlite-wal", nth, ENOSPC, 1000000);
            try {
                runSync(s.store->set("k", valueOf(3)));
            } catch (const std::exception&) {
                setFailed = true;
            }
            try {
                std::vector<std::string> scanned;
                for (const auto& [key, value] : runSync(s.store->scan({}))) scanned.push_back(key);
                EXPECT_EQ(scanned, (std::vector<std::string>{"k", "other"}));
            } catch (const std::exception&) {
                EXPECT_TRUE(setFailed);
            }
        }
        EXPECT_EQ(s.get("other"), some(2));
        runSync(s.store->set("k", valueOf(4)));
        expectKeys(s, {{"k", 4, setFailed ? std::vector<int>{1, 4} : std::vector<int>{1, 3, 4}}, {"other", 2, {2}}});
        if (!setFailed || ::testing::Test::HasFailure()) break;
    }
}

// Where the disk has no room for the blocks of the index's wal-index (its shared-memory file),
// whether SQLite cannot make the file longer or its memory cannot be given blocks ahead of the
// first store into it (which would otherwise end the process with SIGBUS on a file system whose
// blocks are smaller than a memory page), the opening fails with the disk-full error. Once room
// is back the store opens with every value, whether its index was kept or lost.
TEST(StoreFaults, AWalIndexWithoutRoomFailsTheOpeningWithTheDiskFullError) {
    struct Case {
        const char* name;
        FailPoint::Call call;
        int error;
    };
    const Case cases[] = {
        {"the file cannot grow", FailPoint::Call::write, ENOSPC},
        {"its memory cannot be given blocks", FailPoint::Call::populate, EFAULT},
    };
    for (const auto& c : cases) {
        for (const bool indexLost : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (indexLost ? ", index lost" : ""));
            test::TempDir root;
            {
                StoreUnderTest s(root / "store");
                runSync(s.store->set("k", valueOf(1)));
                runSync(s.store->set("other", valueOf(2)));
            }
            if (indexLost) {
                for (const char* name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) {
                    fs::remove(root / "store" / name);
                }
            }
            // The last connection's closing removed the file; the opening makes it anew.
            ASSERT_FALSE(fs::exists(root / "store" / "index.sqlite-shm"));
            {
                FailPoint noRoom(c.call, "/index.sqlite-shm", 1, c.error, 1000000);
                try {
                    StoreUnderTest s(root / "store");
                    ADD_FAILURE() << "the store opened";
                } catch (const SQLite::Exception& failure) {
                    EXPECT_EQ(failure.getErrorCode(), SQLITE_FULL) << failure.what();
                    EXPECT_STREQ(failure.what(), "database or disk is full");
                }
                EXPECT_GE(FailPoint::failedCalls(), 1);
            }
            StoreUnderTest s(root / "store");
            runSync(s.store->set("k", valueOf(3)));
            expectKeys(s, {{"k", 3, {1, 3}}, {"other", 2, {2}}});
        }
    }
}

// What scans answer for each key equals what get answers.
void expectScansAsGets(StoreUnderTest& s, const std::vector<std::string>& keys) {
    std::map<std::string, JSONValue> scanned;
    for (auto& [key, value] : runSync(s.store->scan({}))) scanned.emplace(key, std::move(value));
    for (const auto& key : keys) {
        const auto row = scanned.find(key);
        EXPECT_EQ(row == scanned.end() ? std::nullopt : std::optional<JSONValue>(row->second), s.get(key)) << key;
    }
}

// The index is found damaged at a group's index step and made again from the files, which hold
// the group's new files at that moment (and not the file its deletion moved aside); then the
// group's transaction, or the rebuild itself, fails: each flush of the index log from the nth
// on fails, once or for good. Whatever fails, scans answer what gets answer, while the disk
// fails (where a scan can be answered at all), once it works again and after opening again;
// and each write's answer holds.
TEST(StoreFaults, AFailedRetryAfterARebuildLeavesScansAgreeingWithGets) {
    const std::vector<std::string> keys{"d", "k", "n", "other"};
    for (const int times : {1, 1000000}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE("the flushes of the index log fail from the " + std::to_string(nth) + "th on, " +
                         std::to_string(times) + " times");
            test::TempDir root;
            StoreUnderTest s(root / "store");
            runSync(s.store->set("k", valueOf(1)));
            runSync(s.store->set("d", valueOf(4)));
            runSync(s.store->set("other", valueOf(5)));
            s.reopen();
            // Read before the damage, so that the group's own transaction finds it, with the
            // group's files in place. The checkpoint of another connection makes the store's
            // connection read its pages from the file again.
            EXPECT_EQ(s.get("k"), some(1));
            EXPECT_EQ(s.get("d"), some(4));
            s.runIndexSQL("PRAGMA wal_checkpoint(TRUNCATE)");
            const int page = test::rootPageOf(s.directory, "objects");
            test::damagePages(s.directory, page, page);
            std::vector<bool> failed;
            int flushesFailed = 0;
            {
                FailPoint flush(FailPoint::Call::flush, "index.sqlite-wal", nth, EIO, times);
                std::vector<Task<void>> writes;
                writes.push_back(s.store->set("k", valueOf(2)));
                writes.push_back(s.store->set("n", valueOf(3)));
                writes.push_back(s.store->delete_("d"));
                failed = test::runTogether(std::move(writes));
                flushesFailed = FailPoint::failedCalls();
                try {
                    expectScansAsGets(s, keys);
                } catch (const std::exception& failure) {
                    // No index can be made while every flush fails.
                    EXPECT_GT(times, 1) << failure.what();
                }
            }
            EXPECT_TRUE(fs::exists(s.directory / "index.sqlite.damaged"));
            for (const char* when : {"now", "after opening again"}) {
                SCOPED_TRACE(when);
                if (std::string_view(when) != "now") s.reopen();
                expectScansAsGets(s, keys);
                EXPECT_EQ(s.get("k"), some(failed[0] ? 1 : 2));
                EXPECT_EQ(s.get("n"), failed[1] ? std::nullopt : some(3));
                EXPECT_EQ(s.get("d"), failed[2] ? some(4) : std::nullopt);
                EXPECT_EQ(s.get("other"), some(5));
            }
            // Past the last flush of the group, nothing fails any more.
            if (flushesFailed == 0 || ::testing::Test::HasFailure()) break;
        }
    }
}

}  // namespace
}  // namespace folivar
