#include "core/index/IndexManager.h"

#include "core/index/WalIndexVfs.h"
#include "platform/OwnerOnly.h"

#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdint>
#include <numeric>

namespace folivar {
namespace {

// The smallest byte string greater than every string that begins with `prefix`, or nothing
// when there is none (the prefix is empty or all 0xFF bytes). Keys compare by bytes (SQLite's
// BINARY collation), so `key >= prefix AND key < successor` is exactly "begins with prefix",
// with no character of the prefix acting as a wildcard, and it can use the primary key.
std::optional<std::string> prefixSuccessor(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    if (prefix.empty()) return std::nullopt;
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t nextInstance() {
    static std::atomic<std::uint64_t> instances{0};
    return ++instances;
}

// The column's text where SQLite keeps it, valid until the statement moves on. (The text is
// asked for before its length, as SQLite wants.)
std::string_view textColumn(SQLite::Statement& statement, int index) {
    const auto column = statement.getColumn(index);
    const char* text = column.getText();
    return std::string_view(text, static_cast<std::size_t>(column.getBytes()));
}

// The rows in byte order of their keys, as SQLite's BINARY collation sorts them. Their order is
// sorted first and each row then moved once: sorting the rows themselves would move a key and
// a stamp's heads at every step.
template <class Row>
std::vector<Row> inKeyOrder(std::vector<Row> rows) {
    const auto byKey = [](const Row& a, const Row& b) { return a.first < b.first; };
    if (std::is_sorted(rows.begin(), rows.end(), byKey)) return rows;
    std::vector<std::uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return byKey(rows[a], rows[b]); });
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (const std::uint32_t row : order) sorted.push_back(std::move(rows[row]));
    return sorted;
}

constexpr const char* kGeneration = "generation";
constexpr const char* kKeysRecorded = "keysRecorded";

bool isInternalKey(std::string_view key) { return !key.empty() && key.front() == '_'; }

IndexedObject readRow(SQLite::Statement& statement) {
    IndexedObject row;
    row.key = statement.getColumn("key").getString();
    if (auto type = statement.getColumn("type"); !type.isNull()) row.type = type.getString();
    row.data = statement.getColumn("data").getString();
    row.updatedAt = statement.getColumn("updatedAt").getInt64();
    return row;
}

// Binds the stamp's heads, file id, file time and file size at `index` and the next three
// places, or four NULLs without one.
void bindStamp(SQLite::Statement& statement, int index, const DocumentStamp* stamp) {
    if (!stamp) {
        for (int i = 0; i < 4; ++i) statement.bind(index + i);
        return;
    }
    statement.bindNoCopy(index, stamp->heads);
    statement.bind(index + 1, static_cast<std::int64_t>(stamp->fileId));
    statement.bind(index + 2, stamp->fileTime);
    statement.bind(index + 3, stamp->fileSize);
}

// The stamp in the four columns from `index` on, or nothing when the row has none. A row
// stamped before file times and sizes were kept reads them as 0, which matches no file.
std::optional<DocumentStamp> readStamp(SQLite::Statement& statement, int index) {
    if (statement.getColumn(index).isNull()) return std::nullopt;
    return DocumentStamp{std::string(textColumn(statement, index)),
                         static_cast<std::uint64_t>(statement.getColumn(index + 1).getInt64()),
                         statement.getColumn(index + 2).getInt64(), statement.getColumn(index + 3).getInt64()};
}

bool hasColumn(SQLite::Database& database, const char* name) {
    SQLite::Statement column(database, "SELECT COUNT(*) FROM pragma_table_info('objects') WHERE name = ?");
    column.bind(1, name);
    return column.executeStep() && column.getColumn(0).getInt() > 0;
}

// The form of the tables below, kept in the database's user_version; raised with every change.
constexpr int kSchemaVersion = 1;

// Whether the index already has every table, column and index: an index this code made says
// so by its number (one made earlier has 0), unless a table was dropped from outside since (it
// is made again, empty, and the store rebuilds its rows).
bool hasCurrentSchema(SQLite::Database& database) {
    if (database.execAndGet("PRAGMA user_version").getInt() < kSchemaVersion) return false;
    return database
               .execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                           "('objects', 'pendingKeys', 'storeState')")
               .getInt() == 3;
}

