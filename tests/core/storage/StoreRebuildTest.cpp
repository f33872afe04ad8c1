// The index rebuilt from the document files, whatever happened to it: the keys, values, heads,
// histories and scans come back exactly as an undamaged copy holds them.

#include "IndexDamage.h"
#include "StoreUnderTest.h"
#include "core/storage/StoreManager.h"
#include "core/views/ViewManager.h"
#include "platform/ExtendedAttribute.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <functional>

#include <sys/xattr.h>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::kWorkStore;
using test::paddedValue;

// Everything a reader can tell of a store.
struct StoreReading {
    std::vector<std::string> keys;
    std::map<std::string, std::optional<JSONValue>> values;
    std::map<std::string, std::vector<std::string>> heads;
    std::map<std::string, std::vector<std::string>> histories;
    std::vector<Store::KeyValue> scan;
    std::vector<Store::KeyValue> viewScan;
    std::int64_t count = 0;
    std::vector<std::string> views;

    friend bool operator==(const StoreReading&, const StoreReading&) = default;
};

void PrintTo(const StoreReading& reading, std::ostream* out) {
    *out << "keys " << ::testing::PrintToString(reading.keys) << ", views " << ::testing::PrintToString(reading.views);
}

// Opens the namespace afresh and reads its system store, index-only reads first.
StoreReading readSystemStore(const fs::path& namespaceFolder) {
    auto manager = std::make_shared<StoreManager>(namespaceFolder);
    ViewManager views(manager);
    auto store = runSync(manager->getStore(StoreManager::systemStoreId));
    StoreReading reading;
    reading.heads = runSync(store->getHeadsMap());
    reading.scan = runSync(store->scan({}));
    reading.viewScan = runSync(store->scan(ScanQuery{std::string(ViewManager::keyPrefix), std::nullopt}));
    reading.count = store->countItems();
    reading.keys = store->getAllKeys();
    for (const auto& key : reading.keys) {
        reading.values[key] = runSync(store->get(key));
        for (const auto& entry : runSync(store->getHistory(key))) reading.histories[key].push_back(entry.hash);
    }
    for (const auto& view : runSync(views.listViews())) reading.views.push_back(view.id + " " + view.name);
    return reading;
}

// The document of a key as another device wrote it: its own actor, its own history.
crdt::Bytes peerDocument(const std::string& key) {
    Document peer(key, "/nonexistent/" + key);
    runSync(peer.setValue(paddedValue(41)));
    runSync(peer.setValue(paddedValue(42)));
    return runSync(peer.getData());
}

void removeIndex(const fs::path& store) {
    for (const char* name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) fs::remove(store / name);
}

using test::damagePages;
using test::rootPageOf;

// A namespace whose system store holds views and keys of every shape a file name keeps or
// loses ("/", ":", "_"), a peer's document and a key deleted and written anew, written in two
// sessions; the index of the first session is kept as an earlier copy.
struct RebuiltSystemStore : ::testing::Test {
    test::TempDir root;
    fs::path namespaceFolder = root / "namespace";
    fs::path earlierIndex = root / "earlier-index";

    void SetUp() override {
        fs::create_directories(namespaceFolder);
        const auto storeFolder = [&] {
            auto manager = std::make_shared<StoreManager>(namespaceFolder);
            runSync(manager->bootstrapSystemStore());
            ViewManager views(manager);
            runSync(views.createView("app", "Personal", "*", std::nullopt, JSONObject{{"k", 1}}));
            auto store = runSync(manager->getStore(StoreManager::systemStoreId));
            for (const char* key : {"notes/1", "a:b/c", "plain_under", "re:made", "gone/soon"}) {
                runSync(store->set(key, paddedValue(1)));
            }
            return store->directory();
        }();
        fs::create_directories(earlierIndex);
        for (const auto& entry : fs::directory_iterator(storeFolder)) {
            if (entry.path().filename().string().starts_with("index.sqlite")) {
                fs::copy_file(entry.path(), earlierIndex / entry.path().filename());
            }
        }
        auto manager = std::make_shared<StoreManager>(namespaceFolder);
        ViewManager views(manager);
        runSync(views.createView("app", "Work", "#work", std::nullopt, JSONObject{}));
        auto store = runSync(manager->getStore(StoreManager::systemStoreId));
        runSync(store->set("notes/1", paddedValue(2)));
        runSync(store->set("later:key", paddedValue(3)));
        runSync(store->delete_("re:made"));
        runSync(store->set("re:made", paddedValue(4)));
        runSync(store->delete_("gone/soon"));
        EXPECT_TRUE(runSync(store->applyRemoteDocument("shared/peer:1", peerDocument("shared/peer:1"))));
    }

