/*
 * Keeps a store's name, tags and offline flag in step across the SQLite row, metadata.json and the
 * cached Store. Local updates write in that order and, for name and tags, then have an open store
 * write its meta document. Synced changes come the other way: a callback on the store spawns a
 * task that ends in applyMetadataFromSync(). Damage notices take the same detour to
 * damageListener_. Both kinds of task hold the manager weakly until they run, so they end quietly
 * once it is gone.
 */
#include "core/storage/StoreManager.h"

#include "core/storage/StoreMetadataFile.h"
#include "core/storage/StoreTagsColumn.h"
#include "platform/Log.h"
#include "platform/PlainPathComponent.h"

// A store's name, tags and offline flag: changed by the user, or by a "_meta" document that
// arrived through sync. Each change goes to the registry row, metadata.json and the open store.

namespace folivar {

namespace fs = std::filesystem;

namespace {

// ["a", "b"]: each tag in double quotes, separated by ", ", in brackets.
std::string tagListText(const std::vector<std::string>& tags) {
    // Quotes inside a tag are not escaped, so the result suits the log line but is not JSON. No
    // tags give "[]".
    std::string text = "[";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + tags[i] + "\"";
    }
    return text + "]";
}

}  // namespace

void StoreManager::setupMetadataCallback(Store& store, const std::string& storeId,
                                         const asio::any_io_executor& executor) {
    // Weak, because the manager's stores_ owns the store and the store owns this callback: a
    // strong pointer would close a cycle and keep both alive.
    std::weak_ptr<StoreManager> manager = weak_from_this();
    store.setOnMetadataChange([manager, storeId, executor](const SyncedStoreMetadata& syncedMeta) {
        // The store calls this from its own step; the registry update runs later as its own task.
        asio::co_spawn(executor, applyMetadataFromCallback(manager, storeId, syncedMeta), asio::detached);
    });
}

void StoreManager::setupDamageCallback(Store& store, const std::string& storeId, const asio::any_io_executor& executor) {
    std::weak_ptr<StoreManager> manager = weak_from_this();
    store.setOnDamageFound([manager, storeId, executor](const std::string& key) {
        // Called from the store's own step; the listener runs later as its own task.
        asio::co_spawn(executor, announceDamage(manager, storeId, key), asio::detached);
    });
}

Task<void> StoreManager::announceDamage(std::weak_ptr<StoreManager> manager, std::string storeId, std::string key) {
    // The strong pointer keeps the manager alive while the listener is awaited.
    const auto strong = manager.lock();
    if (!strong || !strong->damageListener_) co_return;
    // A copy: the listener may be replaced while it runs.
    auto listener = strong->damageListener_;
    try {
        co_await listener(std::move(storeId), std::move(key));
    } catch (const std::exception&) {
    }
}

// Takes its arguments by value: the task starts after the store's callback has returned, when a
// reference to the callback's metadata could dangle.
Task<void> StoreManager::applyMetadataFromCallback(std::weak_ptr<StoreManager> manager, std::string storeId,
                                                   SyncedStoreMetadata syncedMeta) {
    const auto strong = manager.lock();
    if (!strong) co_return;
    co_await strong->applyMetadataFromSync(std::move(storeId), std::move(syncedMeta));
}