// Creates the schema before the statements below are prepared against it.
SQLite::Database& prepareSchema(SQLite::Database& database) {
    OwnerOnly::restrictDatabaseFiles(database.getFilename());
    // Write-ahead logging flushes once per commit where the rollback journal flushes three
    // times; with synchronous=FULL a commit that returned is still on disk after a crash or
    // power loss. (The store writes the document file before the row, so a lost row would
    // leave a key unloaded.)
    database.exec("PRAGMA journal_mode=WAL");
    database.exec("PRAGMA synchronous=FULL");
    if (hasCurrentSchema(database)) return database;
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    database.exec(
        "CREATE TABLE IF NOT EXISTS objects ("
        "key TEXT PRIMARY KEY, "
        "type TEXT, "
        "data TEXT NOT NULL, "
        "updatedAt INTEGER NOT NULL, "
        "heads TEXT, "
        "fileId INTEGER, "
        "fileTime INTEGER, "
        "fileSize INTEGER)");
    // An index made before the stamps were kept: its rows get none, and the store fills them.
    if (!hasColumn(database, "heads")) {
        database.exec("ALTER TABLE objects ADD COLUMN heads TEXT");
        database.exec("ALTER TABLE objects ADD COLUMN fileId INTEGER");
    }
    // Stamps from before file times and sizes were kept match no file, so the store reads
    // those documents once and stamps them anew.
    if (!hasColumn(database, "fileTime")) {
        database.exec("ALTER TABLE objects ADD COLUMN fileTime INTEGER");
        database.exec("ALTER TABLE objects ADD COLUMN fileSize INTEGER");
    }
    database.exec("CREATE INDEX IF NOT EXISTS idx_objects_type ON objects(type)");
    database.exec("CREATE TABLE IF NOT EXISTS pendingKeys (key TEXT PRIMARY KEY)");
    database.exec("CREATE TABLE IF NOT EXISTS storeState (name TEXT PRIMARY KEY, value INTEGER NOT NULL)");
    // Empty but for rows without a stamp, so the store finds those without reading the table.
    database.exec("CREATE INDEX IF NOT EXISTS idx_objects_unstamped ON objects(key) WHERE heads IS NULL");
    database.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    transaction.commit();
    return database;
}

}  // namespace

