/*
 * Tests the store manager against real files: a SQLite registry named platform.sqlite, and one
 * folder per store with a metadata.json, an index and object files. Tests of opening, listing and
 * privacy build their own temporary folder and manager, while the others use the fixture's manager
 * and its helpers. A typical test creates a store, changes it through the manager, then compares
 * row, metadata file, open object and _meta document, because one update can touch several of
 * them. The manager caches open stores, so a test that needs a real opening from disk calls
 * cleanup() first. Coroutine calls are run to their end with runSync.
 */
#include "StoreManagerTestSupport.h"

#include "core/storage/StoreError.h"
#include "core/storage/StoreMetadataFile.h"
#include "platform/AtomicFile.h"
#include "support/FileModes.h"
#include "support/KilledSaves.h"
#include "support/ScopedUmask.h"
#include "support/SyscallTrace.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <SQLiteCpp/Exception.h>

#include <regex>

namespace folivar {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;
using Names = std::vector<std::string>;

Names columnNames(SQLite::Database& db) {
    Names names;
    SQLite::Statement columns(db, "PRAGMA table_info(stores)");
    while (columns.executeStep()) names.push_back(columns.getColumn("name").getString());
    return names;
}

// Copies the tags in the container's own iteration order. Nothing is sorted here, so comparisons
// with alphabetical lists rely on the container for their order.
Names sortedTags(const StoreMetadata& record) { return Names(record.tags.begin(), record.tags.end()); }

TEST(StoreManagerOpening, NewNamespaceGetsTheTableWithSixColumns) {
    TempDir root;
    auto manager = std::make_shared<StoreManager>(root.path());
    // SQLiteCpp opens read-only by default and then creates no file, so this line also proves that
    // the manager has made the database.
    SQLite::Database db((root / "platform.sqlite").string());
    EXPECT_EQ(columnNames(db), (Names{"id", "name", "tags", "created_at", "is_offline_only", "owner_user_id"}));
    EXPECT_TRUE(runSync(manager->listStores()).empty());
    EXPECT_EQ(manager->getDataDirectory(), root.path());
}

// Upgrades a four-column table in place: the old row must survive with its values, and a repeated
// start must leave the table as it is.
TEST(StoreManagerOpening, OlderTableGainsTheTwoColumnsOnce) {
    TempDir root;
    {
        SQLite::Database db((root / "platform.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(
            "CREATE TABLE stores (id TEXT PRIMARY KEY, name TEXT NOT NULL, tags TEXT NOT NULL, "
            "created_at INTEGER NOT NULL)");
        // W10= is base64 of [], an empty tag list. The INSERT names no columns, so it fits just
        // the four-column table above.
        db.exec("INSERT INTO stores VALUES ('OLD', 'Old', 'W10=', 1700000000000)");
    }
    auto first = std::make_shared<StoreManager>(root.path());
    {
        SQLite::Database db((root / "platform.sqlite").string());
        EXPECT_EQ(columnNames(db), (Names{"id", "name", "tags", "created_at", "is_offline_only", "owner_user_id"}));
        SQLite::Statement row(db, "SELECT is_offline_only, owner_user_id FROM stores WHERE id = 'OLD'");
        ASSERT_TRUE(row.executeStep());
        EXPECT_EQ(row.getColumn(0).getInt(), 0);
        EXPECT_TRUE(row.getColumn(1).isNull());
    }
    const auto listed = runSync(first->listStores());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].isOfflineOnly);
    // The old creation time must come back unchanged, to the millisecond.
    EXPECT_EQ(StoreMetadata::millisecondsSince1970(listed[0].createdAt), 1'700'000'000'000);

    // A second start finds both columns and adds nothing (adding one again would fail).
    first.reset();
    auto second = std::make_shared<StoreManager>(root.path());
    SQLite::Database db((root / "platform.sqlite").string());
    EXPECT_EQ(columnNames(db).size(), 6u);
}

