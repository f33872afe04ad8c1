/*
 * Covers the "_system" store from its first bootstrap through claiming and archiving, and stores
 * created under an id that came from elsewhere. A store exists in three places, a database row,
 * metadata.json in its folder and an open Store object, and most checks compare these after one
 * manager call. Bootstrap brings rows and folders together, so tests damage one side by hand and
 * start a new manager. Claiming gives an unowned system store its user; archiving moves an owned
 * one aside when a different user arrives.
 */
#include "StoreManagerTestSupport.h"

#include "core/storage/DataDirectoryError.h"
#include "core/storage/StoreError.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace folivar {
namespace {

using namespace test;
using Names = std::vector<std::string>;

using SystemStoreTest = ManagerFixture;

// A second manager on the same folder plays the next session. Its log must not mention the system
// store at all, which rules out both making and registering it again.
TEST_F(SystemStoreTest, BootstrapMakesTheSystemStoreOnce) {
    {
        LogCapture logs;
        runSync(manager->bootstrapSystemStore());
        EXPECT_TRUE(logs.contains("[StoreManager] Bootstrapped system store"));
        EXPECT_EQ(countLinesStartingWith(logs, "[StoreManager] Registered store from disk: "), 0);
    }
    EXPECT_EQ(column("_system", "name"), "System");
    EXPECT_EQ(decodedTagsColumn("_system"), R"(["_internal"])");
    EXPECT_EQ(column("_system", "owner_user_id"), "NULL");
    EXPECT_EQ(column("_system", "is_offline_only"), "0");
    const auto file = readMetadata(storeFolder("_system"));
    EXPECT_EQ(file.id, "_system");
    EXPECT_EQ(file.name, "System");
    EXPECT_EQ(file.tags, std::set<std::string>{"_internal"});
    const auto store = get("_system");
    ASSERT_TRUE(store);
    EXPECT_EQ(valueOf(store, "_meta"), metaValue("System", {"_internal"}));
    // The same object as from getStore(), so callers of either one share its open documents.
    EXPECT_EQ(runSync(manager->getSystemStore()), store);

    // The next session finds it and makes nothing.
    manager = std::make_shared<StoreManager>(namespaceFolder);
    LogCapture logs;
    runSync(manager->bootstrapSystemStore());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("system store"), std::string::npos) << line;
    EXPECT_EQ(listedIds(), Names{"_system"});
}

// Of the four folders only "COPIED" qualifies. The others start with a dot, have no metadata.json,
// or have one that lacks most of its fields, and such a folder is passed over without failing the
// bootstrap.
TEST_F(SystemStoreTest, BootstrapRegistersCopiedStoreFoldersFromTheirMetadata) {
    const StoreMetadata copied{"COPIED", "Copied", {"t1", "t2"}, true,
                               StoreMetadata::fromMillisecondsSince1970(1'700'000'000'123), "owner-1"};
    writeText(storeFolder("COPIED") / "metadata.json", copied.encode());
    const StoreMetadata hidden{".hidden", "Hidden", {}, false, Timestamp{}, std::nullopt};
    writeText(storeFolder(".hidden") / "metadata.json", hidden.encode());
    fs::create_directories(storeFolder("no-metadata"));
    writeText(storeFolder("broken") / "metadata.json", R"({"id": "broken"})");

    LogCapture logs;
    runSync(manager->bootstrapSystemStore());
    EXPECT_TRUE(logs.contains("[StoreManager] Registered store from disk: COPIED"));
    EXPECT_EQ(countLinesStartingWith(logs, "[StoreManager] Registered store from disk: "), 1);

    EXPECT_EQ(column("COPIED", "name"), "Copied");
    EXPECT_EQ(JSONValue::decode(decodedTagsColumn("COPIED")), JSONValue(JSONArray{"t1", "t2"}));
    EXPECT_EQ(column("COPIED", "is_offline_only"), "1");
    // The creation time is taken from the file to the millisecond, not set to the time of
    // registration.
    EXPECT_EQ(column("COPIED", "created_at"), "1700000000123");
    EXPECT_EQ(column("COPIED", "owner_user_id"), "owner-1");
    for (const char* id : {".hidden", "no-metadata", "broken"}) EXPECT_EQ(column(id, "name"), "<none>") << id;
    Names ids = listedIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (Names{"COPIED", "_system"}));
}