// Opened through WalIndexVfs: where the disk has no room for the wal-index, the opening or a
// write fails with SQLITE_FULL instead of the process dying of SIGBUS.
IndexManager::IndexManager(const std::filesystem::path& databaseURL)
    // Used on the core thread alone, so without SQLite's lock around every call on the
    // connection (each step and each column read of a scan took and released it).
    : dbQueue(databaseURL.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
              busyTimeoutMilliseconds, WalIndexVfs::name()),
      updateRow_(prepareSchema(dbQueue),
                 "UPDATE objects SET type = ?, data = ?, updatedAt = ?, heads = ?, fileId = ?, fileTime = ?, fileSize = ? "
                 "WHERE key = ?"),
      insertRow_(dbQueue,
                 "INSERT INTO objects (key, type, data, updatedAt, heads, fileId, fileTime, fileSize) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
      updateStamp_(dbQueue, "UPDATE objects SET heads = ?, fileId = ?, fileTime = ?, fileSize = ? WHERE key = ?"),
      selectStamp_(dbQueue, "SELECT heads, fileId, fileTime, fileSize FROM objects WHERE key = ?"),
      deleteRow_(dbQueue, "DELETE FROM objects WHERE key = ?"),
      insertPending_(dbQueue, "INSERT OR IGNORE INTO pendingKeys (key) VALUES (?)"),
      deletePending_(dbQueue, "DELETE FROM pendingKeys WHERE key = ?"),
      selectRow_(dbQueue, "SELECT key, type, data, updatedAt FROM objects WHERE key = ?"),
      countRows_(dbQueue, "SELECT COUNT(*) FROM objects WHERE key NOT LIKE '\\_%' ESCAPE '\\'"),
      dataVersion_(dbQueue, "PRAGMA data_version"),
      selectState_(dbQueue, "SELECT value FROM storeState WHERE name = ?"),
      updateState_(dbQueue, "UPDATE storeState SET value = ? WHERE name = ?"),
      insertState_(dbQueue, "INSERT INTO storeState (name, value) VALUES (?, ?)"),
      changeWatch_(dbQueue),
      instance_(nextInstance()) {}

void IndexManager::noteWrite(const std::string& key) {
    // Noted before the write is tried: a failed write only makes a reader look at a row again.
    ++writes_;
    recentWrites_.push_back(key);
    if (recentWrites_.size() > kRememberedWrites) recentWrites_.pop_front();
}

std::int64_t IndexManager::dataVersion() {
    // Every subscription over the store asks after each write. The watch's look at shared memory
    // comes first: a commit after it either shows in the version read below or in the next look.
    const bool anyCommit = changeWatch_.changedSinceLastLook();
    if (!anyCommit && lastDataVersion_) return *lastDataVersion_;
    // tryReset(), here and before each cached statement's use: after a step that failed (an I/O
    // error), reset() reports that failure again, which would fail this use too.
    dataVersion_.tryReset();
    lastDataVersion_ = dataVersion_.executeStep() ? dataVersion_.getColumn(0).getInt64() : 0;
    dataVersion_.reset();
    return *lastDataVersion_;
}

IndexManager::Position IndexManager::position() { return Position{instance_, dataVersion(), writes_}; }

std::optional<std::vector<std::string>> IndexManager::keysWrittenSince(Position& position) {
    if (position.instance != instance_ || position.writes > writes_) return std::nullopt;
    // data_version moves only with commits of other connections, which this object never sees.
    const auto version = dataVersion();
    if (version != position.dataVersion) return std::nullopt;
    const auto count = writes_ - position.writes;
    if (count > recentWrites_.size()) return std::nullopt;
    std::vector<std::string> keys(recentWrites_.end() - static_cast<std::ptrdiff_t>(count), recentWrites_.end());
    position.writes = writes_;
    return keys;
}

void IndexManager::upsert(const std::string& key, const JSONValue& value) { upsertRow(key, value, nullptr); }

void IndexManager::upsert(const std::string& key, const JSONValue& value, const DocumentStamp& stamp) {
    upsertRow(key, value, &stamp);
}

void IndexManager::upsertRow(const std::string& key, const JSONValue& value, const DocumentStamp* stamp) {
    // Encoding fails (non-finite double) before anything is written. The encoder writes
    // invalid UTF-8 in strings as U+FFFD, so the text is always valid UTF-8.
    const IndexedValue indexed = IndexedValue::of(value);
    const std::int64_t updatedAt = nowMilliseconds();
    noteWrite(key);

    SQLite::Transaction transaction(dbQueue, SQLite::TransactionBehavior::IMMEDIATE);
    writeRow(key, indexed, updatedAt, stamp);
    transaction.commit();
}

void IndexManager::upsertAll(const std::vector<std::pair<std::string, JSONValue>>& rows,
                             const std::vector<DocumentStamp>& stamps) {
    std::vector<std::pair<std::string, IndexedValue>> indexed;
    indexed.reserve(rows.size());
    for (const auto& [key, value] : rows) indexed.emplace_back(key, IndexedValue::of(value));
    writeAll(indexed, stamps, {});
}

void IndexManager::writeAll(const std::vector<std::pair<std::string, IndexedValue>>& rows,
                            const std::vector<DocumentStamp>& stamps, const std::vector<std::string>& deletedKeys,
                            std::optional<std::int64_t> generation) {
    const std::int64_t updatedAt = nowMilliseconds();
    for (const auto& [key, value] : rows) noteWrite(key);
    for (const auto& key : deletedKeys) noteWrite(key);

    SQLite::Transaction transaction(dbQueue, SQLite::TransactionBehavior::IMMEDIATE);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        writeRow(rows[i].first, rows[i].second, updatedAt, i < stamps.size() ? &stamps[i] : nullptr);
    }
    for (const auto& key : deletedKeys) deleteRow(key);
    if (!rows.empty() && mayHavePendingKeys()) {
        for (const auto& [key, value] : rows) {
            deletePending_.tryReset();
            deletePending_.bindNoCopy(1, key);
            deletePending_.exec();
        }
    }
    if (generation) writeStateValue(kGeneration, *generation);
    transaction.commit();
}