TEST(StoreManagerOpening, FailsWithTheDatabaseError) {
    TempDir root;
    // SQLite does not create missing parent folders, so the open fails and the constructor passes
    // the exception on.
    EXPECT_THROW(StoreManager(root / "missing-namespace"), SQLite::Exception);
    // 4096 letters x do not start with SQLite's file header, so the file is refused as not being a
    // database. The constructor must report that and not replace the file with a new registry.
    writeText(root / "platform.sqlite", std::string(4096, 'x'));
    EXPECT_THROW(StoreManager(root.path()), SQLite::Exception);
}

using StoreManagerTest = ManagerFixture;

// Follows one creation through each place it reaches: the returned record, the registry row,
// metadata.json, the cached object and the _meta document on disk.
TEST_F(StoreManagerTest, CreateRegistersWritesAndOpensTheStore) {
    const auto record = create("Work", {"a", "b"});
    // regex_match must cover the whole string, so lowercase hex digits or extra characters would
    // fail.
    EXPECT_TRUE(std::regex_match(record.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << record.id;
    EXPECT_EQ(record.name, "Work");
    EXPECT_FALSE(record.ownerUserId);

    // The tags column holds base64 over a JSON array; the helper undoes the base64 and the JSON is
    // decoded here.
    const auto tagsJSON = JSONValue::decode(decodedTagsColumn(record.id));
    ASSERT_TRUE(tagsJSON.arrayValue());
    Names rowTags;
    for (const auto& tag : *tagsJSON.arrayValue()) rowTags.push_back(*tag.stringValue());
    // Sorted before comparing, so this test does not depend on the order in which the tags were
    // written.
    std::sort(rowTags.begin(), rowTags.end());
    EXPECT_EQ(rowTags, (Names{"a", "b"}));
    EXPECT_EQ(column(record.id, "owner_user_id"), "NULL");
    EXPECT_EQ(column(record.id, "is_offline_only"), "0");
    EXPECT_EQ(column(record.id, "created_at"), std::to_string(StoreMetadata::millisecondsSince1970(record.createdAt)));

    const auto file = readMetadata(storeFolder(record.id));
    EXPECT_EQ(file.id, record.id);
    EXPECT_EQ(file.name, "Work");
    EXPECT_EQ(file.tags, record.tags);

    const auto store = get(record.id);
    ASSERT_TRUE(store);
    EXPECT_EQ(valueOf(store, "_meta"), metaValue("Work", {"a", "b"}));
    EXPECT_TRUE(fs::is_regular_file(storeFolder(record.id) / "objects" / "_meta.automerge"));
    EXPECT_EQ(get(record.id), store);  // the very object the creation cached
    EXPECT_TRUE(store->onMetadataChange());
}

// Under the usual umask (022), with a namespace folder made open to everyone (by the shell or
// an earlier version): after a store is created and written, no folder or file of the
// namespace is open to other local users.
TEST(StoreManagerPrivacy, NamespaceFoldersAndFilesAreReadableByTheirOwnerOnly) {
    // With 022 a plain create would give files 0644 and folders 0755, so tighter modes can come
    // only from the code under test.
    ScopedUmask umask(022);
    TempDir root;
    const auto namespaceFolder = root / "data" / "anonymous";
    fs::create_directories(namespaceFolder);
    // Sets the mode explicitly, so the manager meets a folder that already exists and is too open,
    // not one it could create with the right mode.
    fs::permissions(namespaceFolder, fs::perms(0755));
    {
        auto manager = std::make_shared<StoreManager>(namespaceFolder);
        const auto record = runSync(manager->createStore("Work", {"a"}, false));
        auto store = runSync(manager->getStore(record.id));
        ASSERT_TRUE(store);
        runSync(store->set("notes/1", JSONObject{{"text", "private"}}));
        runSync(manager->updateStoreName(record.id, "Renamed"));
        // Checked while the store is still open, because SQLite normally deletes the WAL file when
        // the last connection closes. Its presence shows that the writes above went through a WAL.
        ASSERT_TRUE(fs::exists(namespaceFolder / "stores" / record.id / "index.sqlite-wal"));
    }
    // Runs after store and manager are gone and looks at what they left on disk. Comparing with an
    // empty map makes a failure print the offending entries.
    EXPECT_EQ(entriesOpenToOthers(namespaceFolder), (std::map<std::string, std::string>{}));
}

// createStore returns a store that the registry row already names: its folder, and what the
// opening made in it, are flushed into their parents so a power loss cannot take them back.
TEST_F(StoreManagerTest, NewStoreFolderIsFlushedIntoItsParentFolders) {
    std::vector<fs::path> flushed;
    StoreMetadata record;
    {
        // The trace spans only the creation, so flushes made by the fixture's setup cannot satisfy
        // the checks below.
        SyscallTrace trace;
        record = create("Work");
        flushed = trace.stopAndListFlushed();
    }
    // Paths are compared exactly, so the folder is resolved first; a temporary folder reached
    // through a symbolic link would otherwise not match. canonical throws if the folder does not
    // exist.
    const auto wasFlushed = [&](const fs::path& folder) {
        return std::find(flushed.begin(), flushed.end(), fs::canonical(folder)) != flushed.end();
    };
    // A folder's flush keeps the entries inside it, so each level is needed: the store folder for
    // its contents, stores for the new store folder, and the namespace folder for stores itself.
    EXPECT_TRUE(wasFlushed(storeFolder(record.id)));
    EXPECT_TRUE(wasFlushed(namespaceFolder / "stores"));
    EXPECT_TRUE(wasFlushed(namespaceFolder));
}

TEST_F(StoreManagerTest, EveryStoreGetsItsOwnId) {
    EXPECT_NE(create("One").id, create("Two").id);
    EXPECT_EQ(list().size(), 2u);
}

TEST_F(StoreManagerTest, StoreWithoutTagsStoresAnEmptyArray) {
    const auto record = create("Plain", {}, true);
    EXPECT_EQ(column(record.id, "tags"), "W10=");  // base64 of []
    EXPECT_EQ(column(record.id, "is_offline_only"), "1");
    const auto listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].tags.empty());
    EXPECT_TRUE(listed[0].isOfflineOnly);
    // Compared in whole milliseconds, the unit of the created_at column.
    EXPECT_EQ(StoreMetadata::millisecondsSince1970(listed[0].createdAt),
              StoreMetadata::millisecondsSince1970(record.createdAt));
}

