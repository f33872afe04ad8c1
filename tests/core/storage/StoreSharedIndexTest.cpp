// A store whose index.sqlite another connection (a sqlite3 shell, a backup tool) holds the
// write lock of for a moment: the store's openings and writes wait for it instead of failing.
#include "StoreUnderTest.h"
#include "core/storage/Store.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::kWorkStore;
using namespace std::chrono_literals;

JSONValue smallValue(int n) { return JSONObject{{"n", n}}; }

TEST(StoreSharedIndex, OpeningsAndWritesWaitForAnotherConnectionHoldingTheWriteLock) {
    struct Case {
        const char* name;
        // Runs on a store folder closed with "a" and "b" set; the other connection takes the
        // lock at holdLock().
        std::function<void(const fs::path& folder, const std::function<void()>& holdLock)> run;
        std::vector<std::pair<std::string, JSONValue>> rowsAfter;
    };
    const Case cases[] = {
        {"opening",
         [](const fs::path& folder, const auto& holdLock) {
             holdLock();
             Store store(kWorkStore, folder);
         },
         {{"a", smallValue(1)}, {"b", smallValue(2)}}},
        {"opening after a kill, which checks the rows against the files",
         [](const fs::path& folder, const auto& holdLock) {
             std::ofstream(folder / (std::string(Store::writesMarkerPrefix) + "killed"));
             holdLock();
             Store store(kWorkStore, folder);
         },
         {{"a", smallValue(1)}, {"b", smallValue(2)}}},
        {"set",
         [](const fs::path& folder, const auto& holdLock) {
             Store store(kWorkStore, folder);
             holdLock();
             runSync(store.set("a", smallValue(10)));
         },
         {{"a", smallValue(10)}, {"b", smallValue(2)}}},
        {"delete",
         [](const fs::path& folder, const auto& holdLock) {
             Store store(kWorkStore, folder);
             holdLock();
             runSync(store.delete_("b"));
         },
         {{"a", smallValue(1)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        {
            Store store(kWorkStore, folder.path());
            runSync(store.set("a", smallValue(1)));
            runSync(store.set("b", smallValue(2)));
        }
        SQLite::Database other((folder / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        std::thread release;
        const auto holdLock = [&] {
            other.exec("BEGIN IMMEDIATE; UPDATE objects SET updatedAt = updatedAt;");
            // Well within the wait, however busy the machine, and well after the store has met it.
            release = std::thread([&] {
                std::this_thread::sleep_for(300ms);
                other.exec("COMMIT");
            });
        };
        EXPECT_NO_THROW(c.run(folder.path(), holdLock));
        ASSERT_TRUE(release.joinable());
        release.join();
        Store reopened(kWorkStore, folder.path());
        EXPECT_EQ(runSync(reopened.scan({})), c.rowsAfter);
    }
}

}  // namespace
}  // namespace folivar
