// Kills a writer doing every kind of store write at random points, over and over, and opens the
// store after each kill: every write that had returned is there, the index agrees with the
// document files and every way of reading a key tells the same.

#include "core/storage/StoreManager.h"
#include "support/BuildPaths.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace folivar {
namespace {

namespace fs = std::filesystem;

constexpr int kAbsent = -1;

// What a key may hold after a kill: the value of its last write that returned, or of one
// started after it.
struct KeyWrites {
    int done = kAbsent;
    std::deque<int> started;

    void start(int n) { started.push_back(n); }
    void finish(int n) {
        done = n;
        // The writes started up to this one are over: the group that returned held them all.
        while (!started.empty()) {
            const int first = started.front();
            started.pop_front();
            if (first == n) break;
        }
    }
    bool allows(int n) const {
        return n == done || std::find(started.begin(), started.end(), n) != started.end();
    }
};

// Runs the writer, kills it with SIGKILL once it has printed `linesBeforeKill` lines and
// `delay` has passed, and feeds every whole line it printed into `writes`.
void runWriterAndKill(const fs::path& namespaceFolder, const std::string& storeId, int round, unsigned seed,
                      int linesBeforeKill, std::chrono::microseconds delay, std::map<std::string, KeyWrites>& writes) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::vector<std::string> arguments = {test::storeKillWriter(), "--mixed", namespaceFolder.string(), storeId,
                                          std::to_string(round), std::to_string(seed)};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, test::storeKillWriter(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ASSERT_EQ(spawned, 0);

    FILE* output = ::fdopen(pipeFds[0], "r");
    int lines = 0;
    bool killed = false;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, output) >= 0) {
        std::string text(line);
        if (text.empty() || text.back() != '\n') break;  // cut short by the kill
        std::istringstream fields(text);
        std::string what, key;
        int n = 0;
        fields >> what >> key >> n;
        if (what == "start") writes[key].start(n);
        if (what == "done") writes[key].finish(n);
        if (!killed && ++lines >= linesBeforeKill) {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    std::free(line);
    std::fclose(output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
}

int numberOf(const std::optional<JSONValue>& value) {
    if (!value) return kAbsent;
    const auto* n = (*value)["n"];
    return n && n->intValue() ? static_cast<int>(*n->intValue()) : -2;
}

std::vector<std::string> headsOfFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const crdt::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Document document("file", file, bytes);
    return runSync(document.getHeads());
}

// Opens the store afresh and checks it against its files and against what the writer was told.
void expectConsistentStore(const fs::path& namespaceFolder, const std::string& storeId,
                           std::map<std::string, KeyWrites>& writes) {
    auto manager = std::make_shared<StoreManager>(namespaceFolder);
    const auto store = runSync(manager->getStore(storeId));
    ASSERT_TRUE(store);
    const auto objects = store->directory() / "objects";

    std::map<std::string, std::vector<std::string>> fileHeads;
    for (const auto& entry : fs::directory_iterator(objects)) {
        const auto name = entry.path().filename().string();
        ASSERT_TRUE(name.ends_with(".automerge")) << "left in objects/: " << name;
        fileHeads[name] = headsOfFile(entry.path());
    }
    // Scan, count, heads map and get, taken before anything loads a document.
    const auto heads = runSync(store->getHeadsMap());
    const auto rows = runSync(store->scan({}));
    EXPECT_EQ(store->countItems(), static_cast<std::int64_t>(rows.size()));
    std::map<std::string, JSONValue> scanned(rows.begin(), rows.end());

    std::set<std::string> rowFiles;
    for (const auto& [key, stamp] : store->indexManager().documentStamps()) {
        const auto name = Store::documentFileName(key);
        rowFiles.insert(name);
        EXPECT_TRUE(fileHeads.contains(name)) << "a row without its file: " << key;
        EXPECT_TRUE(heads.contains(key)) << key;
    }
    for (const auto& [name, list] : fileHeads) EXPECT_TRUE(rowFiles.contains(name)) << "a file without a row: " << name;
    for (const auto& [key, list] : heads) {
        const auto file = fileHeads.find(Store::documentFileName(key));
        ASSERT_NE(file, fileHeads.end()) << key;
        EXPECT_EQ(list, file->second) << "heads map against the file: " << key;
    }
    for (const auto& [key, value] : scanned) {
        EXPECT_EQ(runSync(store->get(key)), std::optional<JSONValue>(value)) << "get against scan: " << key;
    }
    for (auto& [key, keyWrites] : writes) {
        const auto value = runSync(store->get(key));
        const int n = numberOf(value);
        EXPECT_TRUE(keyWrites.allows(n)) << key << " holds " << n << ", last returned " << keyWrites.done;
        EXPECT_EQ(scanned.contains(key), value.has_value()) << key;
        // What the next round starts from.
        keyWrites.done = n;
        keyWrites.started.clear();
    }
}

// Opens the store once more after the opening that settled the kill: it repairs nothing, reads
// no document file, and every file is the one its row was written for.
void expectNothingLeftToRepair(const fs::path& namespaceFolder, const std::string& storeId) {
    test::LogCapture capture;
    auto manager = std::make_shared<StoreManager>(namespaceFolder);
    const auto store = runSync(manager->getStore(storeId));
    ASSERT_TRUE(store);
    runSync(store->getHeadsMap());
    for (const auto& line : capture.lines()) {
        if (line.starts_with("[Store] ")) {
            EXPECT_TRUE(line.starts_with("[Store] Loaded ")) << line;
        }
    }
    EXPECT_TRUE(store->takeRepairedKeys().empty());
    EXPECT_TRUE(store->documents().empty()) << store->documents().size() << " documents read again";
}

TEST(StoreKill, EveryReturnedWriteSurvivesAndTheIndexAgreesWithTheFilesAfterEachKill) {
    test::TempDir root;
    std::string storeId;
    {
        auto manager = std::make_shared<StoreManager>(root.path());
        runSync(manager->bootstrapSystemStore());
        storeId = runSync(manager->createStore("Kill", {}, false)).id;
    }
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::map<std::string, KeyWrites> writes;
    constexpr int kRounds = 120;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int linesBeforeKill = 10 + static_cast<int>(random() % 100);
        const auto delay = std::chrono::microseconds(random() % 3000);
        runWriterAndKill(root.path(), storeId, round, random(), linesBeforeKill, delay, writes);
        expectConsistentStore(root.path(), storeId, writes);
        expectNothingLeftToRepair(root.path(), storeId);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace folivar
