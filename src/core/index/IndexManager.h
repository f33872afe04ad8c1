#pragma once

#include "core/json/JSONValue.h"
#include "core/index/DatabaseChangeWatch.h"
#include "core/index/DocumentStamp.h"
#include "core/index/IndexedObject.h"
#include "core/index/IndexedValue.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folivar {

// The index database of one store (index.sqlite): one row per key in table `objects`, so
// scans and counts never open a document. Owns a single SQLite connection; every call runs
// to its end on the caller's thread (the owning store's step on the core executor), each
// write in its own transaction, so a scan sees all of an upsert or none of it.
//
// The database runs in write-ahead-log mode with full synchronisation: a write that returned
// survives a crash or power loss (index.sqlite-wal and -shm lie beside the file). Another
// connection on the file (a sqlite3 shell, a backup tool) may hold the write lock: the opening
// and every write wait up to busyTimeoutMilliseconds for it before they fail.
//
// Beside the rows, table `storeState` keeps the store's bookkeeping: the generation of the
// document files the rows were last written for, and whether the files carry their keys.
//
// Each row also keeps the stamp of the key's document file (DocumentStamp), so a store opens
// from the index and a look at each file's identity. A row written without a stamp has none,
// and the store reads its file to make one. Indexes made before stamps, or before file times
// and sizes, were kept gain the columns when opened.
//
// Scans match the key prefix exactly (case-sensitive, no wildcard characters) and return
// rows in byte order of the key. Database errors pass through as SQLite::Exception.
class IndexManager {
public:
    // Long enough for another connection's short transaction, short enough that a lock held
    // for good fails the write instead of stalling the core executor.
    static constexpr int busyTimeoutMilliseconds = 5000;

    // Opens (creating when missing) the database and creates the table and its type index.
    explicit IndexManager(const std::filesystem::path& databaseURL);

    IndexManager(const IndexManager&) = delete;
    IndexManager& operator=(const IndexManager&) = delete;

    // Writes the key's row with the value's type, JSON text, the current time and the stamp of
    // the key's document file (none when not given). A value that cannot be encoded (a
    // non-finite double) throws JSONEncodingError and leaves the row as it was.
    void upsert(const std::string& key, const JSONValue& value);
    void upsert(const std::string& key, const JSONValue& value, const DocumentStamp& stamp);
    // upsert() of several rows, each with its stamp (`stamps` runs beside `rows`), in one
    // transaction: all of them are written or, when it throws, none. Values are checked
    // (encoded) before anything is written.
    void upsertAll(const std::vector<std::pair<std::string, JSONValue>>& rows, const std::vector<DocumentStamp>& stamps);
    // upsertAll() of `rows`, already in their indexed form, and delete_() of `deletedKeys` in
    // one transaction, with the generation when given: all of it is written or, when it throws,
    // none. A key must not be in both.
    void writeAll(const std::vector<std::pair<std::string, IndexedValue>>& rows, const std::vector<DocumentStamp>& stamps,
                  const std::vector<std::string>& deletedKeys, std::optional<std::int64_t> generation = std::nullopt);
    // The number the store gives each write of its document files, as of the last rows written
    // with one; nothing for an index that never had one.
    std::optional<std::int64_t> generation();
    void setGeneration(std::int64_t generation);
    // Whether the store has given each indexed key's file its key record (once per index).
    bool keysRecorded();
    void noteKeysRecorded();
    // Notes keys whose document files are about to be written before their rows, so that an
    // opening after a kill in between finds each file's key (a file name does not tell whether
    // "_" stood for "/" or ":"). Committed without a flush: it survives a killed process, not
    // a power loss. writeAll() forgets the keys of the rows it writes.
    void notePendingKeys(const std::vector<std::string>& keys);
    // The keys noted and not written since, in no order; forgetPendingKeys() drops them all.
    std::vector<std::string> pendingKeys();
    void forgetPendingKeys();
    // Replaces the stamps of existing rows, in one transaction; the rows' values stay. Not a
    // write keysWrittenSince() reports: what scans return does not change.
    void updateStamps(const std::vector<std::pair<std::string, DocumentStamp>>& stamps);
    // Every row's key and stamp (nothing for a row written without one), in key order.
    std::vector<std::pair<std::string, std::optional<DocumentStamp>>> documentStamps();
    // Every row's key, in key order, read from the key index alone.
    std::vector<std::string> keys();
    // The keys of the rows without a stamp, in key order.
    std::vector<std::string> unstampedKeys();
    // The stamp of the key's row, or nothing (no row, or one without a stamp).
    std::optional<DocumentStamp> stamp(const std::string& key);

