#include "core/index/DatabaseChangeWatch.h"

#include <sqlite3.h>

#include <algorithm>

namespace folivar {
namespace {

// SQLite maps the wal-index in regions of this size; the header is at the start of the first.
constexpr int kWalIndexRegionBytes = 32768;

bool isWalMode(SQLite::Database& database) {
    SQLite::Statement mode(database, "PRAGMA journal_mode");
    return mode.executeStep() && mode.getColumn(0).getString() == "wal";
}

}  // namespace

DatabaseChangeWatch::DatabaseChangeWatch(SQLite::Database& database)
    : dataVersion_(database, "PRAGMA data_version") {
    mapWalIndex(database);
    if (walIndex_) {
        lastHeader_ = readHeader();
    } else {
        lastDataVersion_ = readDataVersion();
    }
}

void DatabaseChangeWatch::mapWalIndex(SQLite::Database& database) {
    if (!isWalMode(database)) return;
    // A read makes the connection open its wal-index, so the region below already exists.
    SQLite::Statement touch(database, "SELECT 1 FROM sqlite_master LIMIT 1");
    touch.executeStep();
    sqlite3_file* file = nullptr;
    // File methods below version 2 have no xShmMap member, so the version is tested before the
    // pointer is read. Any early return leaves walIndex_ null, which selects the data_version
    // path.
    if (sqlite3_file_control(database.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
        return;
    }
    void volatile* region = nullptr;
    // The 0 before &region asks SQLite not to create the region if it is absent.
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegionBytes, 0, &region) != SQLITE_OK || !region) return;
    walIndex_ = static_cast<const volatile std::uint8_t*>(region);
}

DatabaseChangeWatch::Header DatabaseChangeWatch::readHeader() const {
    Header header;
    std::copy(walIndex_, walIndex_ + kHeaderBytes, header.begin());
    return header;
}

std::int64_t DatabaseChangeWatch::readDataVersion() {
    dataVersion_.reset();
    const auto version = dataVersion_.executeStep() ? dataVersion_.getColumn(0).getInt64() : -1;
    // Resetting after the read ends the statement, so it does not stay open between looks.
    dataVersion_.reset();
    return version;
}

bool DatabaseChangeWatch::changedSinceLastLook() {
    if (walIndex_) {
        const Header header = readHeader();
        if (header == lastHeader_) return false;
        lastHeader_ = header;
        return true;
    }
    const auto version = readDataVersion();
    // A reading of -1 means no row came back, so it counts as a change even when the last one was
    // -1 too.
    if (version == lastDataVersion_ && version != -1) return false;
    lastDataVersion_ = version;
    return true;
}

}  // namespace folivar