// One bad row must not make the whole listing fail. Of the nine rows, three are dropped (NULL
// name, NULL tags, text as creation time) and six are listed, some of them without tags or with
// the offline flag read as false.
TEST(StoreManagerListing, DamagedRowsAreSkippedOrReadWithoutTags) {
    TempDir root;
    {
        // A table without the NOT NULL constraints, as a foreign or damaged database may have.
        SQLite::Database db((root / "platform.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(
            "CREATE TABLE stores (id TEXT PRIMARY KEY, name TEXT, tags TEXT, created_at INTEGER, "
            "is_offline_only INTEGER, owner_user_id TEXT)");
        const auto tags = [](const std::string& json) { return Base64::encode(json); };
        struct Row {
            const char* id;
            std::optional<std::string> name;
            std::optional<std::string> tags;
            std::optional<std::int64_t> offline;
            bool createdAsText;
        };
        const Row rows[] = {
            {"good", "Good", tags(R"(["x","y"])"), 1, false},
            {"null-name", std::nullopt, tags("[]"), 0, false},
            {"null-tags", "N", std::nullopt, 0, false},
            {"not-base64", "B", "***", 0, false},
            {"not-array", "O", tags(R"({"a":1})"), 0, false},
            {"not-strings", "S", tags(R"(["x",1])"), 0, false},
            {"offline-2", "Two", tags("[]"), 2, false},
            {"offline-null", "Null", tags("[]"), std::nullopt, false},
            {"created-text", "T", tags("[]"), 0, true},
        };
        for (const auto& row : rows) {
            SQLite::Statement insert(db, "INSERT INTO stores VALUES (?, ?, ?, ?, ?, 'owner')");
            insert.bind(1, row.id);
            // bind with an index and no value binds NULL, which is how an empty optional reaches
            // the table.
            row.name ? insert.bind(2, *row.name) : insert.bind(2);
            row.tags ? insert.bind(3, *row.tags) : insert.bind(3);
            // The word cannot be converted to a number, so SQLite keeps it as text even in an
            // INTEGER column.
            row.createdAsText ? insert.bind(4, "yesterday") : insert.bind(4, static_cast<std::int64_t>(5000));
            row.offline ? insert.bind(5, *row.offline) : insert.bind(5);
            insert.exec();
        }
    }
    auto manager = std::make_shared<StoreManager>(root.path());
    std::map<std::string, StoreMetadata> listed;
    for (auto& record : runSync(manager->listStores())) listed.emplace(record.id, record);

    EXPECT_EQ(listed.count("null-name"), 0u);
    EXPECT_EQ(listed.count("null-tags"), 0u);
    EXPECT_EQ(listed.count("created-text"), 0u);
    ASSERT_EQ(listed.size(), 6u);
    EXPECT_EQ(sortedTags(listed.at("good")), (Names{"x", "y"}));
    EXPECT_TRUE(listed.at("good").isOfflineOnly);
    EXPECT_EQ(StoreMetadata::millisecondsSince1970(listed.at("good").createdAt), 5000);
    // Each row was inserted with the owner 'owner', so an empty field here means the listing
    // ignores the column, not that it was NULL.
    EXPECT_FALSE(listed.at("good").ownerUserId);  // never read back
    // Unreadable tags cost the row its tags but not its place in the list. One wrong element is
    // enough: ["x",1] gives no tags at all, not just x.
    for (const char* id : {"not-base64", "not-array", "not-strings"}) EXPECT_TRUE(listed.at(id).tags.empty()) << id;
    // The value 1 reads as true above, while 2 and NULL read as false: the flag is not a test for
    // nonzero.
    EXPECT_FALSE(listed.at("offline-2").isOfflineOnly);
    EXPECT_FALSE(listed.at("offline-null").isOfflineOnly);
}

// The system store is left out, but a store tagged _internal still reaches apps: three stores in
// the full list, two in the list for apps.
TEST_F(StoreManagerTest, StoresForAppsLeaveOutOnlyTheSystemStore) {
    runSync(manager->bootstrapSystemStore());
    const auto internal = create("Internal", {"_internal"});
    const auto plain = create("Plain");
    EXPECT_EQ(list().size(), 3u);
    Names ids;
    for (const auto& record : runSync(manager->listStoresForApp())) ids.push_back(record.id);
    // Ids are generated, so their order cannot be known beforehand; both sides are sorted.
    std::sort(ids.begin(), ids.end());
    Names expected{internal.id, plain.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
}

TEST_F(StoreManagerTest, GetStoreOpensFromMetadataFileOnceItExists) {
    const auto record = create("Work");
    runSync(get(record.id)->set("k", JSONValue(1)));
    // Empties the cache. With the store still cached, get would return it and never notice the
    // changes to the file below.
    manager->cleanup();

    const auto file = storeFolder(record.id) / "metadata.json";
    const auto text = readText(file);
    fs::remove(file);
    EXPECT_EQ(get(record.id), nullptr);
    writeText(file, "{not json");
    EXPECT_EQ(get(record.id), nullptr);
    // The two failed openings must leave nothing behind: once the file is back, the same id opens
    // again with its data.
    writeText(file, text);
    const auto store = get(record.id);
    ASSERT_TRUE(store);
    EXPECT_EQ(valueOf(store, "k"), JSONValue(1));
    EXPECT_EQ(store->metadata().name, "Work");
    EXPECT_TRUE(store->onMetadataChange());
}

TEST_F(StoreManagerTest, TemporaryFilesOfMetadataWritesThatAKillLeftGoWhenTheStoreOpens) {
    const auto record = create("Work");
    // The removal happens on opening, so the store must be out of the cache before get is called
    // below.
    manager->cleanup();
    const auto folder = storeFolder(record.id);
    const auto metadata = readMetadata(folder);
    // Another file of the folder whose name begins with metadata.json's, written the same way.
    const auto others = killSavesUntilOneIsLeft(
        folder, [&](int n) { AtomicFile::writeOwned(folder / "metadata.json-copy", std::to_string(n)); });
    // Each save writes the same metadata, so the name read back later is Work whether or not a
    // killed save had finished.
    const auto left = killSavesUntilOneIsLeft(folder, [&](int) { StoreMetadataFile::write(folder, metadata); });
    // Without leftovers of both kinds the final comparison would prove nothing, so the test stops
    // here.
    ASSERT_FALSE(others.empty());
    ASSERT_FALSE(left.empty());

    const auto store = get(record.id);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->metadata().name, "Work");
    // Exact equality checks both directions: the leftovers of metadata.json are gone and those of
    // metadata.json-copy remain. A removal that matched on the beginning of the name alone would
    // fail here.
    EXPECT_EQ(temporaryFiles(folder), others);
}

// Opening depends on the metadata file and listing on the registry row, and neither stands in for
// the other.
TEST_F(StoreManagerTest, FolderWithoutRowOpensAndRowWithoutFolderOpensNothing) {
    StoreMetadata unregistered{"loose", "Loose", {}, false, Timestamp{}, std::nullopt};
    writeText(storeFolder("loose") / "metadata.json", unregistered.encode());
    EXPECT_TRUE(get("loose"));
    EXPECT_TRUE(list().empty());

    auto db = database();
    db.exec("INSERT INTO stores (id, name, tags, created_at) VALUES ('rowonly', 'R', 'W10=', 0)");
    EXPECT_EQ(get("rowonly"), nullptr);
}

TEST_F(StoreManagerTest, ConcurrentOpensOfOneStoreShareOneObject) {
    const auto record = create("Work");
    for (int i = 0; i < 20; ++i) runSync(get(record.id)->set("k" + std::to_string(i), JSONValue(i)));
    manager->cleanup();

    // Starts after the creation and cleanup, so the count below covers just the two concurrent
    // opens.
    LogCapture logs;
    // Manager and id are passed by value, because a coroutine keeps copies of its parameters in
    // its own frame, while captures would live in the lambda object.
    auto both = [](std::shared_ptr<StoreManager> m, std::string id) -> Task<std::tuple<std::shared_ptr<Store>, std::shared_ptr<Store>>> {
        auto first = m->getStore(id);
        auto second = m->getStore(id);
        // Asio's && runs both opens at once and yields a tuple of their results. The second
        // request therefore arrives while the first may still be loading, and must join it instead
        // of loading again.
        co_return co_await (std::move(first) && std::move(second));
    };
    auto [a, b] = runSync(both(manager, record.id));
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(get(record.id), a);
    EXPECT_EQ(countLinesStartingWith(logs, "[Store] Loaded "), 1);  // opened once, not twice
    EXPECT_EQ(valueOf(a, "k19"), JSONValue(19));
}

// An open that overlaps cleanup() still gives its caller a usable store, but must not put it back
// into the emptied cache.
TEST_F(StoreManagerTest, OpenFinishingAfterCleanupStaysOutOfTheCache) {
    const auto record = create("Work");
    manager->cleanup();
    auto openAndCleanUp = [](std::shared_ptr<StoreManager> m, std::string id) -> Task<std::shared_ptr<Store>> {
        auto cleaning = [](std::shared_ptr<StoreManager> m) -> Task<void> {
            m->cleanup();
            co_return;
        };
        auto opening = m->getStore(id);
        auto cleanup = cleaning(m);
        // The open stands first so that it is under way when cleanup runs. The void task adds
        // nothing to the result, which is the store alone.
        co_return co_await (std::move(opening) && std::move(cleanup));
    };
    const auto opened = runSync(openAndCleanUp(manager, record.id));
    ASSERT_TRUE(opened);
    const auto again = get(record.id);
    ASSERT_TRUE(again);
    // opened still holds the first object, so its address cannot be reused and different pointers
    // mean different objects.
    EXPECT_NE(again, opened);
}

// Such ids are refused before any path is built into a file access: get gives null, scanAll gives
// nothing, and the five changing operations throw invalidStoreId.
TEST_F(StoreManagerTest, IdsThatAreNotOnePathComponentTouchNoFile) {
    const auto record = create("Work");
    // Decoys: valid metadata.json files where such ids would lead.
    StoreMetadata decoy{"decoy", "Decoy", {}, false, Timestamp{}, std::nullopt};
    writeText(namespaceFolder / "metadata.json", decoy.encode());          // stores/..
    writeText(namespaceFolder / "stores" / "metadata.json", decoy.encode());  // stores/ and stores/.
    writeText(storeFolder("a") / "b" / "metadata.json", decoy.encode());     // stores/a/b
    // Taken after the decoys are written, so they belong to the expected state.
    const auto before = snapshot(root.path());

    // The explicit length 3 keeps the zero byte inside the id; a plain C string would end after a.
    const std::string badIds[] = {"..", "", "a/b", ".", std::string("a\0b", 3), "../" + record.id};
    for (const auto& id : badIds) {
        SCOPED_TRACE(id);
        EXPECT_EQ(get(id), nullptr);
        // The unary plus turns each lambda into a plain function pointer, giving the list one
        // element type to loop over.
        for (auto* operation : {+[](StoreManager& m, const std::string& id) { runSync(m.updateStoreName(id, "X")); },
                                +[](StoreManager& m, const std::string& id) { runSync(m.updateStoreTags(id, {"t"})); },
                                +[](StoreManager& m, const std::string& id) {
                                    runSync(m.updateStoreOfflineOnly(id, true));
                                },
                                +[](StoreManager& m, const std::string& id) { runSync(m.deleteStore(id)); },
                                +[](StoreManager& m, const std::string& id) {
                                    runSync(m.createRemoteStore(id, "read"));
                                }}) {
            try {
                operation(*manager, id);
                // ADD_FAILURE does not leave the test, so the remaining operations and ids are
                // still tried.
                ADD_FAILURE() << "accepted";
            } catch (const StoreError& error) {
                EXPECT_EQ(error.kind(), StoreError::Kind::invalidStoreId);
                EXPECT_EQ(error.message(), "Invalid store id: " + id);
            }
        }
        EXPECT_TRUE(runSync(manager->scanAll({id}, {})).empty());
    }
    EXPECT_EQ(snapshot(root.path()), before);
    EXPECT_EQ(listedIds(), Names{record.id});
}

// With the store closed, updates reach the row and metadata.json but not the _meta document.
// Opening it later does not bring _meta into line: the store reports Home while _meta still says
// Work with tag a.
TEST_F(StoreManagerTest, UpdatingAStoreThatIsNotOpenLeavesItsMetaDocument) {
    const auto record = create("Work", {"a"});
    manager->cleanup();
    runSync(manager->updateStoreName(record.id, "Home"));
    runSync(manager->updateStoreTags(record.id, {"x", "y"}));
    runSync(manager->updateStoreOfflineOnly(record.id, true));

    EXPECT_EQ(column(record.id, "name"), "Home");
    EXPECT_EQ(column(record.id, "is_offline_only"), "1");
    // Three separate updates rewrote this file, so finding all three values shows that none of
    // them undid an earlier one.
    const auto file = readMetadata(storeFolder(record.id));
    EXPECT_EQ(file.name, "Home");
    EXPECT_EQ(sortedTags(file), (Names{"x", "y"}));
    EXPECT_TRUE(file.isOfflineOnly);
    // Allows a rounding difference of 10 microseconds, much finer than the millisecond of the
    // created_at column.
    EXPECT_NEAR(StoreMetadata::secondsSince2001(file.createdAt), StoreMetadata::secondsSince2001(record.createdAt), 1e-5);

    const auto store = get(record.id);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->metadata().name, "Home");
    EXPECT_EQ(valueOf(store, "_meta"), metaValue("Work", {"a"}));
}

