#include "platform/OwnerOnly.h"

#include "support/FileModes.h"
#include "support/ScopedUmask.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::modeOf;

// Under the usual umask (022) new folders would be 0755: every folder the call makes is 0700,
// the folder asked for is 0700 even when an earlier version made it open, and folders above
// it that already existed keep their mode.
TEST(OwnerOnly, CreateFolderMakesEveryNewFolderPrivate) {
    test::ScopedUmask umask(022);
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(dir / "existing");

    OwnerOnly::createFolder(dir / "a" / "b" / "c");
    OwnerOnly::createFolder(dir / "existing");
    OwnerOnly::createFolder(dir / "a" / "b" / "c");  // again: no error
    OwnerOnly::createFolder((dir / "trailing/").string());

    EXPECT_EQ(modeOf(dir.path()), 0755u);
    for (const char* folder : {"a", "a/b", "a/b/c", "existing", "trailing"}) {
        EXPECT_EQ(modeOf(dir / folder), 0700u) << folder;
    }
}

TEST(OwnerOnly, CreateFolderFailsWhereAFileStands) {
    test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    EXPECT_THROW(OwnerOnly::createFolder(dir / "file"), fs::filesystem_error);
    EXPECT_THROW(OwnerOnly::createFolder(dir / "file" / "below"), fs::filesystem_error);
}

TEST(OwnerOnly, RestrictsExistingFilesAndFoldersAndIgnoresMissingOnes) {
    test::ScopedUmask umask(022);
    test::TempDir dir;
    for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm", "db.sqlite-journal", "other"}) {
        std::ofstream(dir / name) << "x";
        fs::permissions(dir / name, fs::perms(0644));
    }
    fs::create_directories(dir / "folder");
    OwnerOnly::restrictDatabaseFiles(dir / "db.sqlite");
    OwnerOnly::restrictFolder(dir / "folder");
    OwnerOnly::restrictFile(dir / "absent");
    OwnerOnly::restrictFolder(dir / "absent");
    OwnerOnly::restrictDatabaseFiles(dir / "absent.sqlite");

    for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm", "db.sqlite-journal"}) {
        EXPECT_EQ(modeOf(dir / name), 0600u) << name;
    }
    EXPECT_EQ(modeOf(dir / "other"), 0644u);
    EXPECT_EQ(modeOf(dir / "folder"), 0700u);
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
}  // namespace folivar
