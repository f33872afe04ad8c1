/*
 * Checks how data moves between the namespaces of one root folder. migrateIfNeeded moves an old
 * flat layout into data/anonymous and then writes the marker .migrated-v2, which makes later calls
 * return early. mergeAnonymousData copies stores from there to data/users/<id>/stores and leaves
 * the originals, which clearAnonymousStores removes in a separate step. The tests build small
 * trees, make these calls and compare the resulting files, modes and log lines.
 */
#include "core/storage/DataDirectoryError.h"
#include "core/storage/DataMigration.h"
#include "support/FileBytes.h"
#include "support/FileModes.h"
#include "support/LogCapture.h"
#include "support/ScopedUmask.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace folivar {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first. Modes follow the process umask, so tests about permissions
// set them explicitly afterwards.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(DataMigration, FreshInstallWritesTheMarkerOnceAndSkipsAfterwards) {
    test::TempDir root;
    {
        // This capture ends with its scope before the next one starts, so each sees the lines of a
        // single run.
        test::LogCapture capture;
        DataMigration::migrateIfNeeded(root.path());
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                       "[DataMigration] No old data found, fresh install",
                                       "[DataMigration] Migration complete, marker written",
                                   }));
    }
    ASSERT_TRUE(fs::is_regular_file(root / ".migrated-v2"));
    // The marker carries no content; its presence alone is the signal.
    EXPECT_EQ(fs::file_size(root / ".migrated-v2"), 0u);
    test::LogCapture capture;
    DataMigration::migrateIfNeeded(root.path());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[DataMigration] Already migrated, skipping"});
}

// Under the usual umask (022), with a root folder open to everyone (made by the shell or an
// earlier version): the start-up check makes the root private, and the namespace folders the
// move and the merge create are private too.
TEST(DataMigration, RootAndTheFoldersItMakesAreReadableByTheirOwnerOnly) {
    // With this umask a plain mkdir gives 0777 & ~022 = 0755, so the 0700 expected below can't
    // come about by default.
    test::ScopedUmask umask(022);
    test::TempDir root;
    fs::permissions(root.path(), fs::perms(0755));
    writeFile(root / "platform.sqlite", "old registry");
    fs::permissions(root / "platform.sqlite", fs::perms(0600));
    DataMigration::migrateIfNeeded(root.path());
    writeFile(root / "data" / "anonymous" / "stores" / "A" / "metadata.json", "{}");
    // The test's own folders and file are made private by hand. Otherwise a copy that preserves
    // modes would carry their open ones over, and the final check would blame the merge for them.
    for (const auto* path : {"data/anonymous/stores", "data/anonymous/stores/A"}) {
        fs::permissions(root / path, fs::perms(0700));
    }
    fs::permissions(root / "data" / "anonymous" / "stores" / "A" / "metadata.json", fs::perms(0600));
    DataMigration::mergeAnonymousData("u1", root.path());

    EXPECT_EQ(test::modeOf(root.path()), 0700u);
    for (const auto* folder : {"data", "data/anonymous", "data/users/u1", "data/users/u1/stores"}) {
        EXPECT_EQ(test::modeOf(root / folder), 0700u) << folder;
    }
    EXPECT_EQ(test::entriesOpenToOthers(root / "data" / "users" / "u1"), (std::map<std::string, std::string>{}));
}

// Comparing the whole list of log lines fixes the order of the moves too: the database, then the
// stores, then the tracker, and the marker last.
TEST(DataMigration, OldLayoutMovesIntoTheAnonymousNamespaceInOrder) {
    test::TempDir root;
    writeFile(root / "platform.sqlite", "db");
    writeFile(root / "stores" / "S1" / "metadata.json", "{}");
    writeFile(root / "dirty-tracker.json", "dirty");
    test::LogCapture capture;
    DataMigration::migrateIfNeeded(root.path());
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[DataMigration] Found old data structure, migrating to user-namespaced format...",
                                   "[DataMigration] Moved platform.sqlite to anonymous namespace",
                                   "[DataMigration] Moved stores to anonymous namespace",
                                   "[DataMigration] Moved dirty-tracker.json to anonymous namespace",
                                   "[DataMigration] Migration complete, marker written",
                               }));
    const auto anonymous = root / "data" / "anonymous";
    EXPECT_EQ(test::readFileText(anonymous / "platform.sqlite"), "db");
    EXPECT_EQ(test::readFileText(anonymous / "stores" / "S1" / "metadata.json"), "{}");
    EXPECT_EQ(test::readFileText(anonymous / "dirty-tracker.json"), "dirty");
    EXPECT_FALSE(fs::exists(root / "platform.sqlite"));
    EXPECT_FALSE(fs::exists(root / "stores"));
    EXPECT_TRUE(fs::exists(root / ".migrated-v2"));
}