// If a missing row led to a new system store, the views saved in the old one would be lost. The
// folder therefore counts for more than the row, and "view:1" proves that its content was kept.
TEST_F(SystemStoreTest, SystemStoreFolderWithoutRowIsRegisteredNotMadeAnew) {
    runSync(manager->bootstrapSystemStore());
    runSync(get("_system")->set("view:1", JSONObject{{"name", "Personal"}}));
    // The manager is gone before the rows are deleted through a separate connection, and that
    // connection is closed before the next manager starts.
    manager.reset();
    {
        SQLite::Database db((namespaceFolder / "platform.sqlite").string(), SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM stores");
    }
    manager = std::make_shared<StoreManager>(namespaceFolder);
    LogCapture logs;
    runSync(manager->bootstrapSystemStore());
    EXPECT_TRUE(logs.contains("[StoreManager] Registered store from disk: _system"));
    EXPECT_FALSE(logs.contains("[StoreManager] Bootstrapped system store"));
    EXPECT_EQ(valueOf(get("_system"), "view:1"), JSONValue(JSONObject{{"name", "Personal"}}));
}

// Folder "X" holds metadata for "Y". The row is written under "Y", so "X" never gets one and looks
// unregistered at the next start too. Registering must therefore cope with a row "Y" that already
// exists.
TEST_F(SystemStoreTest, FolderWhoseMetadataNamesAnotherIdRegistersThatIdAtEveryStart) {
    const StoreMetadata record{"Y", "Named Y", {}, false, Timestamp{}, std::nullopt};
    writeText(storeFolder("X") / "metadata.json", record.encode());
    for (int start = 0; start < 2; ++start) {
        manager = std::make_shared<StoreManager>(namespaceFolder);
        LogCapture logs;
        runSync(manager->bootstrapSystemStore());
        EXPECT_TRUE(logs.contains("[StoreManager] Registered store from disk: Y")) << start;
    }
    EXPECT_EQ(column("Y", "name"), "Named Y");
    EXPECT_EQ(column("X", "name"), "<none>");
}

// The row has no store folder behind it. Bootstrap must then fail with the database's exception
// and not return as if the system store were usable.
TEST_F(SystemStoreTest, BootstrapFailsWhileTheSystemRowHasNoOpenableStore) {
    auto db = database();
    db.exec("INSERT INTO stores (id, name, tags, created_at) VALUES ('_system', 'System', 'W10=', 0)");
    EXPECT_THROW(runSync(manager->bootstrapSystemStore()), SQLite::Exception);
}

TEST_F(SystemStoreTest, ClaimingRecordsTheOwnerEverywhere) {
    EXPECT_EQ(runSync(manager->getSystemStoreOwner()), std::nullopt);
    // Caught by hand and not with EXPECT_THROW, because the message is checked as well.
    try {
        runSync(manager->claimSystemStore("U1"));
        FAIL() << "claimed a missing system store";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.message(), "Store not found: _system");
    }

    runSync(manager->bootstrapSystemStore());
    LogCapture logs;
    runSync(manager->claimSystemStore("U1"));
    EXPECT_TRUE(logs.contains("[StoreManager] Claimed system store for user: U1"));
    EXPECT_EQ(runSync(manager->getSystemStoreOwner()), "U1");
    EXPECT_EQ(column("_system", "owner_user_id"), "U1");
    EXPECT_EQ(readMetadata(storeFolder("_system")).ownerUserId, "U1");
    // The id is checked before anything is written, so the owner is still U1 afterwards.
    EXPECT_THROW(runSync(manager->claimSystemStore("../U2")), DataDirectoryError);
    EXPECT_EQ(runSync(manager->getSystemStoreOwner()), "U1");
}