TEST_F(StoreManagerTest, UpdatingAnOpenStoreChangesItsRecordAndMetaDocument) {
    const auto record = create("Work", {"a"});
    const auto store = get(record.id);
    // Counts the changes in the history of _meta, which shows whether an update wrote to the
    // document even when its value would look the same.
    const auto metaChanges = [&] { return runSync(store->getHistory("_meta")).size(); };
    const auto initialChanges = metaChanges();

    runSync(manager->updateStoreName(record.id, "Home"));
    EXPECT_EQ(store->metadata().name, "Home");
    EXPECT_EQ(valueOf(store, "_meta"), metaValue("Home", {"a"}));

    runSync(manager->updateStoreTags(record.id, {"z", "b"}));
    EXPECT_EQ(sortedTags(store->metadata()), (Names{"b", "z"}));
    EXPECT_EQ(valueOf(store, "_meta"), metaValue("Home", {"b", "z"}));
    // The tags were given as z, b and are stored as b, z; JSON arrays compare in order, so this
    // fixes the order in the column.
    EXPECT_EQ(JSONValue::decode(decodedTagsColumn(record.id)), JSONValue(JSONArray{"b", "z"}));
    // One change for the name and one for the tags.
    EXPECT_EQ(metaChanges(), initialChanges + 2);

    runSync(manager->updateStoreOfflineOnly(record.id, true));
    EXPECT_TRUE(store->metadata().isOfflineOnly);
    EXPECT_TRUE(readMetadata(storeFolder(record.id)).isOfflineOnly);
    EXPECT_EQ(metaChanges(), initialChanges + 2);  // the flag is not synced metadata
    EXPECT_EQ(get(record.id), store);
}