// A file already at the destination is overwritten by the one from the root. The -wal file has to
// travel with its database, because SQLite may keep committed changes there that the main file
// lacks.
TEST(DataMigration, OldLayoutReplacesWhatTheAnonymousNamespaceHeld) {
    test::TempDir root;
    writeFile(root / "platform.sqlite", "root");
    writeFile(root / "platform.sqlite-wal", "wal");
    writeFile(root / "data" / "anonymous" / "platform.sqlite", "anonymous");
    DataMigration::migrateIfNeeded(root.path());
    EXPECT_EQ(test::readFileText(root / "data" / "anonymous" / "platform.sqlite"), "root");
    EXPECT_EQ(test::readFileText(root / "data" / "anonymous" / "platform.sqlite-wal"), "wal");
}

// platform.sqlite is what identifies the old layout. With a stores folder alone nothing is moved,
// and not even the data folder is created.
TEST(DataMigration, StoresWithoutPlatformDatabaseAreNotTheOldLayout) {
    test::TempDir root;
    writeFile(root / "stores" / "S1" / "metadata.json", "{}");
    DataMigration::migrateIfNeeded(root.path());
    EXPECT_TRUE(fs::exists(root / "stores" / "S1" / "metadata.json"));
    EXPECT_FALSE(fs::exists(root / "data"));
}

TEST(DataMigration, FailedMoveLeavesNoMarker) {
    test::TempDir root;
    writeFile(root / "platform.sqlite", "db");
    // A file where the anonymous folder belongs makes the move fail.
    writeFile(root / "data" / "anonymous", "in the way");
    // The marker must wait until the moves succeed: written earlier, it would make the next start
    // skip and strand the database in the root. The source file also has to survive the failure,
    // or the retry below would have nothing to move.
    EXPECT_THROW(DataMigration::migrateIfNeeded(root.path()), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(root / ".migrated-v2"));
    EXPECT_TRUE(fs::exists(root / "platform.sqlite"));
    // The next start tries again and succeeds.
    fs::remove(root / "data" / "anonymous");
    DataMigration::migrateIfNeeded(root.path());
    EXPECT_EQ(test::readFileText(root / "data" / "anonymous" / "platform.sqlite"), "db");
    EXPECT_TRUE(fs::exists(root / ".migrated-v2"));
}

// `root` is declared first because members are initialised in order and both paths are built from
// it. They are only paths; a test that needs the folders creates them by writing files.
struct MergeFixture : ::testing::Test {
    test::TempDir root;
    fs::path anonymousStores = root / "data" / "anonymous" / "stores";
    fs::path userStores = root / "data" / "users" / "u1" / "stores";
};

// Three ordinary stores cover the choices: A is copied and announced for registration, B is copied
// without that line as it has no metadata.json, and C is left alone because the user has one of
// that name. _system and .hidden are passed over.
TEST_F(MergeFixture, CopiesStoresTheUserLacksAndKeepsTheAnonymousOnes) {
    writeFile(anonymousStores / "A" / "metadata.json", "{\"a\":1}");
    writeFile(anonymousStores / "A" / "objects" / "k.automerge", "doc");
    writeFile(anonymousStores / "B" / "index.sqlite", "no metadata");
    writeFile(anonymousStores / "C" / "metadata.json", "anonymous C");
    writeFile(anonymousStores / "_system" / "metadata.json", "system");
    writeFile(anonymousStores / ".hidden" / "metadata.json", "hidden");
    writeFile(userStores / "C" / "metadata.json", "user C");

    test::LogCapture capture;
    DataMigration::mergeAnonymousData("u1", root.path());

    EXPECT_EQ(test::readFileText(userStores / "A" / "objects" / "k.automerge"), "doc");
    EXPECT_EQ(test::readFileText(userStores / "B" / "index.sqlite"), "no metadata");
    EXPECT_EQ(test::readFileText(userStores / "C" / "metadata.json"), "user C");  // not overwritten
    EXPECT_FALSE(fs::exists(userStores / "_system"));
    EXPECT_FALSE(fs::exists(userStores / ".hidden"));
    EXPECT_TRUE(fs::exists(anonymousStores / "A" / "objects" / "k.automerge"));  // a copy, not a move
    // The merge copies store folders and nothing else; it makes no registry for the user.
    EXPECT_FALSE(fs::exists(root / "data" / "users" / "u1" / "platform.sqlite"));

    EXPECT_TRUE(capture.contains("[DataMigration] Copied store A to user namespace"));
    EXPECT_TRUE(capture.contains("[DataMigration] Copied store B to user namespace"));
    EXPECT_FALSE(capture.containsFragment("Copied store C"));
    EXPECT_TRUE(capture.contains("[DataMigration] Store A has metadata.json, will be auto-registered"));
    EXPECT_FALSE(capture.containsFragment("Store B has"));
    // The count covers copied stores only, here A and B, not C or the two special folders.
    EXPECT_EQ(capture.lines().back(), "[DataMigration] Merged 2 stores from anonymous to user u1");
}