// Goes through the four cases in turn: no system store, the same owner, a different owner, and no
// owner. Only the different owner causes an archive.
TEST_F(SystemStoreTest, ArchivingKeepsTheOldSystemStoreUnderItsOwnersName) {
    // No system store yet: one is made for the user.
    {
        LogCapture logs;
        runSync(manager->archiveSystemStoreAndCreateNew("U1"));
        EXPECT_TRUE(logs.contains("[StoreManager] Created new system store for user: U1"));
    }
    EXPECT_EQ(runSync(manager->getSystemStoreOwner()), "U1");
    EXPECT_EQ(column("_system", "owner_user_id"), "U1");
    const auto old = get("_system");
    runSync(old->set("view:1", JSONValue("old view")));

    // Same owner: nothing happens.
    runSync(manager->archiveSystemStoreAndCreateNew("U1"));
    // The same object, so the store was not even closed and opened again.
    EXPECT_EQ(get("_system"), old);

    LogCapture logs;
    runSync(manager->archiveSystemStoreAndCreateNew("U2"));
    // The archive's id is made from the previous owner, U1, not from the user who is arriving.
    EXPECT_TRUE(logs.contains("[StoreManager] Archived system store to: _system:U1"));
    EXPECT_TRUE(logs.contains("[StoreManager] Created new system store for user: U2"));

    const auto fresh = get("_system");
    ASSERT_TRUE(fresh);
    // The test still holds `old`, so its address cannot have been reused and different pointers do
    // mean different stores.
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->metadata().ownerUserId, "U2");
    EXPECT_EQ(valueOf(fresh, "view:1"), std::nullopt);
    EXPECT_EQ(column("_system", "owner_user_id"), "U2");
    EXPECT_EQ(column("_system:U1", "owner_user_id"), "U1");
    // The metadata inside the moved folder has to carry the new id. Bootstrap registers a folder
    // under the id in its file, so an old "_system" there would come back as the wrong store.
    EXPECT_EQ(readMetadata(storeFolder("_system:U1")).id, "_system:U1");
    const auto archived = get("_system:U1");
    ASSERT_TRUE(archived);
    EXPECT_EQ(valueOf(archived, "view:1"), JSONValue("old view"));

    // A system store without owner is claimed instead.
    TempDir other;
    // A separate folder gives a namespace whose system store has no owner yet.
    auto second = std::make_shared<StoreManager>(other.path());
    runSync(second->bootstrapSystemStore());
    const auto unowned = runSync(second->getStore("_system"));
    runSync(second->archiveSystemStoreAndCreateNew("U3"));
    // Claiming keeps the open store in place, so what it holds passes to the user.
    EXPECT_EQ(runSync(second->getStore("_system")), unowned);
    EXPECT_EQ(runSync(second->getSystemStoreOwner()), "U3");
}

// The whole id has to equal "_system". "_systemX" merely starts with it, and "_system:V" already
// names an owner, so a second suffix would point to a different store.
TEST(RemoteStoreId, OnlyTheSystemStoreOfASignedInUserIsMapped) {
    EXPECT_EQ(StoreManager::getRemoteStoreId("_system", "U"), "_system:U");
    EXPECT_EQ(StoreManager::getRemoteStoreId("_system", std::nullopt), "_system");
    EXPECT_EQ(StoreManager::getRemoteStoreId("_systemX", "U"), "_systemX");
    EXPECT_EQ(StoreManager::getRemoteStoreId("_system:V", "U"), "_system:V");
    EXPECT_EQ(StoreManager::getRemoteStoreId("ABC", "U"), "ABC");
}

using RemoteStoreTest = ManagerFixture;

