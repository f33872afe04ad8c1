#include "StoreUnderTest.h"
#include "core/storage/Store.h"
#include "support/BuildPaths.h"
#include "support/FileBytes.h"
#include "support/ForkedChild.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::kWorkStore;
using test::paddedValue;

// What a killed session leaves beside the files it was writing.
void leaveWritesMarker(const fs::path& store) { std::ofstream(store / (std::string(Store::writesMarkerPrefix) + "killed")); }

// Every document file's bytes, by name.
std::map<std::string, std::vector<std::uint8_t>> documentFiles(const fs::path& store) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::directory_iterator(store / "objects")) {
        files[entry.path().filename().string()] = test::readFileBytes(entry.path());
    }
    return files;
}

std::vector<std::string> headsOfFile(const fs::path& file) {
    Document document("file", file, test::readFileBytes(file));
    return runSync(document.getHeads());
}

std::vector<std::string> linesStartingWith(const test::LogCapture& capture, const std::string& start) {
    std::vector<std::string> found;
    for (const auto& line : capture.lines()) {
        if (line.starts_with(start)) found.push_back(line);
    }
    return found;
}

// Scan, count, heads map and get, each taken before anything loads a document, all tell the
// same for every key, and agree with the files.
void expectEveryReadAgrees(Store& store) {
    const auto heads = runSync(store.getHeadsMap());
    const auto rows = runSync(store.scan({}));
    EXPECT_EQ(store.countItems(), static_cast<std::int64_t>(rows.size()));
    for (const auto& [key, list] : heads) {
        const auto file = store.directory() / "objects" / Store::documentFileName(key);
        ASSERT_TRUE(fs::exists(file)) << key;
        EXPECT_EQ(list, headsOfFile(file)) << key;
    }
    for (const auto& [key, value] : rows) {
        EXPECT_TRUE(heads.contains(key)) << key;
        EXPECT_EQ(runSync(store.get(key)), std::optional<JSONValue>(value)) << key;
    }
    for (const auto& [key, stamp] : store.indexManager().documentStamps()) {
        EXPECT_TRUE(fs::exists(store.directory() / "objects" / Store::documentFileName(key))) << "row without file: " << key;
    }
}

// A store of 19 keys (some with history) written by a process that was then killed: its
// index rows are still in index.sqlite-wal.
struct KilledWriterStore : ::testing::Test {
    test::TempDir root;
    fs::path folder = root / "store";

    void SetUp() override {
        ASSERT_TRUE(test::runInForkedChild([&] {
            // Never closed: the process ends as a kill would end it.
            auto* store = new Store(kWorkStore, folder);
            for (int i = 0; i < 19; ++i) runSync(store->set("key-" + std::to_string(i), paddedValue(i)));
            for (int i = 0; i < 19; i += 3) runSync(store->set("key-" + std::to_string(i), paddedValue(100 + i)));
            runSync(store->writeMetaDocument());
        }));
        ASSERT_GT(fs::file_size(folder / "index.sqlite-wal"), 0u);
    }

    static int expected(int i) { return i % 3 == 0 ? 100 + i : i; }
};