// The first merge put A in the user's folder, so the second finds it there and skips it. Repeating
// a merge therefore does no harm, and the log says 0 instead of staying silent.
TEST_F(MergeFixture, MergingTwiceCopiesNothingTheSecondTime) {
    writeFile(anonymousStores / "A" / "metadata.json", "{}");
    DataMigration::mergeAnonymousData("u1", root.path());
    test::LogCapture capture;
    DataMigration::mergeAnonymousData("u1", root.path());
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[DataMigration] Merged 0 stores from anonymous to user u1"});
}

// The user's stores folder is made before the check for anonymous stores, so it exists even when
// there is nothing to copy.
TEST_F(MergeFixture, WithoutAnonymousStoresCreatesOnlyTheUserFolders) {
    test::LogCapture capture;
    DataMigration::mergeAnonymousData("u1", root.path());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[DataMigration] No anonymous stores to merge"});
    EXPECT_TRUE(fs::is_directory(userStores));
}

TEST_F(MergeFixture, InvalidUserIdTouchesNoFile) {
    writeFile(anonymousStores / "A" / "metadata.json", "{}");
    // The id becomes a folder name under data/users, so it must be a single real name:
    // "../anonymous" would lead to data/anonymous, and an empty id or "." to data/users itself.
    for (const std::string id : {"", ".", "..", "a/b", "../anonymous"}) {
        EXPECT_THROW(DataMigration::mergeAnonymousData(id, root.path()), DataDirectoryError) << id;
    }
    // The check has to come before the first folder is made, so not even data/users may appear.
    EXPECT_FALSE(fs::exists(root / "data" / "users"));
    // The one entry left in data is the anonymous folder written above.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "data"), fs::directory_iterator()), 1);
}

TEST_F(MergeFixture, FailedCopyLeavesNoPartialStoreBehind) {
    writeFile(anonymousStores / "A" / "metadata.json", "{}");
    writeFile(anonymousStores / "A" / "objects" / "k.automerge", "doc");
    // A named pipe cannot be copied, so the copy of A fails part-way.
    ASSERT_EQ(mkfifo((anonymousStores / "A" / "objects" / "pipe").c_str(), 0600), 0);
    // A half-copied store must not stay under its final name: the next merge would take it for one
    // the user already has and never complete it.
    EXPECT_THROW(DataMigration::mergeAnonymousData("u1", root.path()), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(userStores / "A"));
    // The folder must be entirely empty, so leftovers under a temporary name count as a failure
    // too.
    EXPECT_EQ(std::distance(fs::directory_iterator(userStores), fs::directory_iterator()), 0);
    // Once the obstacle is gone, the next merge copies the store whole.
    fs::remove(anonymousStores / "A" / "objects" / "pipe");
    DataMigration::mergeAnonymousData("u1", root.path());
    EXPECT_EQ(test::readFileText(userStores / "A" / "objects" / "k.automerge"), "doc");
}

// Clearing spares the same kinds of entries that merging passes over: _system and names with a
// leading dot.
TEST_F(MergeFixture, ClearRemovesOnlyTheUsersOwnStores) {
    DataMigration::clearAnonymousStores(root.path());  // missing folder: nothing happens
    writeFile(anonymousStores / "A" / "metadata.json", "{}");
    writeFile(anonymousStores / "_system" / "metadata.json", "{}");
    writeFile(anonymousStores / ".keep", "");
    test::LogCapture capture;
    DataMigration::clearAnonymousStores(root.path());
    // One line for each store removed; the entries that stay are not mentioned.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[DataMigration] Cleared anonymous store: A"});
    EXPECT_FALSE(fs::exists(anonymousStores / "A"));
    EXPECT_TRUE(fs::exists(anonymousStores / "_system"));
    EXPECT_TRUE(fs::exists(anonymousStores / ".keep"));
}

}  // namespace
}  // namespace folivar