Task<void> StoreManager::applyMetadataFromSync(std::string storeId, SyncedStoreMetadata syncedMeta) {
    log(logTag, "Applying synced metadata for " + storeId + ": name=" + syncedMeta.name +
                    ", tags=" + tagListText(syncedMeta.tags));
    // The set drops duplicates and sorts: "b", "a", "b" becomes a, b.
    const std::set<std::string> tags(syncedMeta.tags.begin(), syncedMeta.tags.end());
    // The row goes first. If encoding or the update throws, the file and the open store keep their
    // old values as well.
    try {
        const auto encodedTags = StoreTagsColumn::encode(tags);
        SQLite::Statement update(platformDB_, "UPDATE stores SET name = ?, tags = ? WHERE id = ?");
        update.bind(1, syncedMeta.name);
        update.bind(2, encodedTags);
        update.bind(3, storeId);
        update.exec();
    } catch (const std::exception& failure) {
        log(logTag, std::string("Failed to update DB for synced metadata: ") + failure.what());
        co_return;
    }
    // The id becomes a folder name, so one that is not a plain path component must not reach
    // storeDirectory(). A failed file write is only logged, and the open store is still updated.
    if (isPlainPathComponent(storeId)) {
        try {
            rewriteMetadataFile(storeDirectory(storeId), [&](StoreMetadata& record) {
                record.name = syncedMeta.name;
                record.tags = tags;
            });
        } catch (const std::exception& failure) {
            log(logTag, std::string("Failed to update metadata.json for synced metadata: ") + failure.what());
        }
    }
    // No writeMetaDocument() here, unlike in the local updates: these values have just come from
    // that document.
    if (auto store = cachedStore(storeId)) {
        store->updateName(syncedMeta.name);
        store->updateTags(tags);
    }
}

// Changes the record as it stands on disk, so fields that `change` leaves alone survive. Returns
// false and writes nothing if there is no record. It must stay free of co_await: getStore() relies
// on each write finishing within one step when it clears temporaries.
bool StoreManager::rewriteMetadataFile(const fs::path& directory, const std::function<void(StoreMetadata&)>& change) {
    auto record = StoreMetadataFile::read(directory);
    if (!record) return false;
    change(*record);
    StoreMetadataFile::write(directory, *record);
    return true;
}

Task<void> StoreManager::updateStoreName(std::string storeId, std::string name) {
    requireStoreFolderName(storeId);
    SQLite::Statement update(platformDB_, "UPDATE stores SET name = ? WHERE id = ?");
    update.bind(1, name);
    update.bind(2, storeId);
    update.exec();
    rewriteMetadataFile(storeDirectory(storeId), [&](StoreMetadata& record) { record.name = name; });
    // The new name must be in the store before writeMetaDocument(), which is handed no values. The
    // local pointer keeps the store alive if deleteStore() drops it from the cache during the
    // wait.
    if (auto store = cachedStore(storeId)) {
        store->updateName(name);
        co_await store->writeMetaDocument();
    }
}

Task<void> StoreManager::updateStoreTags(std::string storeId, std::set<std::string> tags) {
    requireStoreFolderName(storeId);
    // Encoded before the statement is made, so a failure to encode leaves row, file and store
    // untouched.
    const auto encodedTags = StoreTagsColumn::encode(tags);
    SQLite::Statement update(platformDB_, "UPDATE stores SET tags = ? WHERE id = ?");
    update.bind(1, encodedTags);
    update.bind(2, storeId);
    update.exec();
    rewriteMetadataFile(storeDirectory(storeId), [&](StoreMetadata& record) { record.tags = tags; });
    if (auto store = cachedStore(storeId)) {
        store->updateTags(tags);
        co_await store->writeMetaDocument();
    }
}

Task<void> StoreManager::updateStoreOfflineOnly(std::string storeId, bool isOfflineOnly) {
    requireStoreFolderName(storeId);
    SQLite::Statement update(platformDB_, "UPDATE stores SET is_offline_only = ? WHERE id = ?");
    update.bind(1, isOfflineOnly ? 1 : 0);
    update.bind(2, storeId);
    update.exec();
    rewriteMetadataFile(storeDirectory(storeId),
                        [&](StoreMetadata& record) { record.isOfflineOnly = isOfflineOnly; });
    // The flag is not followed by a meta document, and applyMetadataFromSync() takes over only
    // name and tags.
    if (auto store = cachedStore(storeId)) store->updateOfflineOnly(isOfflineOnly);
    // Without a co_return this would not be a coroutine, as nothing else here awaits.
    co_return;
}

}  // namespace folivar
