/*
 * Follows stores as their folders are copied or moved between the namespaces below one root.
 * DataMigration works on the files alone; a StoreManager learns of the result when
 * bootstrapSystemStore() next runs on that namespace and registers the store folders it finds
 * without a row. Each test therefore migrates first and opens the target namespace afterwards.
 * Values are then read through the new manager, which shows that the documents came along and not
 * just the records.
 */
#include "StoreManagerTestSupport.h"

#include "core/storage/DataDirectoryError.h"
#include "core/storage/DataMigration.h"
#include "core/storage/UserDataDirectory.h"

namespace folivar {
namespace {

using namespace test;
using Names = std::vector<std::string>;

// Sorted, so that the comparisons do not depend on the order in which the registry lists its
// stores.
Names sortedNames(const std::vector<StoreMetadata>& records) {
    Names names;
    for (const auto& record : records) names.push_back(record.name);
    std::sort(names.begin(), names.end());
    return names;
}

// The namespaces of one root folder, each used through its own StoreManager.
struct NamespaceTest : ::testing::Test {
    TempDir root;

    // No user id means the anonymous namespace. The folder may exist already, so the same call
    // serves for a first start and for a later one.
    std::shared_ptr<StoreManager> openNamespace(const std::optional<std::string>& userId) {
        const auto folder = UserDataDirectory::getDataDirectory(userId, root.path());
        fs::create_directories(folder);
        auto manager = std::make_shared<StoreManager>(folder);
        runSync(manager->bootstrapSystemStore());
        return manager;
    }
};

TEST_F(NamespaceTest, MergedAnonymousStoresAreRegisteredByTheUsersRegistry) {
    auto anonymous = openNamespace(std::nullopt);
    const auto notes = runSync(anonymous->createStore("Notes", {"n"}, false));
    runSync(anonymous->createStore("Tasks", {}, true));
    runSync(runSync(anonymous->getStore(notes.id))->set("note:1", JSONObject{{"text", "hello"}}));
    // This view must stay behind: the user gets a system store of their own, in which "view:A" is
    // looked up later and not found.
    runSync(runSync(anonymous->getStore("_system"))->set("view:A", JSONValue("anonymous view")));

    // The anonymous stores stay open while they are copied.
    DataMigration::mergeAnonymousData("u1", root.path());

    std::shared_ptr<StoreManager> user;
    {
        LogCapture logs;
        user = openNamespace("u1");
        EXPECT_EQ(countLinesStartingWith(logs, "[StoreManager] Registered store from disk: "), 2);
        EXPECT_TRUE(logs.contains("[StoreManager] Registered store from disk: " + notes.id));
        EXPECT_TRUE(logs.contains("[StoreManager] Bootstrapped system store"));  // "_system" is not user data
    }
    const auto userStores = runSync(user->listStoresForApp());
    EXPECT_EQ(sortedNames(userStores), (Names{"Notes", "Tasks"}));
    const auto userNotes = runSync(user->getStore(notes.id));
    ASSERT_TRUE(userNotes);
    EXPECT_EQ(runSync(userNotes->get("note:1")), JSONValue(JSONObject{{"text", "hello"}}));
    EXPECT_EQ(runSync(runSync(user->getStore("_system"))->get("view:A")), std::nullopt);

    // A copy: writes in the user's namespace leave the anonymous store as it was.
    runSync(userNotes->set("note:2", JSONValue(JSONArray{1})));
    EXPECT_EQ(runSync(runSync(anonymous->getStore(notes.id))->get("note:2")), std::nullopt);
    EXPECT_EQ(sortedNames(runSync(anonymous->listStoresForApp())), (Names{"Notes", "Tasks"}));

    // Merging again copies nothing, and the next start registers nothing.
    {
        LogCapture logs;
        DataMigration::mergeAnonymousData("u1", root.path());
        EXPECT_TRUE(logs.contains("[DataMigration] Merged 0 stores from anonymous to user u1"));
        // The first manager drops its open stores before a second one takes over the same folder,
        // so "note:2" below has to come from disk.
        user->cleanup();
        user = openNamespace("u1");
        EXPECT_EQ(countLinesStartingWith(logs, "[StoreManager] Registered store from disk: "), 0);
    }
    // Notes, Tasks and "_system": listStores() counts the system store, which listStoresForApp()
    // leaves out.
    EXPECT_EQ(runSync(user->listStores()).size(), 3u);
    EXPECT_EQ(runSync(runSync(user->getStore(notes.id))->get("note:2")), JSONValue(JSONArray{1}));
    EXPECT_EQ(UserDataDirectory::listUserNamespaces(root.path()), Names{"u1"});

    // Clearing the anonymous stores leaves the user's copies.
    DataMigration::clearAnonymousStores(root.path());
    EXPECT_FALSE(UserDataDirectory::anonymousHasData(root.path()));
    // Without this, getStore() could hand back the store that is still open, and the check would
    // not show that the user's files are there.
    user->cleanup();
    EXPECT_EQ(runSync(runSync(user->getStore(notes.id))->get("note:1")), JSONValue(JSONObject{{"text", "hello"}}));
}

// An empty string is an id that was given and is refused, unlike a missing id, which selects the
// anonymous namespace. "." and ".." would name the root or its parent, and "a/b" a folder two
// levels down.
TEST_F(NamespaceTest, UserIdsThatAreNotOnePathComponentGetNoNamespace) {
    const auto before = snapshot(root.path());
    for (const std::string userId : {"..", "", "a/b", "."}) {
        SCOPED_TRACE(userId);
        EXPECT_THROW(UserDataDirectory::getDataDirectory(userId, root.path()), DataDirectoryError);
        EXPECT_THROW(DataMigration::mergeAnonymousData(userId, root.path()), DataDirectoryError);
    }
    // The refusal comes before any folder is made, so a failed call leaves nothing behind.
    EXPECT_EQ(snapshot(root.path()), before);
}

TEST_F(NamespaceTest, OldLayoutBecomesTheAnonymousNamespace) {
    StoreMetadata record;
    {
        // The single namespace of the old layout lived directly in the root.
        auto old = std::make_shared<StoreManager>(root.path());
        // The old manager goes out of scope at the end of this block, so its database is closed
        // before the migration moves the file.
        runSync(old->bootstrapSystemStore());
        record = runSync(old->createStore("Old notes", {}, false));
        runSync(runSync(old->getStore(record.id))->set("k", JSONValue(JSONArray{"kept"})));
    }
    writeText(root / "dirty-tracker.json", "{}");

    LogCapture logs;
    DataMigration::migrateIfNeeded(root.path());
    // The complete list in its order: the marker is written last, after each of the three moves.
    EXPECT_EQ(logs.lines(), (Names{
                                "[DataMigration] Found old data structure, migrating to user-namespaced format...",
                                "[DataMigration] Moved platform.sqlite to anonymous namespace",
                                "[DataMigration] Moved stores to anonymous namespace",
                                "[DataMigration] Moved dirty-tracker.json to anonymous namespace",
                                "[DataMigration] Migration complete, marker written",
                            }));
    EXPECT_FALSE(fs::exists(root / "platform.sqlite"));
    EXPECT_FALSE(fs::exists(root / "stores"));

    const auto anonymous = openNamespace(std::nullopt);
    EXPECT_EQ(sortedNames(runSync(anonymous->listStoresForApp())), Names{"Old notes"});
    EXPECT_EQ(runSync(runSync(anonymous->getStore(record.id))->get("k")), JSONValue(JSONArray{"kept"}));

    // The marker stops a second run, even when an old-layout database turns up again.
    writeText(root / "platform.sqlite", "");
    LogCapture second;
    DataMigration::migrateIfNeeded(root.path());
    EXPECT_EQ(second.lines(), Names{"[DataMigration] Already migrated, skipping"});
    EXPECT_TRUE(fs::exists(root / "platform.sqlite"));
}

}  // namespace
}  // namespace folivar
