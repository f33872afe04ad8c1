#include "StoreManagerTestSupport.h"

#include "core/sync/DirtyTracker.h"
#include "support/BuildPaths.h"

#include <csignal>
#include <cstdio>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace folivar {
namespace {

using namespace test;

// (store id, key) -> the n of the value whose write had returned.
using ReturnedWrites = std::map<std::pair<std::string, std::string>, int>;

// How the writer program writes: "" one set after another, "--received" as a peer's sync
// frames, "--grouped" as pages' requests started together.
using WriterMode = std::string;

// Runs the writer program on the namespace, lets it report `reportsBeforeKill` returned writes,
// waits `delay` more and kills it with SIGKILL. Returns every write it reported, those that
// were still in the pipe at the kill included.
ReturnedWrites runWriterAndKill(const fs::path& namespaceFolder, int round, const std::vector<std::string>& storeIds,
                                int reportsBeforeKill, std::chrono::microseconds delay, const WriterMode& mode) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);

    std::vector<std::string> arguments = {test::storeCrashWriter()};
    if (!mode.empty()) arguments.push_back(mode);
    arguments.insert(arguments.end(), {namespaceFolder.string(), std::to_string(round)});
    arguments.insert(arguments.end(), storeIds.begin(), storeIds.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, test::storeCrashWriter(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start the writer program");
    }

    FILE* reports = ::fdopen(pipeFds[0], "r");
    ReturnedWrites returned;
    bool killed = false;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, reports) >= 0) {
        std::string text(line);
        if (text.empty() || text.back() != '\n') break;  // cut short by the kill: not a whole report
        std::istringstream fields(text);
        std::string storeId, key;
        int n = -1;
        fields >> storeId >> key >> n;
        returned[{storeId, key}] = n;
        if (!killed && static_cast<int>(returned.size()) >= reportsBeforeKill) {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    std::free(line);
    std::fclose(reports);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(killed) << "the writer stopped by itself after " << returned.size() << " writes";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return returned;
}

JSONValue writtenValue(int n) { return JSONObject{{"n", n}, {"padding", std::string(512, 'p')}}; }

void expectEverythingReadable(const fs::path& namespaceFolder, const std::vector<std::string>& storeIds,
                              const ReturnedWrites& returned) {
    auto manager = std::make_shared<StoreManager>(namespaceFolder);
    LogCapture logs;
    runSync(manager->bootstrapSystemStore());
    EXPECT_FALSE(logs.contains("[StoreManager] Bootstrapped system store"));  // found, not made anew
    EXPECT_EQ(runSync(manager->listStores()).size(), storeIds.size() + 1);

    for (const auto& folder : fs::directory_iterator(namespaceFolder / "stores")) {
        const auto id = folder.path().filename().string();
        SCOPED_TRACE(id);
        EXPECT_NO_THROW(readMetadata(folder.path()));
        const auto store = runSync(manager->getStore(id));
        ASSERT_TRUE(store);
        for (const auto& file : fs::directory_iterator(folder.path() / "objects")) {
            const auto name = file.path().filename().string();
            if (name.starts_with(".")) continue;  // a temporary file of a replacement cut short
            const auto bytes = readText(file.path());
            EXPECT_NO_THROW(Document(name, file.path(), crdt::Bytes(bytes.begin(), bytes.end()))) << name;
        }
    }
    for (const auto& [where, n] : returned) {
        const auto& [storeId, key] = where;
        const auto store = runSync(manager->getStore(storeId));
        ASSERT_TRUE(store) << storeId;
        EXPECT_EQ(runSync(store->get(key)), writtenValue(n)) << storeId << " " << key;
        EXPECT_TRUE(store->indexManager().get(key)) << storeId << " " << key;
    }
}

// Every write the writer reported is still marked unsynced, so the next connection sends it.
void expectEveryReportedKeyUnsynced(const fs::path& namespaceFolder, const ReturnedWrites& returned) {
    DirtyTracker tracker(namespaceFolder);
    for (const auto& [where, n] : returned) {
        const auto& [storeId, key] = where;
        EXPECT_TRUE(tracker.getDirtyDocs(storeId).contains(key)) << storeId << " " << key;
    }
}

// Kills the writer three times at random points and checks after each kill that every write
// it had reported is there.
void killAndCheckThreeTimes(const WriterMode& mode) {
    TempDir root;
    std::vector<std::string> storeIds;
    {
        auto manager = std::make_shared<StoreManager>(root.path());
        runSync(manager->bootstrapSystemStore());
        for (const char* name : {"One", "Two", "Three"}) {
            storeIds.push_back(runSync(manager->createStore(name, {"crash"}, false)).id);
        }
    }

    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    ReturnedWrites returned;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int reportsBeforeKill = 40 + static_cast<int>(random() % 60);
        const auto delay = std::chrono::microseconds(random() % 5000);
        auto reported = runWriterAndKill(root.path(), round, storeIds, reportsBeforeKill, delay, mode);
        EXPECT_GE(static_cast<int>(reported.size()), reportsBeforeKill);
        returned.merge(reported);
        expectEverythingReadable(root.path(), storeIds, returned);
        if (mode == "--grouped") expectEveryReportedKeyUnsynced(root.path(), returned);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(StoreManagerCrash, KilledWriterLeavesEveryStoreReadableWithEveryReturnedWrite) { killAndCheckThreeTimes(""); }

TEST(StoreManagerCrash, KilledReceiverKeepsEveryDocumentOfEveryFrameItHadApplied) { killAndCheckThreeTimes("--received"); }

TEST(StoreManagerCrash, KilledGroupedWriterKeepsEveryReturnedWriteAndItsUnsyncedMark) {
    killAndCheckThreeTimes("--grouped");
}

}  // namespace
}  // namespace folivar