std::optional<std::int64_t> IndexManager::stateValue(const char* name) {
    selectState_.reset();
    selectState_.bind(1, name);
    std::optional<std::int64_t> value;
    if (selectState_.executeStep()) value = selectState_.getColumn(0).getInt64();
    selectState_.reset();
    return value;
}

void IndexManager::writeStateValue(const char* name, std::int64_t value) {
    // An update where the row exists changes one page; a replace would change its index too.
    updateState_.tryReset();
    updateState_.bind(1, value);
    updateState_.bind(2, name);
    updateState_.exec();
    if (dbQueue.getChanges() > 0) return;
    insertState_.tryReset();
    insertState_.bind(1, name);
    insertState_.bind(2, value);
    insertState_.exec();
}

std::optional<std::int64_t> IndexManager::generation() { return stateValue(kGeneration); }

void IndexManager::setGeneration(std::int64_t generation) {
    SQLite::Transaction transaction(dbQueue, SQLite::TransactionBehavior::IMMEDIATE);
    writeStateValue(kGeneration, generation);
    transaction.commit();
}

bool IndexManager::keysRecorded() { return stateValue(kKeysRecorded).value_or(0) != 0; }

void IndexManager::noteKeysRecorded() {
    SQLite::Transaction transaction(dbQueue, SQLite::TransactionBehavior::IMMEDIATE);
    writeStateValue(kKeysRecorded, 1);
    transaction.commit();
}

void IndexManager::notePendingKeys(const std::vector<std::string>& keys) {
    // Only a kill between the files and their rows needs these, not a power loss: the commit
    // is left in the log without a flush of its own, and the rows' commit flushes it anyway.
    struct FullSyncAgain {
        SQLite::Database& database;
        ~FullSyncAgain() { database.exec("PRAGMA synchronous=FULL"); }
    };
    dbQueue.exec("PRAGMA synchronous=NORMAL");
    const FullSyncAgain fullSyncAgain{dbQueue};
    pendingKeysNoted_ = true;
    SQLite::Transaction transaction(dbQueue, SQLite::TransactionBehavior::IMMEDIATE);
    for (const auto& key : keys) {
        insertPending_.tryReset();
        insertPending_.bindNoCopy(1, key);
        insertPending_.exec();
    }
    transaction.commit();
}

bool IndexManager::mayHavePendingKeys() {
    if (!pendingKeysNoted_) pendingKeysNoted_ = dbQueue.execAndGet("SELECT EXISTS (SELECT 1 FROM pendingKeys)").getInt() != 0;
    return *pendingKeysNoted_;
}

std::vector<std::string> IndexManager::pendingKeys() {
    SQLite::Statement select(dbQueue, "SELECT key FROM pendingKeys");
    std::vector<std::string> keys;
    while (select.executeStep()) keys.emplace_back(textColumn(select, 0));
    return keys;
}