    // Removes the key's row; a key without a row is no error.
    void delete_(const std::string& key);

    // The rows whose key begins with `prefix`, in key order. With a filter (even an empty one)
    // only rows whose data is a JSON object are kept: a string "type" entry is matched against
    // the type column, every other entry by equality with the object's same-named member.
    // Without a filter every row is returned as stored, damaged JSON included.
    std::vector<IndexedObject> scan(const std::optional<std::string>& prefix,
                                    const std::optional<JSONObject>& filter);

    // The rows the store's scans return: those scan() gives for `prefix` and `filter`, less the
    // keys beginning with "_" and the rows whose data does not parse as a JSON object or array,
    // each row's data parsed once. In key order.
    std::vector<std::pair<std::string, JSONValue>> scanValues(const std::optional<std::string>& prefix,
                                                              const std::optional<JSONObject>& filter);
    // The value scanValues() would give for exactly this key with this filter (the prefix is the
    // caller's to check), or nothing when it would leave the key out.
    std::optional<JSONValue> scanValue(const std::string& key, const std::optional<JSONObject>& filter);

    // The row of exactly this key, or nothing.
    std::optional<IndexedObject> get(const std::string& key);

    // The number of rows whose key does not begin with "_".
    std::int64_t countItems();

    // Where the index stands in its history of writes, so that a result derived from it can be
    // brought up to date from the keys written since instead of being read again.
    struct Position {
        std::uint64_t instance = 0;
        std::int64_t dataVersion = 0;
        std::uint64_t writes = 0;
    };
    Position position();
    // The keys upserted or deleted through this object since `position` (oldest first, repeats
    // possible), moving `position` to now. Nothing, and `position` untouched, when that cannot be
    // told: the position is another object's, another connection has committed since, or more
    // writes have happened since than are remembered.
    std::optional<std::vector<std::string>> keysWrittenSince(Position& position);

private:
    static bool matchesFilter(const IndexedObject& row, const JSONObject& filter);
    // The row's value as the store's scans keep it, given its data; `filter` may be null.
    static std::optional<JSONValue> keptValue(std::string_view data, const JSONObject* filter);
    SQLite::Statement prepareScan(const std::optional<std::string>& prefix, const std::optional<JSONObject>& filter);
    void noteWrite(const std::string& key);
    void upsertRow(const std::string& key, const JSONValue& value, const DocumentStamp* stamp);
    // The row's statements, inside a transaction the caller holds.
    void writeRow(const std::string& key, const IndexedValue& value, std::int64_t updatedAt,
                  const DocumentStamp* stamp);
    void deleteRow(const std::string& key);
    std::int64_t dataVersion();
    std::optional<std::int64_t> stateValue(const char* name);
    // Whether table pendingKeys may hold a key; looked up once, then followed.
    bool mayHavePendingKeys();
    // Inside a transaction the caller holds.
    void writeStateValue(const char* name, std::int64_t value);

    SQLite::Database dbQueue;
    // Prepared once; a Statement must not outlive the connection, hence declared after it.
    SQLite::Statement updateRow_;
    SQLite::Statement insertRow_;
    SQLite::Statement updateStamp_;
    SQLite::Statement selectStamp_;
    SQLite::Statement deleteRow_;
    SQLite::Statement insertPending_;
    SQLite::Statement deletePending_;
    SQLite::Statement selectRow_;
    SQLite::Statement countRows_;
    SQLite::Statement dataVersion_;
    SQLite::Statement selectState_;
    SQLite::Statement updateState_;
    SQLite::Statement insertState_;
    DatabaseChangeWatch changeWatch_;
    // data_version as last read; it stays while the watch sees no commit of any connection.
    std::optional<std::int64_t> lastDataVersion_;

    const std::uint64_t instance_;
    // Whether table pendingKeys may hold a key (mayHavePendingKeys()); unknown until asked.
    std::optional<bool> pendingKeysNoted_;
    std::uint64_t writes_ = 0;
    // The keys of the last writes, newest at the back; at most kRememberedWrites.
    std::deque<std::string> recentWrites_;
    static constexpr std::size_t kRememberedWrites = 1024;
};

}  // namespace folivar