// A well-formed but unregistered id is no error, unlike the malformed ids above: the updates
// return normally and create no row or folder.
TEST_F(StoreManagerTest, UpdatesOfAnUnknownStoreChangeNothing) {
    create("Work");
    const auto before = snapshot(root.path());
    runSync(manager->updateStoreName("UNKNOWN", "X"));
    runSync(manager->updateStoreTags("UNKNOWN", {"t"}));
    runSync(manager->updateStoreOfflineOnly("UNKNOWN", true));
    EXPECT_FALSE(fs::exists(storeFolder("UNKNOWN")));
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(snapshot(root.path()).count("stores/UNKNOWN"), 0u);
    // The number of entries must be the same as before, so no update may leave a new file behind.
    EXPECT_EQ(snapshot(root.path()).size(), before.size());
}

TEST_F(StoreManagerTest, DeleteRemovesCacheRowAndFolder) {
    const auto kept = create("Kept");
    const auto record = create("Gone");
    const auto store = get(record.id);
    const auto listenerId = manager->addChangeListener(record.id, [](std::string, std::string) -> Task<void> { co_return; });
    (void)listenerId;

    runSync(manager->deleteStore(record.id));
    EXPECT_EQ(column(record.id, "name"), "<none>");
    EXPECT_FALSE(fs::exists(storeFolder(record.id)));
    // The test still holds the store object, so null here shows that the cache entry went along
    // with the row and folder.
    EXPECT_EQ(get(record.id), nullptr);
    EXPECT_EQ(listedIds(), Names{kept.id});
    // Listeners stay registered: a notification still reaches them.
    LogCapture logs;
    runSync(manager->notifyChange(record.id, "k"));
    EXPECT_TRUE(logs.contains("[StoreManager] Notifying 1 listeners for " + record.id + "/k"));
}

