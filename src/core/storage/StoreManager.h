#pragma once

#include "core/index/DatabaseChangeWatch.h"
#include "core/index/ScanQuery.h"
#include "core/storage/Store.h"
#include "core/storage/StoreMetadata.h"
#include "core/storage/SyncedStoreMetadata.h"
#include "platform/Executor.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace folivar {

// The registry and cache of the stores of one user namespace. Owns the namespace's
// platform.sqlite (table `stores`, one row per registered store), the open Store objects and
// the change listeners. An actor on the core executor: the asynchronous operations are
// coroutines that interleave only at their co_awaits; the constructor, the listener
// operations and cleanup() are synchronous.
//
// What callers may rely on:
// - At most one Store object per id: every component reaches stores through getStore(), and
//   callers that ask for the same unopened id while it is being opened share that one open.
// - An id names a store folder (stores/<id>/) only when it is one plain path component (not
//   empty, "." or "..", no "/" or NUL); any other id names no store and touches no file.
// - "_system" is never deleted.
// - Multi-step operations do not roll back: a failing step throws and leaves what the earlier
//   steps did (a row without a folder lists but opens nothing; a folder without a row opens
//   and is registered at the next bootstrapSystemStore()).
// - The manager must be owned by a std::shared_ptr (std::make_shared): the metadata callback
//   installed on every store it hands out reaches it only through a weak reference, so synced
//   metadata stops being applied once the manager is gone.
class StoreManager : public std::enable_shared_from_this<StoreManager> {
public:
    // One result of scanAll(): a row of one store.
    struct ScanResult {
        std::string storeId;
        std::string key;
        JSONValue value;

        bool operator==(const ScanResult&) const = default;
    };

    // Called with (store id, key) after a key of the store changed; awaited to its end.
    using ChangeListener = std::function<Task<void>(std::string storeId, std::string key)>;

    // The id of the system store, which holds the namespace's view records.
    static constexpr const char* systemStoreId = "_system";

    // Opens (creating when missing) <dataDirectory>/platform.sqlite and brings table `stores`
    // up to date, adding the columns an older database lacks. The folder must exist. Throws the
    // database's error (SQLite::Exception) when the database cannot be opened or set up.
    explicit StoreManager(std::filesystem::path dataDirectory);

    StoreManager(const StoreManager&) = delete;
    StoreManager& operator=(const StoreManager&) = delete;

    const std::filesystem::path& getDataDirectory() const { return dataDirectory_; }

    // Creates, registers and opens a new store under a fresh upper-case UUID id, with its
    // metadata.json and "_meta" document, and returns its record (no owner).
    Task<StoreMetadata> createStore(std::string name, std::set<std::string> tags, bool isOfflineOnly);

    // Every registered store, "_system" included, in the database's order; never fails (a failed
    // read gives an empty list). Owners are not read back.
    Task<std::vector<StoreMetadata>> listStores();
    // listStores() without "_system": the stores apps and the store list see.
    Task<std::vector<StoreMetadata>> listStoresForApp();
    // A number that moves on whenever the registry may have changed: a row written through this
    // manager, or a commit to platform.sqlite by another connection. While it stays the same,
    // listStores() gives the same list, so a result worked out from that list may be kept.
    std::uint64_t registryGeneration();

    // The open store of the id, opening it from stores/<id>/metadata.json when needed, or null
    // when there is none or it cannot be opened. Never fails; a store that exists but fails to
    // open is logged with the reason, which openFailure() keeps. Keys whose rows the opening
    // repaired after a crash (Store::takeRepairedKeys) are announced before it returns, each
    // to the repair listener, or without one to the change listeners.
    Task<std::shared_ptr<Store>> getStore(std::string storeId);
    // What made the last opening of the id fail, while no opening has succeeded since.
    std::exception_ptr openFailure(const std::string& storeId) const;

    // Change the row, metadata.json and, when open, the store's record (name and tags also
    // rewrite its "_meta" document). An unknown id changes nothing; an id that is not a plain
    // path component throws StoreError::invalidStoreId before anything changes.
    Task<void> updateStoreName(std::string storeId, std::string name);
    Task<void> updateStoreTags(std::string storeId, std::set<std::string> tags);
    Task<void> updateStoreOfflineOnly(std::string storeId, bool isOfflineOnly);

    // Forgets the open store, deletes the row and removes the store folder (a missing folder is
    // an error, after the row is gone). "_system" and ids that are not plain path components
    // are refused with a StoreError before anything changes. Listeners stay registered.
    Task<void> deleteStore(std::string storeId);

    // The rows of each store in the given order (unknown or unopenable ids are skipped); the
    // first failing scan fails the whole call.
    Task<std::vector<ScanResult>> scanAll(std::vector<std::string> storeIds, ScanQuery query);

    // Empties the listener table and the store cache; the open stores are dropped (they have
    // written everything already). Opens still in flight hand their store to their callers
    // but no longer enter the cache.
    void cleanup();

    // Registers store folders that have a metadata.json but no row, then creates the system
    // store ("System", tags {"_internal"}) when it cannot be opened.
    Task<void> bootstrapSystemStore();