// No "_meta" is written locally, so the name is a stopgap until the first synced "_meta" brings
// the real one.
TEST_F(RemoteStoreTest, RemoteStoreIsNamedAfterItsIdWithoutMetaDocument) {
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    StoreMetadata record;
    {
        LogCapture logs;
        record = runSync(manager->createRemoteStore(id, "write"));
        EXPECT_TRUE(logs.contains("[StoreManager] Created remote store: " + id + " (role: write)"));
    }
    EXPECT_EQ(record.id, id);
    // The name takes the first eight characters of the id, which here end just before the first
    // hyphen.
    EXPECT_EQ(record.name, "Store 0A1B2C3D");
    EXPECT_TRUE(record.tags.empty());
    EXPECT_FALSE(record.isOfflineOnly);
    EXPECT_FALSE(record.ownerUserId);
    EXPECT_EQ(column(id, "owner_user_id"), "NULL");
    const auto store = get(id);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->documents().contains("_meta"));
    EXPECT_FALSE(fs::exists(storeFolder(id) / "objects" / "_meta.automerge"));
    // The callback must be set from the start, since the synced name arrives through it.
    EXPECT_TRUE(store->onMetadataChange());

    // Known already: the existing record, nothing logged, nothing made.
    runSync(manager->updateStoreName(id, "Renamed"));
    LogCapture logs;
    const auto again = runSync(manager->createRemoteStore(id, "read"));
    EXPECT_EQ(again.name, "Renamed");
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(list().size(), 1u);
}

// Cutting at eight bytes or code points would split characters. The family is 11 bytes and the
// flag 8, yet each counts as one, so six letters still fit after them. Nine accented letters are
// cut to eight, which is 24 bytes, and shorter ids are used whole.
TEST_F(RemoteStoreTest, InitialNameCountsUserPerceivedCharacters) {
    const std::string accented = "e\xCC\x81";                                            // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";       // woman ZWJ girl
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                     // regional indicators D E
    struct Case {
        std::string id;
        std::string name;
    };
    std::string eightAccented;
    for (int i = 0; i < 8; ++i) eightAccented += accented;
    const Case cases[] = {
        {"abcde", "Store abcde"},
        {"abcdefgh", "Store abcdefgh"},
        {eightAccented + accented, "Store " + eightAccented},
        {family + flag + "abcdefgh", "Store " + family + flag + "abcdef"},
    };
    for (const auto& [id, name] : cases) {
        EXPECT_EQ(runSync(manager->createRemoteStore(id, "read")).name, name) << id;
    }
}

TEST_F(RemoteStoreTest, IdOfAStoreOpenedButDroppedMeanwhileIsNotFound) {
    // An open that finishes after a clean-up hands back a store the cache no longer holds.
    const auto record = create("Work");
    // Drops the store that create() left open, so createRemoteStore() finds the record but has to
    // open the store again, and that gives the race its gap.
    manager->cleanup();
    // Neither lambda captures anything. Manager and id are passed by value, so the coroutine
    // frames keep them alive while they are suspended.
    auto race = [](std::shared_ptr<StoreManager> m, std::string id) -> Task<void> {
        auto remote = m->createRemoteStore(id, "read");
        auto cleaning = [](std::shared_ptr<StoreManager> m) -> Task<void> {
            m->cleanup();
            co_return;
        };
        auto cleanup = cleaning(m);
        using namespace boost::asio::experimental::awaitable_operators;
        // Neither task has run before this line. The operator starts both and waits for both, so
        // the clean-up can slip in while the open is under way; an error from either one is thrown
        // on to the caller.
        co_await (std::move(remote) && std::move(cleanup));
    };
    try {
        runSync(race(manager, record.id));
        FAIL() << "no error";
    } catch (const StoreError& error) {
        // The store did open, but it is no longer the manager's, so the call reports it as missing
        // and does not return its record.
        EXPECT_EQ(error.message(), "Store not found: " + record.id);
    }
}

}  // namespace
}  // namespace folivar
