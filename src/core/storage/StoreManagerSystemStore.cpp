/*
 * Looks after the one store with the fixed id systemStoreId, from start-up through changes of
 * user. Start-up first brings the registry in line with the folders on disk, then opens the system
 * store or makes one without an owner. At sign-in, an unowned store is claimed in place, while one
 * owned by somebody else is moved to an id that carries the owner's name, which frees the fixed id
 * for a new store. Cache, folder, metadata.json and registry row have to change together.
 */
#include "core/storage/StoreManager.h"

#include "core/storage/DataDirectoryError.h"
#include "core/storage/StoreError.h"
#include "core/storage/StoreMetadataFile.h"
#include "platform/Log.h"
#include "platform/PlainPathComponent.h"

#include <system_error>

// The system store: made at start-up (after registering store folders the registry lacks),
// claimed by the first user who signs in, archived when another user signs in.

namespace folivar {

namespace fs = std::filesystem;

namespace {

// A user id can later become part of a folder name, when the store is archived, so it is checked
// before it is recorded as owner.
void requireUserFolderName(const std::string& userId) {
    if (!isPlainPathComponent(userId)) throw DataDirectoryError::invalidUserId(userId);
}

}  // namespace

Task<void> StoreManager::bootstrapSystemStore() {
    // Must come first: getStore() reads the folder and not the registry, so it would return a
    // system store that has no row and the row would stay missing.
    co_await syncStoresFromDisk();
    const std::shared_ptr<Store> existing = co_await getStore(systemStoreId);
    if (existing) co_return;
    co_await createSystemStore(std::nullopt);
    log(logTag, "Bootstrapped system store");
}

// The last argument asks for the meta document to be written at once, which createRemoteStore()
// does not do.
Task<StoreMetadata> StoreManager::createSystemStore(std::optional<std::string> ownerUserId) {
    // A braced list cannot be written inside the co_await (see Task).
    std::set<std::string> tags{"_internal"};
    co_return co_await createStoreWithId(systemStoreId, "System", std::move(tags), false, std::move(ownerUserId), true);
}

Task<void> StoreManager::syncStoresFromDisk() {
    const auto storesFolder = dataDirectory_ / "stores";
    std::error_code error;
    if (!fs::exists(storesFolder, error)) co_return;

    // The names are gathered before the first co_await, so no directory iterator is held while
    // other tasks may change the folder.
    std::vector<std::string> names;
    for (fs::directory_iterator it(storesFolder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    // A listing that broke off registers nothing, not even the names already read.
    if (error) {
        log(logTag, "Failed to sync stores from disk: " + error.message());
        co_return;
    }

    const auto registered = co_await listStores();
    std::set<std::string> knownIds;
    for (const auto& record : registered) knownIds.insert(record.id);

    for (const auto& name : names) {
        // Folder names are compared with registry ids, so a store's folder must be named after its
        // id.
        if (name.starts_with(".") || knownIds.contains(name)) continue;
        const auto record = StoreMetadataFile::read(storesFolder / name);
        if (!record) continue;
        try {
            insertRegistryRow(*record, true);
        } catch (const std::exception& failure) {
            // Stops at the first failed insert; rows added before it stay.
            log(logTag, std::string("Failed to sync stores from disk: ") + failure.what());
            co_return;
        }
        log(logTag, "Registered store from disk: " + record->id);
    }
}

// For user "u1" the id "_system" becomes "_system:u1", so the system stores of two users get
// different ids. Other ids, and calls without a user, pass through unchanged.
std::string StoreManager::getRemoteStoreId(const std::string& storeId, const std::optional<std::string>& userId) {
    if (storeId == systemStoreId && userId) return std::string(systemStoreId) + ":" + *userId;
    return storeId;
}

Task<std::shared_ptr<Store>> StoreManager::getSystemStore() { co_return co_await getStore(systemStoreId); }

// Gives nullopt both when the store cannot be had and when it has no owner.
Task<std::optional<std::string>> StoreManager::getSystemStoreOwner() {
    const auto store = co_await getStore(systemStoreId);
    if (!store) co_return std::nullopt;
    co_return store->metadata().ownerUserId;
}

Task<void> StoreManager::claimSystemStore(std::string userId) {
    requireUserFolderName(userId);
    const auto store = co_await getStore(systemStoreId);
    if (!store) throw StoreError::storeNotFound(systemStoreId);

    // A changed copy is handed back to the store, and the file is later written from the store's
    // own record, so both hold the same values.
    auto record = store->metadata();
    record.ownerUserId = userId;
    store->updateMetadata(record);
    SQLite::Statement update(platformDB_, "UPDATE stores SET owner_user_id = ? WHERE id = ?");
    update.bind(1, userId);
    update.bind(2, systemStoreId);
    update.exec();
    StoreMetadataFile::write(storeDirectory(systemStoreId), store->metadata());
    log(logTag, "Claimed system store for user: " + userId);
}

// With owner "u1" and new user "u2", the folder moves to "_system:u1" and "u2" gets a fresh
// "_system". If "u1" signs in again while still the owner, nothing happens.
Task<void> StoreManager::archiveSystemStoreAndCreateNew(std::string newUserId) {
    requireUserFolderName(newUserId);
    const auto store = co_await getStore(systemStoreId);
    if (store) {
        const auto owner = store->metadata().ownerUserId;
        if (!owner) {
            co_await claimSystemStore(newUserId);
            co_return;
        }
        if (*owner == newUserId) co_return;

        // The archived store keeps its data under "_system:<previous owner>", a folder name.
        const auto archivedId = std::string(systemStoreId) + ":" + *owner;
        requireStoreFolderName(archivedId);
        const auto archivedDirectory = storeDirectory(archivedId);
        // Checked before anything changes, since a rename can replace an empty folder on POSIX
        // systems. symlink_status() does not follow links, so a dangling link also counts as
        // taken.
        if (fs::exists(fs::symlink_status(archivedDirectory))) {
            throw fs::filesystem_error("archived system store folder exists", archivedDirectory,
                                       std::make_error_code(std::errc::file_exists));
        }
        // Dropped from the cache so that getStore() does not hand out a store tied to the old
        // path. Erasing the pending entry keeps an open still under way from putting it back.
        // There is no co_await from here to createSystemStore().
        stores_.erase(systemStoreId);
        opening_.erase(systemStoreId);
        fs::rename(storeDirectory(systemStoreId), archivedDirectory);
        // The id in the file must match the new folder name, because syncStoresFromDisk() compares
        // folder names but registers the id it reads from the file.
        rewriteMetadataFile(archivedDirectory, [&](StoreMetadata& record) { record.id = archivedId; });
        // Moves the row off the system id before createSystemStore() inserts a new one under it.
        SQLite::Statement update(platformDB_, "UPDATE stores SET id = ? WHERE id = ?");
        update.bind(1, archivedId);
        update.bind(2, systemStoreId);
        update.exec();
        log(logTag, "Archived system store to: " + archivedId);
    }
    co_await createSystemStore(newUserId);
    log(logTag, "Created new system store for user: " + newUserId);
}

}  // namespace folivar
