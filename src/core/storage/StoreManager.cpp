#include "core/storage/StoreManager.h"

#include "core/storage/DataDirectoryError.h"
#include "core/storage/StoreError.h"
#include "platform/AtomicFile.h"
#include "platform/Base64.h"
#include "platform/Log.h"
#include "platform/OwnerOnly.h"
#include "platform/PlainPathComponent.h"
#include "platform/Uuid.h"
#include "platform/WorkerPool.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <utf8proc.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace folivar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "StoreManager";
constexpr const char* kMetadataFileName = "metadata.json";

// The `tags` column: a JSON array of the tags, as base64 of its UTF-8 text.
std::string encodeTags(const std::set<std::string>& tags) {
    boost::json::array array;
    for (const auto& tag : tags) array.emplace_back(tag);
    return Base64::encode(boost::json::serialize(array));
}

// The tags of a `tags` column; an empty set when it is not base64 of a JSON array of strings.
std::set<std::string> decodeTags(const std::string& column) {
    const auto bytes = Base64::decode(column);
    if (!bytes) return {};
    boost::system::error_code error;
    const auto json = boost::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                         error);
    if (error || !json.is_array()) return {};
    std::set<std::string> tags;
    for (const auto& element : json.get_array()) {
        if (!element.is_string()) return {};
        tags.emplace(element.get_string());
    }
    return tags;
}