void IndexManager::forgetPendingKeys() {
    dbQueue.exec("DELETE FROM pendingKeys");
    pendingKeysNoted_ = false;
}

void IndexManager::updateStamps(const std::vector<std::pair<std::string, DocumentStamp>>& stamps) {
    SQLite::Transaction transaction(dbQueue, SQLite::TransactionBehavior::IMMEDIATE);
    for (const auto& [key, stamp] : stamps) {
        updateStamp_.tryReset();
        bindStamp(updateStamp_, 1, &stamp);
        updateStamp_.bindNoCopy(5, key);
        updateStamp_.exec();
    }
    transaction.commit();
}

std::vector<std::string> IndexManager::keys() {
    SQLite::Statement select(dbQueue, "SELECT key FROM objects ORDER BY key");
    std::vector<std::string> keys;
    while (select.executeStep()) keys.emplace_back(textColumn(select, 0));
    return keys;
}

std::vector<std::string> IndexManager::unstampedKeys() {
    SQLite::Statement select(dbQueue, "SELECT key FROM objects WHERE heads IS NULL ORDER BY key");
    std::vector<std::string> keys;
    while (select.executeStep()) keys.emplace_back(textColumn(select, 0));
    return keys;
}

std::optional<DocumentStamp> IndexManager::stamp(const std::string& key) {
    selectStamp_.tryReset();
    selectStamp_.bindNoCopy(1, key);
    std::optional<DocumentStamp> stamp;
    if (selectStamp_.executeStep()) stamp = readStamp(selectStamp_, 0);
    selectStamp_.reset();
    return stamp;
}

std::vector<std::pair<std::string, std::optional<DocumentStamp>>> IndexManager::documentStamps() {
    // In the table's own order, sorted here: ORDER BY would look each row up from the key index.
    SQLite::Statement select(dbQueue, "SELECT key, heads, fileId, fileTime, fileSize FROM objects");
    std::vector<std::pair<std::string, std::optional<DocumentStamp>>> rows;
    while (select.executeStep()) rows.emplace_back(std::string(textColumn(select, 0)), readStamp(select, 1));
    return inKeyOrder(std::move(rows));
}

void IndexManager::writeRow(const std::string& key, const IndexedValue& value, std::int64_t updatedAt,
                            const DocumentStamp* stamp) {
    const auto& [type, data] = value;
    updateRow_.tryReset();
    if (type) updateRow_.bind(1, *type); else updateRow_.bind(1);
    updateRow_.bindNoCopy(2, data);
    updateRow_.bind(3, updatedAt);
    bindStamp(updateRow_, 4, stamp);
    updateRow_.bindNoCopy(8, key);
    updateRow_.exec();
    if (dbQueue.getChanges() == 0) {
        insertRow_.tryReset();
        insertRow_.bindNoCopy(1, key);
        if (type) insertRow_.bind(2, *type); else insertRow_.bind(2);
        insertRow_.bindNoCopy(3, data);
        insertRow_.bind(4, updatedAt);
        bindStamp(insertRow_, 5, stamp);
        insertRow_.exec();
    }
}

void IndexManager::delete_(const std::string& key) {
    noteWrite(key);
    SQLite::Transaction transaction(dbQueue, SQLite::TransactionBehavior::IMMEDIATE);
    deleteRow(key);
    transaction.commit();
}

void IndexManager::deleteRow(const std::string& key) {
    deleteRow_.tryReset();
    deleteRow_.bindNoCopy(1, key);
    deleteRow_.exec();
}