TEST_F(StoreManagerTest, SystemStoreIsNeverDeleted) {
    runSync(manager->bootstrapSystemStore());
    const auto store = get("_system");
    try {
        runSync(manager->deleteStore("_system"));
        // FAIL returns from the test and, by default, throws nothing, so the catch below does not
        // swallow it.
        FAIL() << "deleted";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreError::Kind::systemStoreNotDeletable);
    }
    // The refusal must come before any part is removed: row, metadata file and the cached object
    // are all still there.
    EXPECT_EQ(column("_system", "name"), "System");
    EXPECT_TRUE(fs::exists(storeFolder("_system") / "metadata.json"));
    EXPECT_EQ(get("_system"), store);
}

// Fixes the order inside deleteStore: the row goes before the folder, and an error from the folder
// step does not bring the row back.
TEST_F(StoreManagerTest, DeletingARowWithoutFolderFailsAfterTheRowIsGone) {
    auto db = database();
    db.exec("INSERT INTO stores (id, name, tags, created_at) VALUES ('rowonly', 'R', 'W10=', 0)");
    EXPECT_THROW(runSync(manager->deleteStore("rowonly")), fs::filesystem_error);
    EXPECT_EQ(column("rowonly", "name"), "<none>");
}

// Results follow the ids as given, and a repeated id is scanned again: x, unknown, y, x gives 2 +
// 0 + 1 + 2 = 5 results. Within a store they are ordered by key, since a comes before b although b
// was written first. The _meta documents do not appear.
TEST_F(StoreManagerTest, ScanAllKeepsTheOrderOfTheIdsAndSkipsUnknownOnes) {
    const auto x = create("X");
    const auto y = create("Y");
    runSync(get(x.id)->set("b", JSONObject{{"n", 2}}));
    runSync(get(x.id)->set("a", JSONObject{{"n", 1}}));
    runSync(get(y.id)->set("c", JSONObject{{"n", 3}}));
    runSync(get(y.id)->set("skipped", JSONValue(5)));  // not an object or array

    const auto results = runSync(manager->scanAll({x.id, "UNKNOWN", y.id, x.id}, {}));
    const std::vector<StoreManager::ScanResult> expected = {
        {x.id, "a", JSONObject{{"n", 1}}},
        {x.id, "b", JSONObject{{"n", 2}}},
        {y.id, "c", JSONObject{{"n", 3}}},
        {x.id, "a", JSONObject{{"n", 1}}},
        {x.id, "b", JSONObject{{"n", 2}}},
    };
    EXPECT_EQ(results, expected);

    ScanQuery query;
    query.prefix = "b";
    // Without the prefix the two stores would give three results; only b in x matches.
    EXPECT_EQ(runSync(manager->scanAll({x.id, y.id}, query)).size(), 1u);
}

