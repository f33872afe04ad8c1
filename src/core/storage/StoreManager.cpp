#include "core/storage/StoreManager.h"

#include "core/index/WalIndexVfs.h"
#include "core/storage/StoreError.h"
#include "core/storage/StoreTagsColumn.h"
#include "platform/Log.h"
#include "platform/OwnerOnly.h"
#include "platform/PlainPathComponent.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

// The registry (table `stores` of platform.sqlite) and the cache of open stores. The rest of
// the class: StoreManagerCreation.cpp, StoreManagerOpening.cpp, StoreManagerMetadata.cpp,
// StoreManagerSystemStore.cpp and StoreManagerListeners.cpp.

namespace folivar {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

StoreManager::StoreManager(fs::path dataDirectory)
    : dataDirectory_(std::move(dataDirectory)),
      platformDB_((dataDirectory_ / "platform.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0,
                  WalIndexVfs::name()) {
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

void StoreManager::insertRegistryRow(const StoreMetadata& record, bool keepExistingRow) {
    const auto encodedTags = StoreTagsColumn::encode(record.tags);
    SQLite::Statement insert(platformDB_, std::string(keepExistingRow ? "INSERT OR IGNORE" : "INSERT") +
                                              " INTO stores (id, name, tags, is_offline_only, created_at, owner_user_id) "
                                              "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, record.id);
    insert.bind(2, record.name);
    insert.bind(3, encodedTags);
    insert.bind(4, record.isOfflineOnly ? 1 : 0);
    insert.bind(5, static_cast<std::int64_t>(StoreMetadata::millisecondsSince1970(record.createdAt)));
    bindOwner(insert, 6, record.ownerUserId);
    insert.exec();
}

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
            records.push_back(StoreMetadata{id.getString(), name.getString(), StoreTagsColumn::decode(tags.getString()),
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
    auto records = co_await listStores();
    std::erase_if(records, [](const StoreMetadata& record) { return record.id == systemStoreId; });
    co_return records;
}

void StoreManager::requireStoreFolderName(const std::string& storeId) {
    if (!isPlainPathComponent(storeId)) throw StoreError::invalidStoreId(storeId);
}

fs::path StoreManager::storeDirectory(const std::string& storeId) const { return dataDirectory_ / "stores" / storeId; }

std::shared_ptr<Store> StoreManager::cachedStore(const std::string& storeId) const {
    auto found = stores_.find(storeId);
    return found == stores_.end() ? nullptr : found->second;
}

void StoreManager::cleanup() {
    changeListeners_ = {};
    stores_ = {};
    opening_ = {};
    log(logTag, "Cleaned up all state");
}

}  // namespace folivar
