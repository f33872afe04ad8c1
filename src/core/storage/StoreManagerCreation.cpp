#include "core/storage/StoreManager.h"

#include "core/storage/StoreError.h"
#include "core/storage/StoreMetadataFile.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/OwnerOnly.h"
#include "platform/Uuid.h"

#include <utf8proc.h>

#include <system_error>

// Creating and deleting stores: local ones under a fresh id, and the local side of a store the
// relay lists.

namespace folivar {

namespace fs = std::filesystem;

namespace {

// The first `count` user-perceived characters (grapheme clusters) of `text`. A byte that is not
// part of valid UTF-8 counts as one character.
std::string firstCharacters(const std::string& text, std::size_t count) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t position = 0;
    std::size_t clusters = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (position < text.size()) {
        utf8proc_int32_t codepoint = -1;
        auto used = utf8proc_iterate(bytes + position, static_cast<utf8proc_ssize_t>(text.size() - position), &codepoint);
        if (used <= 0) {
            used = 1;
            codepoint = -1;
        }
        const bool startsCharacter =
            previous < 0 || codepoint < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
        if (startsCharacter) {
            if (clusters == count) break;
            ++clusters;
        }
        if (codepoint < 0) state = 0;
        previous = codepoint;
        position += static_cast<std::size_t>(used);
    }
    return text.substr(0, position);
}

}  // namespace

Task<StoreMetadata> StoreManager::createStore(std::string name, std::set<std::string> tags, bool isOfflineOnly) {
    const auto executor = co_await asio::this_coro::executor;
    StoreMetadata record{Uuid::random().string(),         std::move(name), std::move(tags), isOfflineOnly,
                         std::chrono::system_clock::now(), std::nullopt};
    insertRegistryRow(record, false);

    auto store = makeStoreFolder(record);
    stores_[record.id] = store;
    co_await store->writeMetaDocument();
    setupMetadataCallback(*store, record.id, executor);
    setupDamageCallback(*store, record.id, executor);
    co_return record;
}

Task<StoreMetadata> StoreManager::createStoreWithId(std::string storeId, std::string name, std::set<std::string> tags,
                                                    bool isOfflineOnly, std::optional<std::string> ownerUserId,
                                                    bool writeMetaDocument) {
    requireStoreFolderName(storeId);
    const auto executor = co_await asio::this_coro::executor;
    StoreMetadata record{std::move(storeId), std::move(name), std::move(tags), isOfflineOnly,
                         std::chrono::system_clock::now(), std::move(ownerUserId)};
    insertRegistryRow(record, false);

    auto store = makeStoreFolder(record);
    stores_[record.id] = store;
    setupMetadataCallback(*store, record.id, executor);
    setupDamageCallback(*store, record.id, executor);
    if (writeMetaDocument) co_await store->writeMetaDocument();
    co_return record;
}

std::shared_ptr<Store> StoreManager::makeStoreFolder(const StoreMetadata& record) {
    const auto directory = storeDirectory(record.id);
    OwnerOnly::createFolder(directory);
    StoreMetadataFile::write(directory, record);
    auto store = std::make_shared<Store>(record, directory);
    // The registry row already names the store; after a power loss its folder, and what the
    // opening made in it, must still be there. Each new entry is made durable in its parent.
    AtomicFile::syncFolder(directory);
    AtomicFile::syncFolder(directory.parent_path());
    AtomicFile::syncFolder(dataDirectory_);
    return store;
}

Task<StoreMetadata> StoreManager::createRemoteStore(std::string storeId, std::string role) {
    const std::shared_ptr<Store> existing = co_await getStore(storeId);
    if (existing) {
        // The open may have finished after a deleteStore() or cleanup() that dropped the store.
        const auto cached = cachedStore(storeId);
        if (!cached) throw StoreError::storeNotFound(storeId);
        co_return cached->metadata();
    }
    // A store that is there but does not open is not made anew over its files.
    if (auto failure = openFailure(storeId)) std::rethrow_exception(failure);
    auto name = "Store " + firstCharacters(storeId, 8);
    auto record = co_await createStoreWithId(storeId, std::move(name), std::set<std::string>(), false, std::nullopt,
                                             false);
    log(logTag, "Created remote store: " + storeId + " (role: " + role + ")");
    co_return record;
}

Task<void> StoreManager::deleteStore(std::string storeId) {
    if (storeId == systemStoreId) throw StoreError::systemStoreNotDeletable();
    requireStoreFolderName(storeId);
    stores_.erase(storeId);
    opening_.erase(storeId);

    SQLite::Statement remove(platformDB_, "DELETE FROM stores WHERE id = ?");
    remove.bind(1, storeId);
    remove.exec();

    const auto directory = storeDirectory(storeId);
    if (!fs::exists(fs::symlink_status(directory))) {
        throw fs::filesystem_error("cannot remove store folder", directory,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    fs::remove_all(directory);
    co_return;
}

}  // namespace folivar