    // A copy as a backup tool keeping extended attributes makes it (cp -a, rsync -X).
    fs::path copyOfNamespace(const std::string& name) const {
        const auto copy = root / name;
        test::copyWithAttributes(namespaceFolder, copy);
        return copy;
    }
    static fs::path systemStoreFolder(const fs::path& namespaceFolder) {
        return namespaceFolder / "stores" / StoreManager::systemStoreId;
    }
};

TEST_F(RebuiltSystemStore, EveryDamageOfTheIndexEndsInTheUndamagedStore) {
    const StoreReading undamaged = readSystemStore(copyOfNamespace("undamaged"));
    ASSERT_EQ(undamaged.views.size(), 2u);
    ASSERT_TRUE(undamaged.values.contains("shared/peer:1"));
    ASSERT_FALSE(undamaged.values.contains("gone/soon"));

    struct Damage {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    const std::vector<Damage> damages = {
        {"index lost", removeIndex},
        {"index emptied",
         [](const fs::path& store) {
             SQLite::Database database((store / "index.sqlite").string(), SQLite::OPEN_READWRITE);
             database.exec("DELETE FROM objects");
         }},
        {"table dropped",
         [](const fs::path& store) {
             SQLite::Database database((store / "index.sqlite").string(), SQLite::OPEN_READWRITE);
             database.exec("DROP TABLE objects");
         }},
        {"table page damaged",
         [](const fs::path& store) {
             const int page = rootPageOf(store, "objects");
             damagePages(store, page, page);
         }},
        {"every page but the header damaged", [](const fs::path& store) { damagePages(store, 2, 1 << 20); }},
        {"an earlier copy put back",
         [this](const fs::path& store) {
             removeIndex(store);
             for (const auto& entry : fs::directory_iterator(earlierIndex)) {
                 fs::copy_file(entry.path(), store / entry.path().filename());
             }
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        const auto copy = copyOfNamespace(damage.name);
        ASSERT_FALSE(fs::exists(systemStoreFolder(copy) / "index.sqlite-wal"));
        damage.apply(systemStoreFolder(copy));

        StoreReading rebuilt;
        ASSERT_NO_THROW(rebuilt = readSystemStore(copy));
        EXPECT_EQ(rebuilt, undamaged);
        EXPECT_EQ(rebuilt.keys, undamaged.keys);
        EXPECT_EQ(rebuilt.values, undamaged.values);
        EXPECT_EQ(rebuilt.heads, undamaged.heads);
        EXPECT_EQ(rebuilt.scan, undamaged.scan);

        // Settled: the next opening repairs nothing more, and every key can be written again.
        test::LogCapture again;
        auto manager = std::make_shared<StoreManager>(copy);
        auto store = runSync(manager->getStore(StoreManager::systemStoreId));
        EXPECT_FALSE(again.containsFragment("Rebuilt")) << ::testing::PrintToString(again.lines());
        EXPECT_TRUE(store->takeRepairedKeys().empty());
        for (const auto& key : undamaged.keys) EXPECT_NO_THROW(runSync(store->set(key, paddedValue(9)))) << key;
        ViewManager views(manager);
        EXPECT_NO_THROW(runSync(views.createView("app", "Third", "*", std::nullopt, JSONObject{})));
    }
}

// Found by a statement of a running store, here the first write after the damage: the index is
// set aside and rebuilt, and the write goes on.
TEST_F(RebuiltSystemStore, AnIndexFoundDamagedWhileTheStoreRunsIsRebuiltAndTheWriteGoesOn) {
    StoreReading expected = readSystemStore(copyOfNamespace("expected"));
    const auto copy = copyOfNamespace("damaged while open");
    {
        auto manager = std::make_shared<StoreManager>(copy);
        auto store = runSync(manager->getStore(StoreManager::systemStoreId));
        const int page = rootPageOf(store->directory(), "objects");
        damagePages(store->directory(), page, page);
        test::LogCapture capture;
        ASSERT_NO_THROW(runSync(store->set("notes/1", paddedValue(5))));
        EXPECT_TRUE(capture.contains(
            "[Store] Index database is damaged (database disk image is malformed), set aside as index.sqlite.damaged"))
            << ::testing::PrintToString(capture.lines());
        EXPECT_TRUE(fs::exists(store->directory() / "index.sqlite.damaged"));
    }
    const StoreReading reading = readSystemStore(copy);
    EXPECT_EQ(reading.values.at("notes/1"), std::optional<JSONValue>(paddedValue(5)));
    EXPECT_EQ(reading.keys, expected.keys);
    EXPECT_EQ(reading.views, expected.views);
    expected.values.erase("notes/1");
    for (const auto& [key, value] : expected.values) EXPECT_EQ(reading.values.at(key), value) << key;
}

// A store written before document files carried their keys: the same files without the record,
// a folder without a generation, and an index that kept neither.
void forgetKeyRecords(const fs::path& store) {
    for (const auto& entry : fs::directory_iterator(store / "objects")) {
        ::removexattr(entry.path().c_str(), Document::keyAttributeName);
    }
    ::removexattr((store / "objects").c_str(), "user.folivar.generation");
    SQLite::Database database((store / "index.sqlite").string(), SQLite::OPEN_READWRITE);
    database.exec("DELETE FROM storeState");
}

std::vector<std::string> loggedWarnings(const test::LogCapture& capture) {
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines()) {
        if (line.starts_with("[Store] Warning: ")) warnings.push_back(line);
    }
    return warnings;
}

TEST(StoreKeyRecords, FilesFromBeforeKeyRecordsGetThemFromTheirRowsAtTheNextOpening) {
    test::TempDir root;
    const fs::path folder = root / "store";
    {
        Store store(kWorkStore, folder);
        for (const char* key : {"notes/1", "a:b", "plain_under"}) runSync(store.set(key, paddedValue(1)));
    }
    forgetKeyRecords(folder);
    { Store store(kWorkStore, folder); }
    removeIndex(folder);

    test::LogCapture capture;
    Store store(kWorkStore, folder);
    EXPECT_EQ(store.getAllKeys(), (std::vector<std::string>{"a:b", "notes/1", "plain_under"}));
    EXPECT_TRUE(loggedWarnings(capture).empty()) << ::testing::PrintToString(capture.lines());
}

// Without its record a name holding "_" may stand for several keys: the file is not indexed
// under a guess, and it is neither lost nor replaced: the first use of its key reads it.
TEST(StoreKeyRecords, AFileWhoseKeyCannotBeToldIsKeptUnindexedUntilItsKeyIsUsed) {
    test::TempDir root;
    const fs::path folder = root / "store";
    {
        Store store(kWorkStore, folder);
        runSync(store.set("notes/1", paddedValue(1)));
        runSync(store.set("notes/1", paddedValue(2)));
        runSync(store.set("plain", paddedValue(3)));
    }
    forgetKeyRecords(folder);
    removeIndex(folder);
    const auto file = folder / "objects" / "notes_1.automerge";
    const auto bytes = test::readFileBytes(file);

    test::LogCapture capture;
    Store store(kWorkStore, folder);
    EXPECT_EQ(loggedWarnings(capture), std::vector<std::string>{"[Store] Warning: the key of the document file "
                                                                "notes_1.automerge cannot be told; the file is kept "
                                                                "unindexed"});
    EXPECT_EQ(store.getAllKeys(), std::vector<std::string>{"plain"});
    EXPECT_EQ(test::readFileBytes(file), bytes);
    // Neither spelling of the name is refused as another key's, and the file's history goes on.
    EXPECT_EQ(runSync(store.get("notes/1")), std::optional<JSONValue>(paddedValue(2)));
    runSync(store.set("notes/1", paddedValue(4)));
    EXPECT_EQ(runSync(store.getHistory("notes/1")).size(), 3u);
    EXPECT_EQ(ExtendedAttribute::get(file, Document::keyAttributeName), std::optional<std::string>("notes/1"));
}

}  // namespace
}  // namespace folivar
