#include "StoreUnderTest.h"
#include "support/SmallBlockFileSystem.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <system_error>

#include <sys/wait.h>
#include <unistd.h>

namespace folivar {
namespace {

namespace fs = std::filesystem;

// How a store's opening and first write ended in a child process.
enum class Ending { worked = 0, diskFull = 1, otherError = 2 };

// The child's wait status; its exit code is an Ending.
int statusOfOpening(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        Ending ending = Ending::worked;
        try {
            work();
        } catch (const SQLite::Exception& failure) {
            ending = failure.getErrorCode() == SQLITE_FULL ? Ending::diskFull : Ending::otherError;
        } catch (const std::system_error& failure) {
            ending = failure.code() == std::errc::no_space_on_device ? Ending::diskFull : Ending::otherError;
        } catch (...) {
            ending = Ending::otherError;
        }
        ::_exit(static_cast<int>(ending));
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return status;
}

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
    return "exit code " + std::to_string(WEXITSTATUS(status));
}

// On a file system whose blocks are smaller than a memory page, with from nothing to a few
// dozen KiB free, a store opens (index kept or lost) and takes a write, or fails with the
// disk-full error; the process never dies. Once room is back every value is there and writes
// work.
TEST(StoreFullDisk, ANearlyFullDiskOfSmallBlocksFailsTheOpeningInsteadOfEndingTheProcess) {
    test::SmallBlockFileSystem disk;
    if (!disk.usable()) GTEST_SKIP() << disk.why();
    const fs::path folder = disk / "store";
    for (const bool indexLost : {false, true}) {
        for (std::uint64_t free = 0; free <= 96 * 1024; free += 4 * 1024) {
            SCOPED_TRACE(std::to_string(free / 1024) + " KiB free" + (indexLost ? ", index lost" : ""));
            {
                test::StoreUnderTest s(folder);
                for (int i = 0; i < 3; ++i) runSync(s.store->set("k" + std::to_string(i), test::paddedValue(i)));
            }
            if (indexLost) {
                for (const char* name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) fs::remove(folder / name);
            }
            disk.fill(free);
            const int status = statusOfOpening([&] {
                test::StoreUnderTest s(folder);
                runSync(s.store->set("after", test::paddedValue(99)));
            });
            disk.release();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != static_cast<int>(Ending::otherError))
                << describeStatus(status);

            test::StoreUnderTest s(folder);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(s.get("k" + std::to_string(i)), test::paddedValue(i)) << i;
            runSync(s.store->set("later", test::paddedValue(100)));
            EXPECT_EQ(s.get("later"), test::paddedValue(100));
            EXPECT_GE(runSync(s.store->scan({})).size(), 4u);
            s.store.reset();
            fs::remove_all(folder);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace folivar