TEST_F(KilledWriterStore, ADamagedOrLostIndexIsRebuiltFromTheFilesWithoutTouchingThem) {
    struct Damage {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    const std::vector<Damage> damages = {
        {"index cut to 0 bytes",
         [](const fs::path& store) {
             fs::resize_file(store / "index.sqlite", 0);
             fs::remove(store / "index.sqlite-wal");
             fs::remove(store / "index.sqlite-shm");
         }},
        {"-wal removed after the kill", [](const fs::path& store) { fs::remove(store / "index.sqlite-wal"); }},
        {"-wal cut in half",
         [](const fs::path& store) {
             fs::resize_file(store / "index.sqlite-wal", fs::file_size(store / "index.sqlite-wal") / 2);
         }},
        {"garbage header",
         [](const fs::path& store) {
             auto bytes = test::readFileBytes(store / "index.sqlite");
             for (std::size_t i = 0; i < 100 && i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA5 ^ i);
             test::writeFileBytes(store / "index.sqlite", bytes);
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        const fs::path copy = root / damage.name;
        fs::copy(folder, copy, fs::copy_options::recursive);
        damage.apply(copy);
        const auto filesBefore = documentFiles(copy);

        test::LogCapture capture;
        Store store(kWorkStore, copy);
        const auto rebuilt = linesStartingWith(capture, "[Store] Rebuilt the index from the document files: ");
        EXPECT_EQ(rebuilt.size(), 1u) << ::testing::PrintToString(capture.lines());
        EXPECT_EQ(documentFiles(copy), filesBefore);
        for (int i = 0; i < 19; ++i) {
            EXPECT_EQ(runSync(store.get("key-" + std::to_string(i))), std::optional<JSONValue>(paddedValue(expected(i)))) << i;
        }
        EXPECT_EQ(store.countItems(), 19);
        EXPECT_EQ(runSync(store.scan({})).size(), 19u);
        expectEveryReadAgrees(store);
        // The next write of a key continues its history instead of starting one.
        runSync(store.set("key-0", paddedValue(7)));
        EXPECT_EQ(runSync(store.getHistory("key-0")).size(), 3u);
    }
}

TEST_F(KilledWriterStore, AnIndexThatIsNoDatabaseIsSetAsideWithALine) {
    auto bytes = test::readFileBytes(folder / "index.sqlite");
    std::fill(bytes.begin(), bytes.begin() + 16, 'x');
    test::writeFileBytes(folder / "index.sqlite", bytes);
    test::LogCapture capture;
    Store store(kWorkStore, folder);
    EXPECT_TRUE(capture.contains(
        "[Store] Index database is damaged (not an SQLite file), set aside as index.sqlite.damaged"));
    EXPECT_EQ(test::readFileBytes(folder / "index.sqlite.damaged"), bytes);
    EXPECT_EQ(store.countItems(), 19);
}

// What a kill between a group's files and its transaction leaves, made by hand: a file newer
// than its row, a row whose file is gone, a file without a row.
TEST(StoreOpening, RowsAreRepairedFromTheFilesAtOpeningAndTheKeysReported) {
    test::TempDir root;
    const fs::path folder = root / "store";
    {
        Store store(kWorkStore, folder);
        for (const char* key : {"newer", "gone", "same"}) runSync(store.set(key, paddedValue(1)));
    }
    const auto objects = folder / "objects";
    {
        Document newer("newer", objects / "newer.automerge", test::readFileBytes(objects / "newer.automerge"));
        runSync(newer.setValue(paddedValue(2)));
        runSync(newer.save());
        Document unindexed("unindexed", objects / "unindexed.automerge");
        runSync(unindexed.setValue(paddedValue(3)));
        runSync(unindexed.save());
    }
    fs::remove(objects / "gone.automerge");
    leaveWritesMarker(folder);

    test::LogCapture capture;
    Store store(kWorkStore, folder);
    EXPECT_TRUE(capture.contains("[Store] Rebuilt the index from the document files: 1 rows added, 1 rows corrected, "
                                 "1 rows of missing files removed"))
        << ::testing::PrintToString(capture.lines());
    auto repaired = store.takeRepairedKeys();
    std::sort(repaired.begin(), repaired.end());
    EXPECT_EQ(repaired, (std::vector<std::string>{"gone", "newer", "unindexed"}));
    EXPECT_TRUE(store.takeRepairedKeys().empty());
    // Rows repaired at opening: a scan before any read already has the files' values.
    const auto rows = runSync(store.scan({}));
    EXPECT_EQ(rows, (std::vector<Store::KeyValue>{{"newer", paddedValue(2)}, {"same", paddedValue(1)}, {"unindexed", paddedValue(3)}}));
    expectEveryReadAgrees(store);

    EXPECT_FALSE(fs::exists(folder / (std::string(Store::writesMarkerPrefix) + "killed")));
    // Settled: the next opening has nothing to rebuild and reads no document.
    test::LogCapture again;
    Store reopened(kWorkStore, folder);
    EXPECT_EQ(again.lines(), std::vector<std::string>{"[Store] Loaded 3 documents"});
    EXPECT_TRUE(reopened.documents().empty());
}

TEST(StoreOpening, AFileInTheInodeOfTheOldOneIsStillToldFromIt) {
    // The file is removed and written anew, as a deletion and a set of the key in one group
    // did: the file system is free to give the new file the old inode.
    test::TempDir root;
    const fs::path folder = root / "store";
    {
        Store store(kWorkStore, folder);
        runSync(store.set("k", paddedValue(1)));
    }
    const auto file = folder / "objects" / "k.automerge";
    fs::remove(file);
    {
        Document fresh("k", file);
        runSync(fresh.setValue(paddedValue(2)));
        test::writeFileBytes(file, runSync(fresh.getData()));
    }
    leaveWritesMarker(folder);
    Store store(kWorkStore, folder);
    EXPECT_EQ(runSync(store.getHeadsMap()).at("k"), headsOfFile(file));
    EXPECT_EQ(runSync(store.scan({})).at(0).second, paddedValue(2));
    expectEveryReadAgrees(store);
}

TEST(StoreOpening, LeftoverTemporaryFilesAreRemovedAndDocumentsNamedAlikeKept) {
    test::TempDir root;
    const fs::path folder = root / "store";
    {
        Store store(kWorkStore, folder);
        runSync(store.set(".tmp-note", paddedValue(1)));
    }
    test::writeFileBytes(folder / "objects" / ".tmp-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", {1, 2, 3});
    test::writeFileBytes(folder / "objects" / ".tmp-1f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", {});
    leaveWritesMarker(folder);
    test::LogCapture capture;
    Store store(kWorkStore, folder);
    EXPECT_TRUE(capture.contains("[Store] Removed 2 temporary files of interrupted writes"));
    EXPECT_EQ(documentFiles(folder).size(), 1u);
    EXPECT_EQ(runSync(store.get(".tmp-note")), std::optional<JSONValue>(paddedValue(1)));
}

// A deletion's file waits under its set-aside name until its group settles; opening settles a
// kill's leftover by whether the row went with the transaction.
TEST(StoreOpening, ASetAsideFileGoesBackWhileItsRowStaysAndIsRemovedOnceTheRowIsGone) {
    test::TempDir root;
    const fs::path folder = root / "store";
    {
        Store store(kWorkStore, folder);
        runSync(store.set("kept", paddedValue(1)));
        runSync(store.set("deleted", paddedValue(2)));
        runSync(store.delete_("deleted"));
    }
    const auto objects = folder / "objects";
    EXPECT_EQ(documentFiles(folder).size(), 1u);
    fs::rename(objects / "kept.automerge", objects / Store::setAsideFileName("kept.automerge"));
    {
        Document late("deleted", objects / Store::setAsideFileName("deleted.automerge"));
        runSync(late.setValue(paddedValue(3)));
        runSync(late.save());
    }
    leaveWritesMarker(folder);
    test::LogCapture capture;
    Store store(kWorkStore, folder);
    EXPECT_TRUE(capture.contains("[Store] Restored the document file of kept, whose deletion did not complete"));
    EXPECT_EQ(runSync(store.get("kept")), std::optional<JSONValue>(paddedValue(1)));
    EXPECT_EQ(runSync(store.get("deleted")), std::nullopt);
    EXPECT_EQ((std::vector<std::string>{"kept.automerge"}), [&] {
        std::vector<std::string> names;
        for (const auto& [name, bytes] : documentFiles(folder)) names.push_back(name);
        return names;
    }());
    expectEveryReadAgrees(store);
}

// Runs the writer with the fail-point library, which kills it at the first flush of the objects
// folder once armed; returns its end status.
int runWriterToFailPoint(const std::string& failCase, const fs::path& namespaceFolder, const std::string& storeId) {
    std::vector<std::string> arguments = {test::storeKillWriter(), "--fail-point", failCase, namespaceFolder.string(),
                                          storeId};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"LD_PRELOAD=" + std::string(test::failPoints()),
                                            "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (char** variable = environ; *variable; ++variable) {
        if (!std::string_view(*variable).starts_with("LD_PRELOAD=") &&
            !std::string_view(*variable).starts_with("ASAN_OPTIONS=")) {
            environment.emplace_back(*variable);
        }
    }
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, test::storeKillWriter(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(StoreOpening, ADeletionKilledBeforeItsTransactionLeavesTheKeyAsItWas) {
    for (const std::string failCase : {"delete", "delete-then-set"}) {
        SCOPED_TRACE(failCase);
        test::TempDir root;
        const fs::path storeFolder = root / "stores" / "S1";
        fs::create_directories(storeFolder);
        std::ofstream(storeFolder / "metadata.json") << kWorkStore.encode();
        const int status = runWriterToFailPoint(failCase, root.path(), "S1");
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        Store store(kWorkStore, storeFolder);
        // Neither the deletion nor the set returned: the key keeps its value, everywhere.
        const auto rows = runSync(store.scan({}));
        EXPECT_EQ(rows, (std::vector<Store::KeyValue>{{"k", paddedValue(1)}, {"other", paddedValue(7)}}));
        expectEveryReadAgrees(store);
        for (const auto& [name, bytes] : documentFiles(storeFolder)) {
            EXPECT_TRUE(name.ends_with(".automerge")) << "left in objects/: " << name;
        }
    }
}

}  // namespace
}  // namespace folivar

namespace folivar {
namespace {

// Only a session cut short makes the next opening look at the files: one that settled its
// writes takes its marker with it.
TEST(StoreOpening, AWritingSessionKeepsItsMarkerUntilTheStoreIsDropped) {
    test::TempDir root;
    const fs::path folder = root / "store";
    auto markers = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            count += entry.path().filename().string().starts_with(Store::writesMarkerPrefix);
        }
        return count;
    };
    {
        Store store(kWorkStore, folder);
        EXPECT_EQ(markers(), 0);
        runSync(store.set("k", paddedValue(1)));
        EXPECT_EQ(markers(), 1);
        runSync(store.delete_("k"));
        runSync(store.set("j", paddedValue(2)));
        EXPECT_EQ(markers(), 1);
    }
    EXPECT_EQ(markers(), 0);
    test::LogCapture capture;
    Store reopened(kWorkStore, folder);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Store] Loaded 1 documents"});
    EXPECT_TRUE(reopened.documents().empty());
}

}  // namespace
}  // namespace folivar