// The scan of x would succeed, but its results are not returned alone: an error in y fails the
// whole call.
TEST_F(StoreManagerTest, ScanAllFailsWholeWhenOneScanFails) {
    const auto x = create("X");
    const auto y = create("Y");
    runSync(get(x.id)->set("a", JSONObject{{"n", 1}}));
    {
        // A second connection drops the table behind the back of the open store, so its next scan
        // meets an SQL error.
        SQLite::Database index((storeFolder(y.id) / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        index.exec("DROP TABLE objects");
    }
    EXPECT_ANY_THROW(runSync(manager->scanAll({x.id, y.id}, {})));
}

TEST_F(StoreManagerTest, CleanupEmptiesTheCacheAndListeners) {
    const auto record = create("Work");
    const auto store = get(record.id);
    manager->addChangeListener(record.id, [](std::string, std::string) -> Task<void> { co_return; });
    LogCapture logs;
    manager->cleanup();
    EXPECT_TRUE(logs.contains("[StoreManager] Cleaned up all state"));
    const auto reopened = get(record.id);
    ASSERT_TRUE(reopened);
    // store keeps the old object alive, so a different pointer proves a fresh opening.
    EXPECT_NE(reopened, store);
    runSync(manager->notifyChange(record.id, "k"));
    // Unlike deleteStore, cleanup also drops the listeners, so the notification finds none.
    EXPECT_TRUE(logs.contains("[StoreManager] No listeners for store " + record.id));
}

}  // namespace
}  // namespace folivar
