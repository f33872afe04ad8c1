#include "core/storage/DataDirectoryError.h"
#include "core/storage/DataFolderLock.h"
#include "StoreManagerTestSupport.h"
#include "support/ForkedChild.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace folivar {
namespace {

using namespace test;

// Whether a new process can take the lock on `root` (the child only tries).
bool anotherProcessCanLock(const fs::path& root, std::string* refusal = nullptr) {
    TempDir scratch;
    const auto message = scratch / "refusal";
    const bool locked = runInForkedChild([&] { DataFolderLock lock(root); });
    if (!locked && refusal) {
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
    std::optional<DataFolderLock> first(root.path());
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
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        DataFolderLock lock(root.path());
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_NO_THROW(DataFolderLock(root.path()));
}

}  // namespace
}  // namespace folivar