SQLite::Statement IndexManager::prepareScan(const std::optional<std::string>& prefix,
                                            const std::optional<JSONObject>& filter) {
    std::string sql = "SELECT key, type, data, updatedAt FROM objects";
    std::vector<std::string> conditions;
    std::vector<std::string> arguments;
    if (prefix) {
        conditions.push_back("key >= ?");
        arguments.push_back(*prefix);
        if (auto successor = prefixSuccessor(*prefix)) {
            conditions.push_back("key < ?");
            arguments.push_back(std::move(*successor));
        }
    }
    if (filter) {
        if (auto type = filter->find("type"); type != filter->end() && type->second.stringValue()) {
            conditions.push_back("type = ?");
            arguments.push_back(*type->second.stringValue());
        }
    }
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    sql += " ORDER BY key";

    SQLite::Statement statement(dbQueue, sql);
    for (std::size_t i = 0; i < arguments.size(); ++i) statement.bind(static_cast<int>(i + 1), arguments[i]);
    return statement;
}

std::vector<IndexedObject> IndexManager::scan(const std::optional<std::string>& prefix,
                                              const std::optional<JSONObject>& filter) {
    auto statement = prepareScan(prefix, filter);
    std::vector<IndexedObject> rows;
    while (statement.executeStep()) {
        auto row = readRow(statement);
        if (!filter || matchesFilter(row, *filter)) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::pair<std::string, JSONValue>> IndexManager::scanValues(const std::optional<std::string>& prefix,
                                                                        const std::optional<JSONObject>& filter) {
    auto statement = prepareScan(prefix, filter);
    std::vector<std::pair<std::string, JSONValue>> rows;
    // Columns by position and text in place: a row is copied only once it is kept.
    while (statement.executeStep()) {
        const auto key = textColumn(statement, 0);
        if (isInternalKey(key)) continue;
        if (auto value = keptValue(textColumn(statement, 2), filter ? &*filter : nullptr)) {
            rows.emplace_back(std::string(key), std::move(*value));
        }
    }
    return rows;
}

std::optional<JSONValue> IndexManager::scanValue(const std::string& key, const std::optional<JSONObject>& filter) {
    if (isInternalKey(key)) return std::nullopt;
    selectRow_.reset();
    selectRow_.bindNoCopy(1, key);
    std::optional<JSONValue> value;
    if (selectRow_.executeStep()) {
        // scanValues() leaves the type comparison to SQL; one row has to make it here, alike.
        bool typeMatches = true;
        if (filter) {
            if (auto type = filter->find("type"); type != filter->end() && type->second.stringValue()) {
                const auto column = selectRow_.getColumn("type");
                typeMatches = column.isText() && column.getString() == *type->second.stringValue();
            }
        }
        if (typeMatches) value = keptValue(textColumn(selectRow_, 2), filter ? &*filter : nullptr);
    }
    selectRow_.reset();
    return value;
}

std::optional<JSONValue> IndexManager::keptValue(std::string_view data, const JSONObject* filter) {
    JSONValue value;
    try {
        value = JSONValue::decode(data);
    } catch (const JSONDecodingError&) {
        return std::nullopt;
    }
    const auto* object = value.objectValue();
    if (!object && !value.arrayValue()) return std::nullopt;
    if (!filter) return value;
    if (!object) return std::nullopt;
    for (const auto& [name, expected] : *filter) {
        // "type" was applied by the query when it is a string; any other "type" filters nothing.
        if (name == "type") continue;
        auto member = object->find(name);
        if (member == object->end() || !(member->second == expected)) return std::nullopt;
    }
    return value;
}

bool IndexManager::matchesFilter(const IndexedObject& row, const JSONObject& filter) {
    return keptValue(row.data, &filter).has_value();
}

std::optional<IndexedObject> IndexManager::get(const std::string& key) {
    selectRow_.reset();
    selectRow_.bindNoCopy(1, key);
    if (!selectRow_.executeStep()) return std::nullopt;
    auto row = readRow(selectRow_);
    selectRow_.reset();
    return row;
}

std::int64_t IndexManager::countItems() {
    countRows_.reset();
    if (!countRows_.executeStep()) return 0;
    auto count = countRows_.getColumn(0).getInt64();
    countRows_.reset();
    return count;
}

}  // namespace folivar