// The record of a metadata.json, or nothing when it is missing, unreadable or does not decode.
std::optional<StoreMetadata> readMetadataFile(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    try {
        return StoreMetadata::decode(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Replaced atomically: a crash while it is written must not leave a store that cannot open.
void writeMetadataFile(const fs::path& directory, const StoreMetadata& record) {
    AtomicFile::write(directory / kMetadataFileName, record.encode());
}

void requireStoreFolderName(const std::string& storeId) {
    if (!isPlainPathComponent(storeId)) throw StoreError::invalidStoreId(storeId);
}

void requireUserFolderName(const std::string& userId) {
    if (!isPlainPathComponent(userId)) throw DataDirectoryError::invalidUserId(userId);
}

bool hasColumn(SQLite::Database& database, const std::string& column) {
    SQLite::Statement columns(database, "PRAGMA table_info(stores)");
    while (columns.executeStep()) {
        if (columns.getColumn("name").getString() == column) return true;
    }
    return false;
}

void bindOwner(SQLite::Statement& statement, int index, const std::optional<std::string>& owner) {
    if (owner) {
        statement.bind(index, *owner);
    } else {
        statement.bind(index);
    }
}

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

// ["a", "b"]: each tag in double quotes, separated by ", ", in brackets.
std::string tagListText(const std::vector<std::string>& tags) {
    std::string text = "[";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + tags[i] + "\"";
    }
    return text + "]";
}

}  // namespace

// ---- Opening ----

StoreManager::StoreManager(fs::path dataDirectory)
    : dataDirectory_(std::move(dataDirectory)),
      platformDB_((dataDirectory_ / "platform.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    // The shell makes the namespace folder; whoever made it, only its user may look inside.
    OwnerOnly::restrictFolder(dataDirectory_);
    OwnerOnly::restrictDatabaseFiles(dataDirectory_ / "platform.sqlite");
    // Every page request with a view asks whether another connection changed the registry; with
    // write-ahead logging that is a look at shared memory instead of file locks (see
    // DatabaseChangeWatch). synchronous=FULL keeps a commit that returned on disk through a
    // power loss, as the rollback journal did.
    platformDB_.exec("PRAGMA journal_mode=WAL");
    platformDB_.exec("PRAGMA synchronous=FULL");
    platformDB_.exec(
        "CREATE TABLE IF NOT EXISTS stores ("
        "id TEXT PRIMARY KEY, "
        "name TEXT NOT NULL, "
        "tags TEXT NOT NULL, "
        "created_at INTEGER NOT NULL)");
    if (!hasColumn(platformDB_, "is_offline_only")) {
        platformDB_.exec("ALTER TABLE stores ADD COLUMN is_offline_only INTEGER NOT NULL DEFAULT 0");
    }
    if (!hasColumn(platformDB_, "owner_user_id")) {
        platformDB_.exec("ALTER TABLE stores ADD COLUMN owner_user_id TEXT");
    }
    // Every row this connection inserts, updates or deletes moves the generation on, whichever
    // operation wrote it; commits of other connections show through the watch instead.
    sqlite3_update_hook(platformDB_.getHandle(), &StoreManager::noteRegistryWrite, this);
    registryWatch_ = std::make_unique<DatabaseChangeWatch>(platformDB_);
}

void StoreManager::noteRegistryWrite(void* manager, int, const char*, const char*, long long) {
    ++static_cast<StoreManager*>(manager)->registryGeneration_;
}

std::uint64_t StoreManager::registryGeneration() {
    try {
        if (registryWatch_->changedSinceLastLook()) ++registryGeneration_;
    } catch (const std::exception&) {
        // Unknown state: count it as a change, so nothing kept is trusted.
        ++registryGeneration_;
    }
    return registryGeneration_;
}

fs::path StoreManager::storeDirectory(const std::string& storeId) const { return dataDirectory_ / "stores" / storeId; }

std::shared_ptr<Store> StoreManager::cachedStore(const std::string& storeId) const {
    auto found = stores_.find(storeId);
    return found == stores_.end() ? nullptr : found->second;
}

// ---- Creating ----

Task<StoreMetadata> StoreManager::createStore(std::string name, std::set<std::string> tags, bool isOfflineOnly) {
    const auto executor = co_await asio::this_coro::executor;
    StoreMetadata record{Uuid::random().string(),         std::move(name), std::move(tags), isOfflineOnly,
                         std::chrono::system_clock::now(), std::nullopt};
    const auto encodedTags = encodeTags(record.tags);

    SQLite::Statement insert(platformDB_,
                             "INSERT INTO stores (id, name, tags, is_offline_only, created_at) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, record.id);
    insert.bind(2, record.name);
    insert.bind(3, encodedTags);
    insert.bind(4, record.isOfflineOnly ? 1 : 0);
    insert.bind(5, static_cast<std::int64_t>(StoreMetadata::millisecondsSince1970(record.createdAt)));
    insert.exec();

    auto store = makeStoreFolder(record);
    stores_[record.id] = store;
    co_await store->writeMetaDocument();
    setupMetadataCallback(*store, record.id, executor);
    co_return record;
}

Task<StoreMetadata> StoreManager::createStoreWithId(std::string storeId, std::string name, std::set<std::string> tags,
                                                    bool isOfflineOnly, std::optional<std::string> ownerUserId,
                                                    bool writeMetaDocument) {
    requireStoreFolderName(storeId);
    const auto executor = co_await asio::this_coro::executor;
    StoreMetadata record{std::move(storeId), std::move(name), std::move(tags), isOfflineOnly,
                         std::chrono::system_clock::now(), std::move(ownerUserId)};
    const auto encodedTags = encodeTags(record.tags);

    SQLite::Statement insert(platformDB_,
                             "INSERT INTO stores (id, name, tags, is_offline_only, created_at, owner_user_id) "
                             "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, record.id);
    insert.bind(2, record.name);
    insert.bind(3, encodedTags);
    insert.bind(4, record.isOfflineOnly ? 1 : 0);
    insert.bind(5, static_cast<std::int64_t>(StoreMetadata::millisecondsSince1970(record.createdAt)));
    bindOwner(insert, 6, record.ownerUserId);
    insert.exec();

    auto store = makeStoreFolder(record);
    stores_[record.id] = store;
    setupMetadataCallback(*store, record.id, executor);
    if (writeMetaDocument) co_await store->writeMetaDocument();
    co_return record;
}

std::shared_ptr<Store> StoreManager::makeStoreFolder(const StoreMetadata& record) {
    const auto directory = storeDirectory(record.id);
    OwnerOnly::createFolder(directory);
    writeMetadataFile(directory, record);
    auto store = std::make_shared<Store>(record, directory);
    // The registry row already names the store; after a power loss its folder, and what the
    // opening made in it, must still be there. Each new entry is made durable in its parent.
    AtomicFile::syncFolder(directory);
    AtomicFile::syncFolder(directory.parent_path());
    AtomicFile::syncFolder(dataDirectory_);
    return store;
}

// ---- Listing ----

Task<std::vector<StoreMetadata>> StoreManager::listStores() {
    const auto generation = registryGeneration();
    if (storeListGeneration_ == generation) co_return storeList_;
    std::vector<StoreMetadata> records;
    try {
        SQLite::Statement select(platformDB_, "SELECT id, name, tags, is_offline_only, created_at FROM stores");
        while (select.executeStep()) {
            const auto id = select.getColumn(0);
            const auto name = select.getColumn(1);
            const auto tags = select.getColumn(2);
            const auto offline = select.getColumn(3);
            const auto created = select.getColumn(4);
            // NULLs, and values of another type that only a damaged or foreign database holds.
            if (!id.isText() || !name.isText() || !tags.isText() || !created.isInteger()) continue;
            records.push_back(StoreMetadata{id.getString(), name.getString(), decodeTags(tags.getString()),
                                            offline.isInteger() && offline.getInt64() == 1,
                                            StoreMetadata::fromMillisecondsSince1970(created.getInt64()),
                                            std::nullopt});
        }
    } catch (const std::exception&) {
        records.clear();
        co_return records;
    }
    storeList_ = records;
    storeListGeneration_ = generation;
    co_return records;
}

Task<std::vector<StoreMetadata>> StoreManager::listStoresForApp() {
    auto listing = listStores();
    auto records = co_await std::move(listing);
    std::erase_if(records, [](const StoreMetadata& record) { return record.id == systemStoreId; });
    co_return records;
}

// ---- Opening on demand ----

StoreManager::PendingOpen::PendingOpen(const asio::any_io_executor& executor)
    : wakeUp(executor, asio::steady_timer::time_point::max()) {}

void StoreManager::PendingOpen::finish(std::shared_ptr<Store> opened) {
    finished = true;
    store = std::move(opened);
    wakeUp.cancel();
}

Task<std::shared_ptr<Store>> StoreManager::PendingOpen::result() {
    while (!finished) {
        boost::system::error_code cancelled;
        co_await wakeUp.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    co_return store;
}

Task<std::shared_ptr<Store>> StoreManager::getStore(std::string storeId) {
    if (auto store = cachedStore(storeId)) co_return store;
    if (!isPlainPathComponent(storeId)) co_return nullptr;
    if (auto inFlight = opening_.find(storeId); inFlight != opening_.end()) {
        const auto pending = inFlight->second;
        auto waiting = pending->result();
        co_return co_await std::move(waiting);
    }
    auto record = readMetadataFile(storeDirectory(storeId) / kMetadataFileName);
    if (!record) co_return nullptr;
    auto opening = openStore(storeId, std::move(*record));
    co_return co_await std::move(opening);
}

Task<std::shared_ptr<Store>> StoreManager::openStore(std::string storeId, StoreMetadata record) {
    const auto executor = co_await asio::this_coro::executor;
    const auto pending = std::make_shared<PendingOpen>(executor);
    opening_[storeId] = pending;

    // Opening loads every indexed document, which can take long for a big store: it runs on the
    // worker pool while the manager serves other calls. Nobody else sees the store until then.
    std::shared_ptr<Store> store;
    try {
        auto open = [record = std::move(record), directory = storeDirectory(storeId)]() {
            return std::make_shared<Store>(record, directory);
        };
        auto opened = runOnWorkerPool(std::move(open));
        store = co_await std::move(opened);
    } catch (const std::exception&) {
        store = nullptr;
    }

    // A deleteStore() or cleanup() while the open ran drops the pending entry: the store then
    // goes to this open's callers but not into the cache, so a deleted store does not come back.
    auto entry = opening_.find(storeId);
    const bool stillWanted = entry != opening_.end() && entry->second == pending;
    if (stillWanted) opening_.erase(entry);
    if (store) {
        if (auto cached = cachedStore(storeId)) {
            store = cached;
        } else if (stillWanted) {
            stores_[storeId] = store;
        }
        setupMetadataCallback(*store, storeId, executor);
    }
    pending->finish(store);
    co_return store;
}

// ---- Metadata callback and synced metadata ----

void StoreManager::setupMetadataCallback(Store& store, const std::string& storeId,
                                         const asio::any_io_executor& executor) {
    std::weak_ptr<StoreManager> manager = weak_from_this();
    store.setOnMetadataChange([manager, storeId, executor](const SyncedStoreMetadata& syncedMeta) {
        // The store calls this from its own step; the registry update runs later as its own task.
        asio::co_spawn(executor, applyMetadataFromCallback(manager, storeId, syncedMeta), asio::detached);
    });
}

Task<void> StoreManager::applyMetadataFromCallback(std::weak_ptr<StoreManager> manager, std::string storeId,
                                                   SyncedStoreMetadata syncedMeta) {
    const auto strong = manager.lock();
    if (!strong) co_return;
    auto applying = strong->applyMetadataFromSync(std::move(storeId), std::move(syncedMeta));
    co_await std::move(applying);
}

Task<void> StoreManager::applyMetadataFromSync(std::string storeId, SyncedStoreMetadata syncedMeta) {
    log(kTag, "Applying synced metadata for " + storeId + ": name=" + syncedMeta.name +
                  ", tags=" + tagListText(syncedMeta.tags));
    const std::set<std::string> tags(syncedMeta.tags.begin(), syncedMeta.tags.end());
    try {
        const auto encodedTags = encodeTags(tags);
        SQLite::Statement update(platformDB_, "UPDATE stores SET name = ?, tags = ? WHERE id = ?");
        update.bind(1, syncedMeta.name);
        update.bind(2, encodedTags);
        update.bind(3, storeId);
        update.exec();
    } catch (const std::exception& failure) {
        log(kTag, std::string("Failed to update DB for synced metadata: ") + failure.what());
        co_return;
    }
    if (isPlainPathComponent(storeId)) {
        try {
            rewriteMetadataFile(storeDirectory(storeId), [&](StoreMetadata& record) {
                record.name = syncedMeta.name;
                record.tags = tags;
            });
        } catch (const std::exception& failure) {
            log(kTag, std::string("Failed to update metadata.json for synced metadata: ") + failure.what());
        }
    }
    if (auto store = cachedStore(storeId)) {
        store->updateName(syncedMeta.name);
        store->updateTags(tags);
    }
}

bool StoreManager::rewriteMetadataFile(const fs::path& directory, const std::function<void(StoreMetadata&)>& change) {
    auto record = readMetadataFile(directory / kMetadataFileName);
    if (!record) return false;
    change(*record);
    writeMetadataFile(directory, *record);
    return true;
}

// ---- Updating and deleting ----

Task<void> StoreManager::updateStoreName(std::string storeId, std::string name) {
    requireStoreFolderName(storeId);
    SQLite::Statement update(platformDB_, "UPDATE stores SET name = ? WHERE id = ?");
    update.bind(1, name);
    update.bind(2, storeId);
    update.exec();
    rewriteMetadataFile(storeDirectory(storeId), [&](StoreMetadata& record) { record.name = name; });
    if (auto store = cachedStore(storeId)) {
        store->updateName(name);
        co_await store->writeMetaDocument();
    }
}

Task<void> StoreManager::updateStoreTags(std::string storeId, std::set<std::string> tags) {
    requireStoreFolderName(storeId);
    const auto encodedTags = encodeTags(tags);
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
    if (auto store = cachedStore(storeId)) store->updateOfflineOnly(isOfflineOnly);
    co_return;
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

// ---- Scanning and clean-up ----

Task<std::vector<StoreManager::ScanResult>> StoreManager::scanAll(std::vector<std::string> storeIds, ScanQuery query) {
    std::vector<ScanResult> results;
    for (const auto& storeId : storeIds) {
        auto opening = getStore(storeId);
        const auto store = co_await std::move(opening);
        if (!store) continue;
        auto scanning = store->scan(query);
        auto rows = co_await std::move(scanning);
        for (auto& [key, value] : rows) results.push_back(ScanResult{storeId, std::move(key), std::move(value)});
    }
    co_return results;
}

void StoreManager::cleanup() {
    changeListeners_ = {};
    stores_ = {};
    opening_ = {};
    log(kTag, "Cleaned up all state");
}

// ---- System store and registration from disk ----

Task<void> StoreManager::bootstrapSystemStore() {
    auto registering = syncStoresFromDisk();
    co_await std::move(registering);
    auto opening = getStore(systemStoreId);
    const std::shared_ptr<Store> existing = co_await std::move(opening);
    if (existing) co_return;
    auto creating = createSystemStore(std::nullopt);
    co_await std::move(creating);
    log(kTag, "Bootstrapped system store");
}

Task<StoreMetadata> StoreManager::createSystemStore(std::optional<std::string> ownerUserId) {
    auto creating = createStoreWithId(systemStoreId, "System", {"_internal"}, false, std::move(ownerUserId), true);
    co_return co_await std::move(creating);
}

Task<void> StoreManager::syncStoresFromDisk() {
    const auto storesFolder = dataDirectory_ / "stores";
    std::error_code error;
    if (!fs::exists(storesFolder, error)) co_return;

    std::vector<std::string> names;
    for (fs::directory_iterator it(storesFolder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) {
        log(kTag, "Failed to sync stores from disk: " + error.message());
        co_return;
    }

    auto listing = listStores();
    const auto registered = co_await std::move(listing);
    std::set<std::string> knownIds;
    for (const auto& record : registered) knownIds.insert(record.id);

    for (const auto& name : names) {
        if (name.starts_with(".") || knownIds.contains(name)) continue;
        const auto record = readMetadataFile(storesFolder / name / kMetadataFileName);
        if (!record) continue;
        try {
            const auto encodedTags = encodeTags(record->tags);
            SQLite::Statement insert(platformDB_,
                                     "INSERT OR IGNORE INTO stores "
                                     "(id, name, tags, is_offline_only, created_at, owner_user_id) "
                                     "VALUES (?, ?, ?, ?, ?, ?)");
            insert.bind(1, record->id);
            insert.bind(2, record->name);
            insert.bind(3, encodedTags);
            insert.bind(4, record->isOfflineOnly ? 1 : 0);
            insert.bind(5, static_cast<std::int64_t>(StoreMetadata::millisecondsSince1970(record->createdAt)));
            bindOwner(insert, 6, record->ownerUserId);
            insert.exec();
        } catch (const std::exception& failure) {
            log(kTag, std::string("Failed to sync stores from disk: ") + failure.what());
            co_return;
        }
        log(kTag, "Registered store from disk: " + record->id);
    }
}

// ---- Remote stores ----

Task<StoreMetadata> StoreManager::createRemoteStore(std::string storeId, std::string role) {
    auto opening = getStore(storeId);
    const std::shared_ptr<Store> existing = co_await std::move(opening);
    if (existing) {
        // The open may have finished after a deleteStore() or cleanup() that dropped the store.
        const auto cached = cachedStore(storeId);
        if (!cached) throw StoreError::storeNotFound(storeId);
        co_return cached->metadata();
    }
    auto name = "Store " + firstCharacters(storeId, 8);
    auto creating = createStoreWithId(storeId, std::move(name), {}, false, std::nullopt, false);
    auto record = co_await std::move(creating);
    log(kTag, "Created remote store: " + storeId + " (role: " + role + ")");
    co_return record;
}

std::string StoreManager::getRemoteStoreId(const std::string& storeId, const std::optional<std::string>& userId) {
    if (storeId == systemStoreId && userId) return std::string(systemStoreId) + ":" + *userId;
    return storeId;
}

// ---- Change listeners ----

std::string StoreManager::addChangeListener(const std::string& storeId, ChangeListener listener) {
    auto listenerId = Uuid::random().string();
    changeListeners_[storeId].emplace(listenerId, std::move(listener));
    log(kTag, "Added change listener " + listenerId + " for store " + storeId);
    return listenerId;
}

void StoreManager::removeChangeListener(const std::string& storeId, const std::string& listenerId) {
    if (auto listeners = changeListeners_.find(storeId); listeners != changeListeners_.end()) {
        listeners->second.erase(listenerId);
    }
    log(kTag, "Removed change listener " + listenerId + " for store " + storeId);
}

Task<void> StoreManager::notifyChange(std::string storeId, std::string key) {
    const auto found = changeListeners_.find(storeId);
    if (found == changeListeners_.end()) {
        log(kTag, "No listeners for store " + storeId);
        co_return;
    }
    // A copy: listeners added or removed while we wait on one do not change this round.
    const auto listeners = found->second;
    log(kTag, "Notifying " + std::to_string(listeners.size()) + " listeners for " + storeId + "/" + key);
    for (const auto& [listenerId, listener] : listeners) {
        log(kTag, "Calling listener " + listenerId);
        try {
            auto calling = listener(storeId, key);
            co_await std::move(calling);
        } catch (const std::exception&) {
            // A listener has no way to report a failure; the others still hear of the change.
        }
    }
}

// ---- The system store of a signed-in user ----

Task<std::shared_ptr<Store>> StoreManager::getSystemStore() {
    auto opening = getStore(systemStoreId);
    co_return co_await std::move(opening);
}

Task<std::optional<std::string>> StoreManager::getSystemStoreOwner() {
    auto opening = getStore(systemStoreId);
    const auto store = co_await std::move(opening);
    if (!store) co_return std::nullopt;
    co_return store->metadata().ownerUserId;
}

Task<void> StoreManager::claimSystemStore(std::string userId) {
    requireUserFolderName(userId);
    auto opening = getStore(systemStoreId);
    const auto store = co_await std::move(opening);
    if (!store) throw StoreError::storeNotFound(systemStoreId);

    auto record = store->metadata();
    record.ownerUserId = userId;
    store->updateMetadata(record);
    SQLite::Statement update(platformDB_, "UPDATE stores SET owner_user_id = ? WHERE id = ?");
    update.bind(1, userId);
    update.bind(2, systemStoreId);
    update.exec();
    writeMetadataFile(storeDirectory(systemStoreId), store->metadata());
    log(kTag, "Claimed system store for user: " + userId);
}

Task<void> StoreManager::archiveSystemStoreAndCreateNew(std::string newUserId) {
    requireUserFolderName(newUserId);
    auto opening = getStore(systemStoreId);
    const auto store = co_await std::move(opening);
    if (store) {
        const auto owner = store->metadata().ownerUserId;
        if (!owner) {
            auto claiming = claimSystemStore(newUserId);
            co_await std::move(claiming);
            co_return;
        }
        if (*owner == newUserId) co_return;

        // The archived store keeps its data under "_system:<previous owner>", a folder name.
        const auto archivedId = std::string(systemStoreId) + ":" + *owner;
        requireStoreFolderName(archivedId);
        const auto archivedDirectory = storeDirectory(archivedId);
        if (fs::exists(fs::symlink_status(archivedDirectory))) {
            throw fs::filesystem_error("archived system store folder exists", archivedDirectory,
                                       std::make_error_code(std::errc::file_exists));
        }
        stores_.erase(systemStoreId);
        opening_.erase(systemStoreId);
        fs::rename(storeDirectory(systemStoreId), archivedDirectory);
        rewriteMetadataFile(archivedDirectory, [&](StoreMetadata& record) { record.id = archivedId; });
        SQLite::Statement update(platformDB_, "UPDATE stores SET id = ? WHERE id = ?");
        update.bind(1, archivedId);
        update.bind(2, systemStoreId);
        update.exec();
        log(kTag, "Archived system store to: " + archivedId);
    }
    auto creating = createSystemStore(newUserId);
    co_await std::move(creating);
    log(kTag, "Created new system store for user: " + newUserId);
}

}  // namespace folivar
