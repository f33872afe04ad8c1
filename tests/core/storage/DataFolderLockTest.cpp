/*
 * Checks that a live DataFolderLock keeps its folder from a second holder, in another process or
 * the same one, and that a refusal alters nothing on disk. Forked children play the other process,
 * and listings taken before and after each attempt are compared. Destroying the object, or the
 * death of its process, must free the folder again.
 */
#include "core/storage/DataDirectoryError.h"
#include "core/storage/DataFolderLock.h"
#include "StoreManagerTestSupport.h"
#include "support/ForkedChild.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace folivar {
namespace {

using namespace test;

// Whether a new process can take the lock on `root` (the child only tries).
bool anotherProcessCanLock(const fs::path& root, std::string* refusal = nullptr) {
    // The message file goes in a folder of its own, so it can't show up as a change to `root`.
    TempDir scratch;
    const auto message = scratch / "refusal";
    // The child's lock ends with the lambda, so a successful try leaves the folder free again. A
    // throwing constructor makes the result false.
    const bool locked = runInForkedChild([&] { DataFolderLock lock(root); });
    if (!locked && refusal) {
        // Memory written by a child is lost to its parent, so a second attempt passes the error
        // text through a file.
        runInForkedChild([&] {
            try {
                DataFolderLock lock(root);
            } catch (const DataDirectoryError& error) {
                writeText(message, error.message());
            }
        });
        *refusal = readText(message);
    }
    return locked;
}

TEST(DataFolderLock, ASecondProcessIsRefusedWithNothingChangedUntilTheFirstLetsGo) {
    TempDir root;
    writeText(root / "data" / "anonymous" / "platform.sqlite", "registry");
    // Held in an optional so that reset() can release it halfway through the test.
    std::optional<DataFolderLock> first(root.path());
    // Taken with the lock already held, so what locking itself adds to the folder doesn't count as
    // a change.
    const auto before = snapshot(root.path());

    std::string refusal;
    EXPECT_FALSE(anotherProcessCanLock(root.path(), &refusal));
    EXPECT_EQ(refusal, "The data folder " + root.path().string() + " is already in use by another Folivar process");
    EXPECT_EQ(snapshot(root.path()), before);
    // Within one process too: two holders of one folder never coexist.
    EXPECT_THROW(DataFolderLock(root.path()), DataDirectoryError);

    first.reset();
    EXPECT_TRUE(anotherProcessCanLock(root.path()));
}

TEST(DataFolderLock, AKilledHolderLeavesTheFolderFree) {
    TempDir root;
    // SIGKILL runs no destructor, so this child never releases the lock itself; it has to vanish
    // with the process.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        DataFolderLock lock(root.path());
        ::kill(::getpid(), SIGKILL);
    }
    // Waiting for the child first makes sure the holder is really dead before the folder is tried
    // again.
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_NO_THROW(DataFolderLock(root.path()));
}

// Every entry under `folder`, links not followed, with the size of each file.
void listEntries(const fs::path& folder, const fs::path& root, std::map<std::string, std::string>& entries) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        // symlink_status describes the link itself. Following a link that points to itself would
        // fail with an error.
        const auto type = entry.symlink_status().type();
        // Regular files map to their size, other entries to their type number: the 8 bytes of
        // "registry" are stored as "8".
        entries[entry.path().lexically_relative(root).string()] =
            type == fs::file_type::regular ? std::to_string(entry.file_size()) : std::to_string(static_cast<int>(type));
        if (type == fs::file_type::directory) listEntries(entry.path(), root, entries);
    }
}

std::map<std::string, std::string> entriesUnder(const fs::path& root) {
    std::map<std::string, std::string> entries;
    listEntries(root, root, entries);
    return entries;
}

// As root every permission is granted, so the lock file is made unopenable by what it is.
TEST(DataFolderLock, ALockFileThatCannotBeOpenedRefusesTheFolderNamingItAndTheReason) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> prepare;
        const char* reason;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& root) { fs::create_directory(root / ".lock"); },
         ".lock cannot be opened (Is a directory)"},
        {"a link to itself", [](const fs::path& root) { fs::create_symlink(".lock", root / ".lock"); },
         ".lock cannot be opened (Too many levels of symbolic links)"},
        {"in a folder that is gone", [](const fs::path& root) { fs::remove_all(root); },
         ".lock cannot be opened (No such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path root = home / "Folivar";
        writeText(root / "data" / "anonymous" / "platform.sqlite", "registry");
        c.prepare(root);
        // Listed from the parent of `root`, so the case with the deleted folder still has
        // something to list, and a folder recreated by the failed attempt would show.
        const auto before = entriesUnder(home.path());
        try {
            DataFolderLock lock(root);
            ADD_FAILURE() << "the folder was taken unlocked";
        } catch (const DataDirectoryError& error) {
            EXPECT_EQ(error.message(), "The data folder " + root.string() + " cannot be locked: " + c.reason);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "refused without naming the folder: " << error.what();
        }
        EXPECT_EQ(entriesUnder(home.path()), before);
    }
}

}  // namespace
}  // namespace folivar