    // The local store for a store the relay lists for the user: the existing one, or a new one
    // named "Store " + the id's first 8 characters, without tags and without "_meta" document
    // (its synced name and tags arrive with the relay's "_meta"). `role` only goes to the log.
    Task<StoreMetadata> createRemoteStore(std::string storeId, std::string role);

    // The id the relay knows a store by: "_system:<userId>" for the system store of a signed-in
    // user, every other id unchanged.
    static std::string getRemoteStoreId(const std::string& storeId, const std::optional<std::string>& userId);

    // Listeners of a store, called one after another by notifyChange(). The returned listener id
    // is a fresh upper-case UUID.
    std::string addChangeListener(const std::string& storeId, ChangeListener listener);
    void removeChangeListener(const std::string& storeId, const std::string& listenerId);
    // Awaits every listener of the store registered when it starts, one after another.
    Task<void> notifyChange(std::string storeId, std::string key);
    // Replaces the listener told of keys an opening repaired, which then tells the change
    // listeners itself (the bridge tells subscriptions first, as for a remote change).
    void setRepairListener(ChangeListener listener) { repairListener_ = std::move(listener); }
    // Replaces the listener told, as its own task, of each key whose document file an open store
    // found damaged (Store::setOnDamageFound), so that sync can ask the peers for it again.
    void setDamageListener(ChangeListener listener) { damageListener_ = std::move(listener); }

    // The system store and its owner, and the claiming or replacing of it for a signed-in user.
    // User ids must be plain path components (DataDirectoryError otherwise), since an owner's
    // id becomes part of the archived store's folder name.
    Task<std::shared_ptr<Store>> getSystemStore();
    Task<std::optional<std::string>> getSystemStoreOwner();
    Task<void> claimSystemStore(std::string userId);
    Task<void> archiveSystemStoreAndCreateNew(std::string newUserId);

private:
    static constexpr const char* logTag = "StoreManager";

    // One open of a store in progress; callers asking for the same id wait for its result.
    struct PendingOpen {
        explicit PendingOpen(const asio::any_io_executor& executor);
        void finish(std::shared_ptr<Store> store);
        Task<std::shared_ptr<Store>> result();

        asio::steady_timer wakeUp;
        bool finished = false;
        std::shared_ptr<Store> store;
    };

    Task<StoreMetadata> createStoreWithId(std::string storeId, std::string name, std::set<std::string> tags,
                                          bool isOfflineOnly, std::optional<std::string> ownerUserId,
                                          bool writeMetaDocument);
    // Creates the folder, writes metadata.json and opens the store of a freshly inserted row.
    std::shared_ptr<Store> makeStoreFolder(const StoreMetadata& record);
    Task<std::shared_ptr<Store>> openStore(std::string storeId, StoreMetadata record);
    Task<void> announceRepairs(std::string storeId, std::vector<std::string> keys);
    void setupMetadataCallback(Store& store, const std::string& storeId, const asio::any_io_executor& executor);
    void setupDamageCallback(Store& store, const std::string& storeId, const asio::any_io_executor& executor);
    static Task<void> announceDamage(std::weak_ptr<StoreManager> manager, std::string storeId, std::string key);
    static Task<void> applyMetadataFromCallback(std::weak_ptr<StoreManager> manager, std::string storeId,
                                                SyncedStoreMetadata syncedMeta);
    Task<void> applyMetadataFromSync(std::string storeId, SyncedStoreMetadata syncedMeta);
    Task<void> syncStoresFromDisk();
    Task<StoreMetadata> createSystemStore(std::optional<std::string> ownerUserId);

    // One row of table `stores` for `record`; with `keepExistingRow` a row of the same id is left
    // as it is instead of failing the insert.
    void insertRegistryRow(const StoreMetadata& record, bool keepExistingRow);
    // Throws StoreError::invalidStoreId unless the id can name a store folder.
    static void requireStoreFolderName(const std::string& storeId);

    std::shared_ptr<Store> cachedStore(const std::string& storeId) const;
    std::filesystem::path storeDirectory(const std::string& storeId) const;
    // Reads stores/<id>/metadata.json, changes it with `change` and writes it back; skipped
    // when the file cannot be read or decoded. Returns whether it was written.
    bool rewriteMetadataFile(const std::filesystem::path& directory,
                             const std::function<void(StoreMetadata&)>& change);

    static void noteRegistryWrite(void* manager, int, const char*, const char*, long long);

    std::filesystem::path dataDirectory_;
    SQLite::Database platformDB_;
    // Made once the database is in its journal mode; sees commits of other connections.
    std::unique_ptr<DatabaseChangeWatch> registryWatch_;
    std::uint64_t registryGeneration_ = 0;
    // The rows listStores() read last, and the registry generation they belong to. Every request
    // of a page with a view reads the list, so reading the database each time would dominate it.
    std::vector<StoreMetadata> storeList_;
    std::optional<std::uint64_t> storeListGeneration_;
    std::map<std::string, std::shared_ptr<Store>> stores_;
    std::map<std::string, std::shared_ptr<PendingOpen>> opening_;
    std::map<std::string, std::map<std::string, ChangeListener>> changeListeners_;
    ChangeListener repairListener_;
    ChangeListener damageListener_;
    std::map<std::string, std::exception_ptr> openFailures_;
};

}  // namespace folivar
