/*
 * Checks that a watch on one SQLite connection reports commits made by others, once per look, and
 * stays silent otherwise. In the table of cases a fresh database is made, the watch is attached,
 * the case's action runs, and the watch is asked twice. Commits come from a second connection in
 * this process or from a forked child, in both write-ahead and rollback journal modes.
 */
#include "core/index/DatabaseChangeWatch.h"

#include "support/ForkedChild.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace folivar {
namespace {

// A database with one table, in the given journal mode, and the watched connection to it.
struct WatchedDatabase {
    test::TempDir dir;
    std::string path = (dir.path() / "watched.sqlite").string();
    // Declared after dir and path because members are built in this order and the connection opens
    // path.
    SQLite::Database connection;

    explicit WatchedDatabase(const std::string& journalMode)
        : connection(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
        connection.exec("PRAGMA journal_mode=" + journalMode);
        connection.exec("CREATE TABLE t (n INTEGER)");
    }

    void commitThroughAnotherConnection() const {
        SQLite::Database other(path, SQLite::OPEN_READWRITE);
        other.exec("INSERT INTO t VALUES (1)");
    }

    void commitFromAnotherProcess() const {
        // A fatal assertion leaves only this helper, so the calling test goes on after a failed
        // child.
        ASSERT_TRUE(test::runInForkedChild([this] { commitThroughAnotherConnection(); }));
    }
};

TEST(DatabaseChangeWatch, SeesEveryCommitOfAnotherConnectionAndNothingElse) {
    struct Case {
        const char* name;
        std::function<void(WatchedDatabase&)> action;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"nothing", [](WatchedDatabase&) {}, false},
        {"a read", [](WatchedDatabase& db) { db.connection.execAndGet("SELECT COUNT(*) FROM t"); }, false},
        {"another connection's commit", [](WatchedDatabase& db) { db.commitThroughAnotherConnection(); }, true},
        {"another process's commit", [](WatchedDatabase& db) { db.commitFromAnotherProcess(); }, true},
        {"two commits between looks",
         [](WatchedDatabase& db) {
             db.commitThroughAnotherConnection();
             db.commitThroughAnotherConnection();
         },
         true},
        {"a commit after the log was checkpointed and emptied",
         [](WatchedDatabase& db) {
             db.commitThroughAnotherConnection();
             SQLite::Database other(db.path, SQLite::OPEN_READWRITE);
             other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
             other.exec("INSERT INTO t VALUES (2)");
         },
         true},
    };
    for (const std::string mode : {"wal", "delete"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(mode + ": " + c.name);
            // The table is created before the watch exists, so the setup does not count as a
            // change.
            WatchedDatabase db(mode);
            DatabaseChangeWatch watch(db.connection);
            c.action(db);
            EXPECT_EQ(watch.changedSinceLastLook(), c.changed);
            // A change is reported once.
            EXPECT_FALSE(watch.changedSinceLastLook());
        }
    }
}

TEST(DatabaseChangeWatch, KeepsSeeingCommitsLookAfterLook) {
    WatchedDatabase db("wal");
    DatabaseChangeWatch watch(db.connection);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        db.commitThroughAnotherConnection();
        // The watched connection writing too moves the log on between the other's commits.
        if (i % 10 == 0) db.connection.exec("INSERT INTO t VALUES (3)");
        EXPECT_TRUE(watch.changedSinceLastLook());
        EXPECT_FALSE(watch.changedSinceLastLook());
    }
}

}  // namespace
}  // namespace folivar
